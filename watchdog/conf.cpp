// The configuration file: LoadConf reads "TARVOVoIP.conf" without ever
// blocking on it, bounds what it reads, and keeps the two commands.
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const CONF_FILENAME = "TARVOVoIP.conf";
std::map<std::string, std::string> configFile;
std::string ALSA_RESTART_COMMAND;
std::string COMM_START_COMMAND;
std::string missingConfKey;
std::string confRefusal;

namespace {

const int CONF_LINE_BUFFER = 251;
const int CONF_LINE_LIMIT = 250;  // fgets limit: 249 characters and the zero
const char* const KEY_ALSA_RESTART = "ALSA_RESTART_COMMAND";
const char* const KEY_COMM_START = "COMM_START_COMMAND";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the configuration file; adds its pair unless the key is known.
void parseConfLine(const char* line)
{
    size_t length = strlen(line);
    size_t blank = 0;
    while (blank < length && !isBlank(line[blank]))
        ++blank;
    if (blank == length)
        return;
    const char* open = strchr(line + blank, '"');
    if (!open)
        return;
    const char* close = strrchr(line, '"');
    const char* valueEnd = (close == open) ? line + length : close;
    configFile.emplace(std::string(line, blank), std::string(open + 1, valueEnd));
}

// Refuses the configuration: why in confRefusal, error in errno.
int refuseConf(FILE* f, int error, const std::string& why)
{
    if (f)
        fclose(f);
    configFile.clear();
    confRefusal = std::string(CONF_FILENAME) + why;
    errno = error;
    return 0;
}

}  // namespace

int LoadConf()
{
    missingConfKey.clear();
    confRefusal.clear();
    // Non-blocking: a FIFO in its place must not stop the start.
    int fd = open(CONF_FILENAME, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
        return 0;
    }
    // Only a regular file of bounded size is read: a device, FIFO or socket
    // may never end, and memory stays small for any file.
    const std::string tooLarge = " is larger than " + std::to_string(wd::CONF_MAX_BYTES) + " bytes";
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuseConf(f, errno, ": " + std::string(strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
        // The system's own text says it.
        fclose(f);
        errno = EISDIR;
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return refuseConf(f, EINVAL, " is not a regular file");
    if (st.st_size > wd::CONF_MAX_BYTES)
        return refuseConf(f, EFBIG, tooLarge);
    // Every byte read counts against the bound, NULs included: a file that
    // grows while it is read, or one whose size says nothing (/proc), is
    // held to it all the same, and at most one byte past it is read.
    std::string text;
    char piece[4096];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Not read whole (an I/O error): the cause is told, not a key
            // that may well be in the file.
            int error = errno;
            fclose(f);
            errno = error;
            return 0;
        }
        if (n == 0)
            break;
        text.append(piece, (size_t)n);
        if ((long)text.size() > wd::CONF_MAX_BYTES)
            return refuseConf(f, EFBIG, tooLarge);
    }
    fclose(f);
    configFile.clear();
    // Line by line as fgets with a limit of CONF_LINE_LIMIT reads them: up
    // to and with the line end, a longer line in pieces; each one is a C
    // string, so it ends at a NUL byte.
    char line[CONF_LINE_BUFFER];
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        while (at + length < text.size() && length < (size_t)CONF_LINE_LIMIT - 1) {
            ++length;
            if (text[at + length - 1] == '\n')
                break;
        }
        memset(line, 0, sizeof line);
        memcpy(line, text.data() + at, length);
        parseConfLine(line);
        at += length;
    }
    for (const char* key : {KEY_ALSA_RESTART, KEY_COMM_START}) {
        if (configFile.find(key) == configFile.end()) {
            missingConfKey = key;
            return 0;
        }
    }
    ALSA_RESTART_COMMAND = configFile[KEY_ALSA_RESTART];
    COMM_START_COMMAND = configFile[KEY_COMM_START];
    return 1;
}
