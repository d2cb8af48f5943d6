/* A preload library that moves the real-time clock of a program built with
 * a 64-bit time_t on a 32-bit system (glibc's __clock_gettime64, __time64,
 * __gettimeofday64) to the moment named in TIME64_SHIFT_TO (seconds since
 * the epoch), and moves the absolute deadlines of the message-queue waits
 * (__mq_timedreceive_time64, __mq_timedsend_time64) back by the same amount,
 * so that they wait as long as the program asked: the kernel keeps its own
 * clock. The monotonic clock is left as it is, as it would be in that year.
 * libfaketime wraps only the 32-bit time functions of such a system.
 *
 *   LD_PRELOAD=time64_shift.so TIME64_SHIFT_TO=2180000000 program
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <mqueue.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#if !defined(__USE_TIME_BITS64)
#error "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
#endif

int __clock_gettime64(clockid_t clock, struct timespec* ts);
time_t __time64(time_t* t);
int __gettimeofday64(struct timeval* tv, void* tz);
ssize_t __mq_timedreceive_time64(mqd_t q, char* msg, size_t len, unsigned* prio, const struct timespec* abs);
int __mq_timedsend_time64(mqd_t q, const char* msg, size_t len, unsigned prio, const struct timespec* abs);

static long long shift = 0;
static int (*real_clock_gettime)(clockid_t, struct timespec*);

static void __attribute__((constructor)) setup(void)
{
    real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "__clock_gettime64");
    const char* to = getenv("TIME64_SHIFT_TO");
    if (real_clock_gettime && to) {
        struct timespec now;
        real_clock_gettime(CLOCK_REALTIME, &now);
        shift = atoll(to) - (long long)now.tv_sec;
    }
}

static int is_wall_clock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int __clock_gettime64(clockid_t clock, struct timespec* ts)
{
    int r = real_clock_gettime(clock, ts);
    if (r == 0 && is_wall_clock(clock))
        ts->tv_sec += shift;
    return r;
}

time_t __time64(time_t* t)
{
    struct timespec now;
    __clock_gettime64(CLOCK_REALTIME, &now);
    if (t)
        *t = now.tv_sec;
    return now.tv_sec;
}

int __gettimeofday64(struct timeval* tv, void* tz)
{
    (void)tz;
    struct timespec now;
    int r = __clock_gettime64(CLOCK_REALTIME, &now);
    if (r == 0 && tv) {
        tv->tv_sec = now.tv_sec;
        tv->tv_usec = now.tv_nsec / 1000;
    }
    return r;
}

static const struct timespec* unshifted(const struct timespec* abs, struct timespec* out)
{
    if (!abs)
        return abs;
    *out = *abs;
    out->tv_sec -= shift;
    return out;
}

ssize_t __mq_timedreceive_time64(mqd_t q, char* msg, size_t len, unsigned* prio, const struct timespec* abs)
{
    static ssize_t (*real)(mqd_t, char*, size_t, unsigned*, const struct timespec*);
    if (!real)
        real = (ssize_t (*)(mqd_t, char*, size_t, unsigned*, const struct timespec*))dlsym(
            RTLD_NEXT, "__mq_timedreceive_time64");
    struct timespec t;
    return real(q, msg, len, prio, unshifted(abs, &t));
}

int __mq_timedsend_time64(mqd_t q, const char* msg, size_t len, unsigned prio, const struct timespec* abs)
{
    static int (*real)(mqd_t, const char*, size_t, unsigned, const struct timespec*);
    if (!real)
        real = (int (*)(mqd_t, const char*, size_t, unsigned, const struct timespec*))dlsym(
            RTLD_NEXT, "__mq_timedsend_time64");
    struct timespec t;
    return real(q, msg, len, prio, unshifted(abs, &t));
}
