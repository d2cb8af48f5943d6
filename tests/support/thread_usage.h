#ifndef TESTSUPPORT_THREAD_USAGE_H
#define TESTSUPPORT_THREAD_USAGE_H

// What the calling thread has used since a moment: CPU time (user and
// system) and voluntary context switches, its wake-ups after blocking.

#include <sys/resource.h>

namespace testsupport {

struct ThreadUse {
    double cpuSeconds;
    long wakeups;
};

class ThreadUsageSince {
public:
    ThreadUsageSince() { getrusage(RUSAGE_THREAD, &start); }

    ThreadUse Now() const
    {
        rusage now;
        getrusage(RUSAGE_THREAD, &now);
        return {seconds(now.ru_utime) - seconds(start.ru_utime) + seconds(now.ru_stime) - seconds(start.ru_stime),
                now.ru_nvcsw - start.ru_nvcsw};
    }

private:
    static double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

    rusage start;
};

}  // namespace testsupport

#endif
