#ifndef THREADSYNC_H
#define THREADSYNC_H

// The engine's thread primitives: a mutex with its scoped lock, a condition
// variable timed on CLOCK_MONOTONIC, a counting semaphore, and a sleep.
// Each primitive keeps the result of its initialisation: InitError() is 0,
// or the error number of the pthread_*_init or sem_init that failed, for
// its owner to check and report. None of them throws. Timed waits take
// monotonic deadlines, so a step of the wall clock neither stretches nor
// cuts them.

#include <pthread.h>
#include <semaphore.h>
#include <cerrno>
#include <cstddef>
#include <ctime>

#include "deadline.h"

class CMutex {
public:
    CMutex() : initError(pthread_mutex_init(&mutex, nullptr)) {}
    ~CMutex()
    {
        if (initError == 0)
            pthread_mutex_destroy(&mutex);
    }
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Acquire() { pthread_mutex_lock(&mutex); }
    void Release() { pthread_mutex_unlock(&mutex); }
    pthread_mutex_t* Native() { return &mutex; }
    int InitError() const { return initError; }

private:
    pthread_mutex_t mutex;
    const int initError;
};

// Holds a mutex for one scope; released on every way out, throws included.
class CLock {
public:
    explicit CLock(CMutex& m) : mutex(m) { mutex.Acquire(); }
    ~CLock() { mutex.Release(); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CMutex& mutex;
};

class CMonotonicCondition {
public:
    CMonotonicCondition() : initError(initCondition(condition)) {}
    ~CMonotonicCondition()
    {
        if (initError == 0)
            pthread_cond_destroy(&condition);
    }
    CMonotonicCondition(const CMonotonicCondition&) = delete;
    CMonotonicCondition& operator=(const CMonotonicCondition&) = delete;

    void Signal() { pthread_cond_signal(&condition); }
    // With mutex held (by a CLock): waits until signalled or until the
    // deadline on CLOCK_MONOTONIC; false when the deadline passed.
    bool WaitUntil(CMutex& mutex, const timespec& deadline)
    {
        return pthread_cond_timedwait(&condition, mutex.Native(), &deadline) != ETIMEDOUT;
    }
    int InitError() const { return initError; }

private:
    static int initCondition(pthread_cond_t& c)
    {
        pthread_condattr_t attr;
        int error = pthread_condattr_init(&attr);
        if (error != 0)
            return error;
        error = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (error == 0)
            error = pthread_cond_init(&c, &attr);
        pthread_condattr_destroy(&attr);
        return error;
    }

    pthread_cond_t condition;
    const int initError;
};

class CSemaphore {
public:
    CSemaphore() : initError(sem_init(&semaphore, 0, 0) == 0 ? 0 : errno) {}
    ~CSemaphore()
    {
        if (initError == 0)
            sem_destroy(&semaphore);
    }
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    void Post() { sem_post(&semaphore); }
    // Takes one post, waiting for it at most ms milliseconds of monotonic
    // time; false when none came.
    bool WaitMs(long ms)
    {
        timespec deadline = DeadlineAfterMs(CLOCK_MONOTONIC, ms);
        return sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0;
    }
    // Forgets every post not taken yet.
    void Drain()
    {
        while (sem_trywait(&semaphore) == 0) {
        }
    }
    int InitError() const { return initError; }

private:
    sem_t semaphore;
    const int initError;
};

// Stack of every thread the engine and the device program start: the
// deepest of them (a device opened anew, with alsa-lib parsing its
// configuration) touches well under a tenth of it. The system's default,
// the 8 MiB of the stack limit, would reserve far more address space than a
// small device with strict overcommit can commit for a call's threads.
const size_t THREAD_STACK_BYTES = 256 * 1024;

// pthread_create with a stack of THREAD_STACK_BYTES; its result.
inline int CreateThread(pthread_t* thread, void* (*body)(void*), void* arg)
{
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error != 0)
        return error;
    error = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    if (error == 0)
        error = pthread_create(thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return error;
}

// Sleeps us microseconds of monotonic time, signals or not.
inline void SleepMicroseconds(unsigned us)
{
    timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

#endif
