#include "CBaseLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <ctime>

namespace {
// Local time formatted into a cleared 64-byte buffer, at most 63 characters.
struct Stamp {
    explicit Stamp(const char* format)
    {
        std::memset(text, 0, sizeof text);
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        strftime(text, sizeof text - 1, format, &local);
    }
    char text[64];
};

const char* const DATE_FORMAT = "%d.%m.%Y";
const char* const TIME_FORMAT = "%H:%M:%S";

// fopen(name, "a"), except that the open never waits (a FIFO without a
// reader fails at once) and that only a regular file is written: a FIFO,
// device, socket or directory under the name is dropped like an unwritable
// file. A link to a regular file is followed.
FILE* openForAppend(const std::string& name)
{
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}
} // namespace

CBaseLogger::CBaseLogger(const char* name, bool verb)
    : file(nullptr), fileName(name ? name : ""), verbose(verb)
{
    writeBanner("Start log at %s\n");
}

CBaseLogger::~CBaseLogger()
{
    writeBanner("End log at %s\n");
}

void CBaseLogger::writeBanner(const char* format)
{
    FILE* f = openForAppend(fileName);
    if (!f)
        return;
    Stamp date(DATE_FORMAT);
    fprintf(f, format, date.text);
    fclose(f);
}

const char* CBaseLogger::StatusName(int status)
{
    switch (status) {
    case STATUS_STOPPED: return "stopped";
    case STATUS_INIT: return "init";
    case STATUS_READY: return "ready";
    case STATUS_ESTABLISHED: return "established";
    case STATUS_CLOSING: return "closing";
    default: return "";
    }
}

bool CBaseLogger::WantsLevel(int level) const
{
    return level == 1 || verbose;
}

void CBaseLogger::LogLine(const char* text, int level)
{
    if (!WantsLevel(level))
        return;
    CLock lock(mutex);
    file = openForAppend(fileName);
    if (file) {
        Stamp now(TIME_FORMAT);
        fprintf(file, "%s: %s\n", now.text, text ? text : "");
        fclose(file);
        file = nullptr;
    }
}

void CBaseLogger::StatusChanged(CCommunicatorStatus status)
{
    const char* name = StatusName(status);
    CLock lock(mutex);
    file = openForAppend(fileName);
    if (file) {
        Stamp now(TIME_FORMAT);
        fprintf(file, "%s: status: %s\n", now.text, name);
        fclose(file);
        file = nullptr;
    }
}
