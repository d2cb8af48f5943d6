#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// How a line reaches standard output without waiting.
enum class Way {
    UNKNOWN,
    NONE,     // descriptor 1 is not usable
    PLAIN,    // a regular file or block device: writes do not wait
    SOCKET,   // send with MSG_DONTWAIT (a journal's stream socket)
    PRIVATE,  // a non-blocking description of our own on the same pipe or terminal
    POLLED,   // descriptor 1 itself, written only when poll says it has room
};

Way way = Way::UNKNOWN;
int consoleFd = -1;
unsigned long dropped = 0;

void chooseWay()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) {
        way = Way::NONE;
        return;
    }
    consoleFd = STDOUT_FILENO;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        way = Way::PLAIN;
    } else if (S_ISSOCK(st.st_mode)) {
        way = Way::SOCKET;
    } else {
        // Setting O_NONBLOCK on descriptor 1 would change the description
        // that the commands we run (and whoever else writes there) share.
        // A pipe or terminal opened anew through /proc is a description of
        // our own.
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            consoleFd = fd;
            way = Way::PRIVATE;
        } else {
            way = Way::POLLED;
        }
    }
}

bool writeNow(const std::string& text)
{
    ssize_t n = -1;
    for (;;) {
        switch (way) {
        case Way::PLAIN:
        case Way::PRIVATE:
            n = write(consoleFd, text.data(), text.size());
            break;
        case Way::SOCKET:
            n = send(consoleFd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Way::POLLED: {
            struct pollfd p = {consoleFd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
                return false;
            n = write(consoleFd, text.data(), text.size());
            break;
        }
        default:
            return false;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A line shorter than a pipe's buffer goes whole or not at all; a
        // part of a longer one counts as written.
        return n > 0;
    }
}

}  // namespace

void OpenStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as the lower ones are open.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

bool ConsoleLine(const char* text)
{
    const int error = errno;
    if (way == Way::UNKNOWN)
        chooseWay();
    if (dropped > 0 && writeNow("(" + std::to_string(dropped) + " console lines dropped)\n"))
        dropped = 0;
    const bool sent = dropped == 0 && writeNow(std::string(text) + "\n");
    if (!sent)
        ++dropped;
    errno = error;
    return sent;
}

unsigned long ConsoleLinesDropped()
{
    return dropped;
}
