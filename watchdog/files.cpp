// Files of the working directory and the lock: scratch files made anew,
// files read without blocking, and the lock that lets one watchdog run at
// a time.
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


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

const char* WatchdogLockFilename()
{
    struct stat st;
    if (stat(wd::LOCK_DIRECTORY, &st) != 0 || !S_ISDIR(st.st_mode))
        return wd::LOCK_FALLBACK_FILENAME;
    return wd::LOCK_FILENAME;
}

int TakeWatchdogLock()
{
    const char* name = WatchdogLockFilename();
    // Never follows a link, never blocks on a FIFO put in its place.
    int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    const int openError = errno;
    if (fd < 0 && (openError == EROFS || openError == EACCES)) {
        // The lock is never written: on a read-only /run a lock file that
        // is there already serves as well.
        fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        ReportOpenError(name, openError);
        return LOCK_FAULT;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            Announce((std::string("--error another TARVOVoIPWatchDog is running (") + name + " is locked)").c_str());
            return LOCK_HELD;
        }
        ReportError("--error flock(): ", "--error flock(): ", error);
        return LOCK_FAULT;
    }
    return fd;
}
