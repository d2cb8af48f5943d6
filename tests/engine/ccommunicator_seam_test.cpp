// Engine failures the virtual card cannot produce, made through link-time
// seams: thread creation (pthread_create), the initialisation of the
// engine's locks, condition and semaphore (pthread_mutex_init,
// pthread_cond_init, sem_init), codec state creation (gsm_create), a
// failing device close (snd_pcm_close) and the peer's address that the
// receive thread cannot read (getpeername).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <string>

#include "alsa_config.h"
#include "calsa.h"
#include "ccommunicator.h"
#include "cgsm.h"
#include "process.h"
#include "recording_logger.h"
#include "udp_port.h"

extern "C" {
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
gsm __real_gsm_create(void);
int __real_snd_pcm_close(snd_pcm_t*);
int __real_pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*);
int __real_pthread_cond_init(pthread_cond_t*, const pthread_condattr_t*);
int __real_sem_init(sem_t*, int, unsigned);
int __real_getpeername(int, sockaddr*, socklen_t*);
}

namespace {
int threadCalls = 0;
std::set<int> failingThreads; // indices of pthread_create calls that fail
int gsmCalls = 0;
int failingGsm = -1;          // index of the gsm_create call that fails
int closeCalls = 0;
int failingClose = -1;        // index of the snd_pcm_close call that reports failure
// Which initialisation fails (with ENOMEM), by function name; "" for none.
std::string failingInit;
bool failingPeerName = false;
} // namespace

extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg)
{
    if (failingThreads.count(threadCalls++))
        return EAGAIN;
    return __real_pthread_create(t, a, f, arg);
}

extern "C" gsm __wrap_gsm_create(void)
{
    if (gsmCalls++ == failingGsm)
        return nullptr;
    return __real_gsm_create();
}

extern "C" int __wrap_snd_pcm_close(snd_pcm_t* pcm)
{
    // The device is really closed; only the result says otherwise.
    int r = __real_snd_pcm_close(pcm);
    return closeCalls++ == failingClose ? -EIO : r;
}

extern "C" int __wrap_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a)
{
    if (failingInit == "pthread_mutex_init")
        return ENOMEM;
    return __real_pthread_mutex_init(m, a);
}

extern "C" int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a)
{
    if (failingInit == "pthread_cond_init")
        return ENOMEM;
    return __real_pthread_cond_init(c, a);
}

extern "C" int __wrap_sem_init(sem_t* s, int shared, unsigned value)
{
    if (failingInit == "sem_init") {
        errno = ENOMEM;
        return -1;
    }
    return __real_sem_init(s, shared, value);
}

extern "C" int __wrap_getpeername(int sock, sockaddr* addr, socklen_t* len)
{
    if (failingPeerName) {
        errno = ENOTCONN;
        return -1;
    }
    return __real_getpeername(sock, addr, len);
}

using namespace testsupport;

namespace {

class Seams : public ::testing::Test {
protected:
    void SetUp() override
    {
        AlsaConfig cfg(dir.path());
        cfg.Device("default", {{"capture", "silence"}});
        cfg.Use();
        threadCalls = gsmCalls = closeCalls = 0;
        failingThreads.clear();
        failingGsm = failingClose = -1;
        failingInit.clear();
        failingPeerName = false;
    }
    void TearDown() override
    {
        failingThreads.clear();
        failingGsm = failingClose = -1;
        failingInit.clear();
        failingPeerName = false;
    }
    CException startAndCatch(CCommunicator& comm, RecordingLogger& log)
    {
        try {
            comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
        } catch (const CException& e) {
            return e;
        }
        return CException(-1, "no exception");
    }
    TempDir dir{"engine-seam"};
};
} // namespace

TEST_F(Seams, SupervisionThreadNotCreatedGives999)
{
    failingThreads = {0};
    try {
        CCommunicator comm;
        ADD_FAILURE() << "constructor did not throw";
    } catch (const CException& e) {
        EXPECT_EQ(e.code, 999);
        EXPECT_EQ(e.text, "Could not create thread");
    }
}

TEST_F(Seams, LockInitialisationFailureGives999AndStartsNoThread)
{
    // The first primitive of each kind in the engine's own check order.
    const struct {
        const char* function;
        const char* text;
    } cases[] = {
        {"pthread_mutex_init", "Could not initialise mutexCounters (Cannot allocate memory)"},
        {"pthread_cond_init", "Could not initialise playWake (Cannot allocate memory)"},
        {"sem_init", "Could not initialise sendWake (Cannot allocate memory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        threadCalls = 0;
        failingInit = c.function;
        try {
            CCommunicator comm;
            ADD_FAILURE() << "constructor did not throw";
        } catch (const CException& e) {
            EXPECT_EQ(e.code, 999);
            EXPECT_EQ(e.text, c.text);
        }
        failingInit.clear();
        EXPECT_EQ(threadCalls, 0) << "the supervision thread was created on a broken lock";
    }
    // Nothing of the failed objects is left behind: a new engine works.
    RecordingLogger log;
    CCommunicator comm;
    comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
    EXPECT_EQ(comm.GetStatus(), STATUS_READY);
    comm.Stop();
}

TEST_F(Seams, UnreadablePeerAddressIsLoggedOnceAndNothingIsHeard)
{
    // A self-call: without the failure the engine hears its own datagrams.
    const std::string line =
        "--getpeername() error (Transport endpoint is not connected): no datagram of this call will be heard";
    failingPeerName = true;
    RecordingLogger log;
    CCommunicator comm;
    comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
    ASSERT_TRUE(WaitFor([&] { return comm.GetSendBytes() >= 10 * 33; }, std::chrono::seconds(20)))
        << "the engine sent nothing";
    comm.Stop();
    EXPECT_EQ(log.CountLine(line), 1u);
    EXPECT_EQ(comm.GetTotalRecvBytes(), 0u);

    // With the address readable the same call hears itself, and says nothing of it.
    failingPeerName = false;
    log.Clear();
    comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
    EXPECT_TRUE(WaitFor([&] { return comm.GetRecvBytes() >= 10 * 33; }, std::chrono::seconds(20)));
    comm.Stop();
    EXPECT_EQ(log.CountLine(line), 0u);
}

TEST_F(Seams, WorkerThreadFailuresFollowTheirPrecedence)
{
    // pthread_create calls: 0 supervision, then 1 capture, 2 send, 3 receive, 4 playback.
    struct Case {
        std::set<int> failing;
        int code;
    } cases[] = {
        {{1}, 1007}, {{2}, 1006}, {{3}, 1005}, {{4}, 1008},
        {{1, 2}, 1006}, {{1, 3}, 1005}, {{2, 3}, 1005}, {{1, 2, 3}, 1005},
        {{1, 4}, 1008}, {{3, 4}, 1008}, {{1, 2, 3, 4}, 1008},
    };
    for (const Case& c : cases) {
        std::string which;
        for (int i : c.failing)
            which += std::to_string(i) + " ";
        SCOPED_TRACE("failing calls " + which);
        threadCalls = 0;
        failingThreads = c.failing;
        RecordingLogger log;
        CCommunicator comm;
        CException e = startAndCatch(comm, log);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, "Could not create thread");
        EXPECT_TRUE(log.HasLine("Exception: " + std::to_string(c.code) + " - Could not create thread"));
        EXPECT_EQ(threadCalls, 5); // all four creations were attempted
        EXPECT_EQ(comm.GetStatus(), STATUS_INIT);
        // The threads that did start run until Stop, which ends them.
        failingThreads.clear();
        comm.Stop();
        EXPECT_EQ(comm.GetStatus(), STATUS_STOPPED);
        size_t ends = log.CountLine("Capture end") + log.CountLine("Send end") + log.CountLine("Recv end") +
                      log.CountLine("Playback end");
        EXPECT_EQ(ends, 4 - c.failing.size());
    }
}

TEST_F(Seams, CodecStateNotCreatedGives1004)
{
    for (int which : {0, 1}) { // encoder, decoder
        SCOPED_TRACE(which ? "decoder" : "encoder");
        gsmCalls = 0;
        failingGsm = which;
        RecordingLogger log;
        CCommunicator comm;
        CException e = startAndCatch(comm, log);
        EXPECT_EQ(e.code, 1004);
        EXPECT_EQ(e.text, "could not create gsm (libgsm.so.x is needed) ");
        EXPECT_TRUE(log.HasLine("Exception: 1004 - could not create gsm (libgsm.so.x is needed)"));
        EXPECT_TRUE(log.HasLine("audio ok"));
        EXPECT_FALSE(log.HasLine("gsm codec ok"));
        comm.Stop();
        EXPECT_EQ(comm.GetStatus(), STATUS_STOPPED);
    }
}

TEST_F(Seams, StopReleasesBothDevicesWhenTheFirstCloseFails)
{
    RecordingLogger log;
    CCommunicator comm;
    comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
    closeCalls = 0;
    failingClose = 0; // the capture device, destroyed first
    comm.Stop();
    EXPECT_EQ(closeCalls, 2);
    EXPECT_EQ(log.CountLine("Exception: ~CAlsa(), "), 1u);
    EXPECT_EQ(comm.alsaCapture, nullptr);
    EXPECT_EQ(comm.alsaPlayback, nullptr);
    EXPECT_EQ(comm.GetStatus(), STATUS_STOPPED);
    EXPECT_TRUE(log.HasLine("Stop ok"));

    // The object is usable again.
    failingClose = -1;
    comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &log, "default", "default", false);
    EXPECT_EQ(comm.GetStatus(), STATUS_READY);
    comm.Stop();
}
