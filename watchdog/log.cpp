// The watchdog's messages: entries of "TARVOVoIPWatchDog.log" and the lines
// on standard output that go with them, error reports included.
#include "watchdog.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console.h"

namespace {
const int STAMP_BUFFER = 64;
}  // namespace

void LogLine(const char* text, bool dated)
{
    // The log may be a link to a regular file elsewhere (a RAM disk); any
    // other kind of entry drops the line, and the open never blocks.
    int fd = open(wd::LOG_FILENAME, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char stamp[STAMP_BUFFER];
        memset(stamp, 0, sizeof stamp);
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp - 1, dated ? "%d.%m.%Y" : "%H:%M:%S", &local);
        const std::string entry = std::string(stamp) + ": " + text + "\n";
        // One write per entry; a short one (a full disk) is not retried.
        ssize_t written = write(fd, entry.data(), entry.size());
        (void)written;
    }
    close(fd);
}

void Announce(const char* stdoutText, const char* logText, bool dated)
{
    // Never waits: a full pipe or a stopped terminal costs the line (it is
    // counted), not the supervision. The log entry is written all the same.
    ConsoleLine(stdoutText);
    LogLine(logText, dated);
}

void Announce(const char* text, bool dated)
{
    Announce(text, text, dated);
}

void ReportError(const char* stdoutPrefix, const char* logPrefix, int error,
                 const char* message)
{
    std::string out = std::string(stdoutPrefix) + std::to_string(error) + ": " + message;
    std::string log = std::string(logPrefix) + message;
    Announce(out.c_str(), log.c_str());
}

void ReportError(const char* stdoutPrefix, const char* logPrefix, int error)
{
    ReportError(stdoutPrefix, logPrefix, error, strerror(error));
}

void ReportOpenError(const char* name, int error)
{
    const std::string prefix = std::string("--error open(") + name + "): ";
    ReportError(prefix.c_str(), prefix.c_str(), error);
}
