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
    configFile.clear();
    char line[CONF_LINE_BUFFER];
    int readError = 0;
    long total = 0;
    for (;;) {
        memset(line, 0, sizeof line);
        if (!fgets(line, CONF_LINE_LIMIT, f)) {
            if (ferror(f))
                readError = errno;
            break;
        }
        // A file that grows while it is read is held to the same bound.
        total += (long)strlen(line);
        if (total > wd::CONF_MAX_BYTES)
            return refuseConf(f, EFBIG, tooLarge);
        parseConfLine(line);
    }
    fclose(f);
    if (readError != 0) {
        // Not read whole (a directory, an I/O error): the cause is told,
        // not a key that may well be in the file.
        errno = readError;
        return 0;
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
