// Files of the working directory and the lock: scratch files made anew,
// files read without blocking, the search of a command's output, and the
// lock that lets one watchdog run at a time.
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

int CreateFresh(const char* name)
{
    // Removing the entry first means a planted link is replaced, never
    // followed, and a FIFO never opened; O_EXCL refuses whatever appears
    // between the two steps, and that is tried once more.
    for (int tries = 0; tries < 2; ++tries) {
        if (unlink(name) == -1 && errno != ENOENT)
            return -1;
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int OpenRegularForReading(const char* name)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool StreamContains(int fd, const char* word)
{
    const size_t length = strlen(word);
    if (length == 0 || length > wd::RESTART_LOG_PIECE)
        return length == 0;
    // Each piece is searched behind the last length - 1 bytes of the one
    // before, so that a word across two pieces is found.
    char buffer[2 * wd::RESTART_LOG_PIECE];
    size_t kept = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + kept, wd::RESTART_LOG_PIECE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const size_t filled = kept + (size_t)n;
        if (memmem(buffer, filled, word, length))
            return true;
        kept = std::min(filled, length - 1);
        memmove(buffer, buffer + filled - kept, kept);
    }
}

int TakeWatchdogLock()
{
    // Never follows a link, never blocks on a FIFO put in its place.
    int fd = open(wd::LOCK_FILENAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        ReportOpenError(wd::LOCK_FILENAME, errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            Announce((std::string("--error another TARVOVoIPWatchDog is running (") + wd::LOCK_FILENAME +
                      " is locked)")
                         .c_str());
        } else {
            ReportError("--error flock(): ", "--error flock(): ", error);
        }
        return -1;
    }
    return fd;
}
