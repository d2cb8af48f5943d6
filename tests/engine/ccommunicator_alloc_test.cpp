// Heap allocations on the engine's threads in a steady call: a self-call on
// 127.0.0.1 over the virtual sound card, with every malloc of this process
// counted per thread (operator new ends in malloc as well). Once the playout
// prefill is reached, the capture, send, receive, playback and supervision
// threads must not allocate at all.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "ccommunicator.h"
#include "engine_access.h"
#include "process.h"
#include "udp_port.h"
#include "wav.h"

// ------------------------------------------------------------ the counter

namespace {

struct ThreadCount {
    std::atomic<long> tid{0};
    std::atomic<unsigned> allocations{0};  // 32 bits: no libatomic on the 32-bit target
};
const int MAX_THREADS = 64;
ThreadCount counts[MAX_THREADS];
std::atomic<unsigned> uncounted{0};  // threads beyond MAX_THREADS
std::atomic<bool> counting{false};
thread_local bool testThread = false;  // the test's own thread is not counted
thread_local long ownTid = 0;

void countAllocation()
{
    if (!counting.load(std::memory_order_relaxed) || testThread)
        return;
    if (ownTid == 0)
        ownTid = syscall(SYS_gettid);
    for (ThreadCount& c : counts) {
        long t = c.tid.load(std::memory_order_acquire);
        if (t == 0) {
            long expected = 0;
            if (c.tid.compare_exchange_strong(expected, ownTid))
                t = ownTid;
            else
                t = expected;
        }
        if (t == ownTid) {
            c.allocations.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    uncounted.fetch_add(1, std::memory_order_relaxed);
}

void resetCounts()
{
    for (ThreadCount& c : counts) {
        c.tid = 0;
        c.allocations = 0;
    }
    uncounted = 0;
}

uint64_t totalCount()
{
    uint64_t n = uncounted;
    for (const ThreadCount& c : counts)
        n += c.allocations;
    return n;
}

} // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size)
{
    countAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size)
{
    countAllocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

// ------------------------------------------------------------ the call

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A logger that allocates nothing itself: it counts the level-1 lines and
// status changes, which in a steady call are none.
class CountingLogger : public CAbsLogger {
public:
    void LogLine(const char*, int level) override
    {
        if (level == 1)
            ++events;
    }
    void StatusChanged(CCommunicatorStatus) override { ++events; }
    std::atomic<unsigned> events{0};
};

std::vector<int16_t> noise(unsigned samples)
{
    std::vector<int16_t> s(samples);
    uint32_t x = 2463534242u;
    for (int16_t& v : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<int16_t>(static_cast<int>(x % 16001) - 8000);
    }
    return s;
}

// The process's threads but this one, oldest first: for an engine, its
// supervision thread and then the workers in the order Start creates them.
std::map<long, std::string> engineThreads()
{
    static const char* const roles[] = {"supervision", "capture", "send", "receive", "playback"};
    std::vector<long> tids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            long t = std::strtol(e->d_name, nullptr, 10);
            if (t > 0 && t != syscall(SYS_gettid))
                tids.push_back(t);
        }
        closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    std::map<long, std::string> names;
    for (size_t i = 0; i < tids.size(); ++i)
        names[tids[i]] = tids.size() == 5 ? roles[i] : "thread " + std::to_string(tids[i]);
    return names;
}

TEST(EngineAllocations, CounterSeesAnotherThreadsAllocations)
{
    testThread = true;
    resetCounts();
    counting = true;
    std::thread([] {
        std::vector<int> v(100);
        v.push_back(1);
        void* p = std::malloc(10);
        std::free(p);
    }).join();
    counting = false;
    EXPECT_GE(totalCount(), 3u);
}

// A call to itself on the card, counted over a steady window; echo: with
// the echo control on (its canceller allocated by Start, never in the call).
void expectNoAllocationsInASteadyCall(bool echo)
{
    testThread = true;
    TempDir dir("engine-alloc");
    const std::string source = dir / "source.wav";
    ASSERT_TRUE(WriteWav(source, noise(8000 * 2)));
    AlsaConfig cfg(dir.path());
    cfg.Device("default", {{"capture", "wav:" + source}, {"loop", "true"}, {"playback", dir / "speaker.wav"}});
    cfg.Use();
    const unsigned short port = static_cast<unsigned short>(ReservedUdpPort());

    CountingLogger log;
    CCommunicator comm;
    comm.Start("127.0.0.1", port, &log, "default", "default", false, PROFILE_STANDARD, echo);
    ASSERT_EQ(echo, CCommunicatorTestAccess::EchoControl(comm) != nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] { return comm.GetStatus() == STATUS_ESTABLISHED && CCommunicatorTestAccess::PlayoutFilled(comm); },
        5000ms));
    // The rings as Start sized them for 170-frame periods: a second of GSM
    // frames to send, twice the playout FIFO's bound of 9 periods.
    EXPECT_EQ(50u * 33, CCommunicatorTestAccess::SendFifo(comm).Capacity());
    EXPECT_EQ(2u * 9 * 340, CCommunicatorTestAccess::PlayoutFifo(comm).Capacity());
    std::this_thread::sleep_for(500ms);  // the playback device primed and running
    const std::map<long, std::string> names = engineThreads();

    // A window counts when nothing happened in it (a loaded machine can
    // starve the call into a restart, which allocates as any Start does).
    bool steady = false;
    uint64_t allocations = 0;
    double seconds = 0;
    uint64_t received = 0;
    for (int attempt = 0; attempt < 5 && !steady; ++attempt) {
        const unsigned events = log.events;
        const uint64_t recv0 = comm.GetTotalRecvBytes();
        resetCounts();
        const auto t0 = std::chrono::steady_clock::now();
        counting = true;
        std::this_thread::sleep_for(3000ms);
        counting = false;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        allocations = totalCount();
        received = comm.GetTotalRecvBytes() - recv0;
        steady = log.events == events && comm.GetStatus() == STATUS_ESTABLISHED;
    }
    // The canceller worked on the blocks of the window.
    const uint64_t cancelled = echo ? CCommunicatorTestAccess::EchoControl(comm)->BlocksProcessed() : 0;
    comm.Stop();
    ASSERT_TRUE(steady) << "no window of the call went without a restart or an error line";
    EXPECT_GT(received, 33u * 50 * 2) << "the call carried less than 2 s of frames in 3 s";

    std::printf("engine threads: %llu allocations in %.2f s (%.1f per second)\n",
                static_cast<unsigned long long>(allocations), seconds, allocations / seconds);
    for (const ThreadCount& c : counts) {
        if (c.tid == 0)
            continue;
        auto name = names.find(c.tid);
        std::printf("  %s: %llu\n", name != names.end() ? name->second.c_str() : "a later thread",
                    static_cast<unsigned long long>(c.allocations.load()));
    }
    EXPECT_EQ(0u, allocations);
    if (echo) {
        EXPECT_GT(cancelled, 100u) << "the echo control took fewer than 100 blocks";
    }
}

TEST(EngineAllocations, NoneOnTheEngineThreadsInASteadyCall)
{
    expectNoAllocationsInASteadyCall(false);
}

TEST(EngineAllocations, NoneOnTheEngineThreadsInASteadyCallWithEchoControl)
{
    expectNoAllocationsInASteadyCall(true);
}

} // namespace
