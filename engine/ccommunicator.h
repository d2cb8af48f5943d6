#ifndef CCOMMUNICATOR_H
#define CCOMMUNICATOR_H

#include <mqueue.h>
#include <netinet/in.h>
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cabslogger.h"
#include "cbuffer_mutex.h"
#include "ccommunicatorstatus.h"
#include "cexception.h"
#include "comm_defaults.h"
#include "cplayout.h"
#include "cprofile.h"
#include "crepeatlimiter.h"
#include "csecurelink.h"
#include "heartbeat.h"
#include "salsainfo.h"
#include "threadsync.h"

// Held through the owners below; their headers (alsa-lib's, libgsm's) are
// included by the engine's sources only.
class CAlsa;
class CEchoControl;
class CGSMCodec;
class UdpClient;
class UdpServer;

// The engine's error codes, thrown as CException::code by the constructor
// (999) and by Start (1000-1010).
enum CCommunicatorError : int32_t {
    ERROR_CHECK_THREAD = 999,      // the supervision thread or a lock of the engine was not created
    ERROR_ALREADY_RUNNING = 1000,  // Start while not stopped
    ERROR_UDP_SERVER = 1001,       // the local socket was not bound
    ERROR_UDP_CLIENT = 1002,       // the peer's socket was not created or connected
    ERROR_PCM_DEVICE = 1003,       // a sound device did not open
    ERROR_GSM_CODEC = 1004,        // a codec state was not created
    ERROR_RECV_THREAD = 1005,      // worker threads not created ...
    ERROR_SEND_THREAD = 1006,
    ERROR_CAPTURE_THREAD = 1007,
    ERROR_PLAYBACK_THREAD = 1008,
    ERROR_WATCHDOG_QUEUE = 1009,   // the heartbeat queue did not open
    ERROR_SECURE_MODE = 1010,      // a keyed call without its cryptography library
};

// The call engine: one two-party call at a time.
//
// Threads, each a static thread_ body taking the object, each named for
// ps, top -H and /proc/PID/task/*/comm:
//   caller       construction, Start, Stop, the accessors, destruction
//   supervision  thread_check_recv ("comm-check"), the object's whole life: promotes READY
//                to ESTABLISHED, restarts a call whose link the playout
//                finds lost (as it was started) and retries a restart that
//                failed (0.5, 1, 2, 4 s, then every 5 s) until Stop
//   capture      thread_capture ("comm-capture"): captureOwner -> echoControl (when on)
//                -> gsmEncoder -> bufferRec; heartbeats
//   send         thread_send ("comm-send"): bufferRec -> udpClient
//   receive      thread_recv ("comm-recv"): udpServer -> gsmDecoder -> playout (push side)
//                -> bufferPlay; its RecvState (peer address, decoded block) is its own
//   playback     thread_playback ("comm-playback"): playout (pull side: bufferPlay or concealment)
//                -> playbackOwner, and what was played -> echoControl (when on); heartbeats
// The four workers live from Start to Stop, started and joined in the order
// of `workers`; the capture and playback threads share the heartbeat queue.
// Every wait of a worker is woken by Stop: the send thread's semaphore, the
// playback thread's condition, the receive thread's 50 ms receive, and the
// devices' transfers through the eventfd `wakeFd`.
//
// Buffers: bufferRec has one writer (capture) and one reader (send);
// bufferPlay one writer (receive) and one reader (playback), both through
// `playout`, which owns the playout policy (prefill, sizes, band control,
// concealment, the lost-link verdict); the supervision reads its verdict.
// Devices, sockets and codec states are created and deleted by Start and
// Stop, and are used by one worker each.
//
// The sources follow the threads: ccommunicator.cpp (lifecycle: construction,
// Start, Stop, the restart, logging), ccommunicator_send.cpp (capture and
// send), ccommunicator_receive.cpp, ccommunicator_playback.cpp,
// ccommunicator_supervision.cpp, ccommunicator_heartbeat.cpp and
// ccommunicator_reports.cpp (counters and device reports for the owner).
//
// Locks (threadsync.h), outer first; no thread takes them in another order:
//   mutexStartStop  the whole of Start, Stop and a restart; workers never take it
//   mutexCounters   the byte counters and the promotion to ESTABLISHED
//   playWakeMutex   the playback thread's wait for the prefill
//   a FIFO's own lock, innermost
// alsaInfoMutex (the device reports, and the status READY published with
// them) is taken alone or under mutexStartStop and calls nothing.
// mutexCounters and playWakeMutex are never held together. heartbeatMutex
// (a failing heartbeat's look-up of the queue, capture and playback threads)
// is taken with none of the others; the repeated-line limiter's lock is
// innermost and calls nothing. The logger is called with mutexStartStop,
// mutexCounters or heartbeatMutex held and must not call back into the
// engine. status, stopThreads and stopCheck are atomics shared without a
// lock, as are the playout's prefill flag and verdict.
class CCommunicator {
public:
    CCommunicator();
    ~CCommunicator();
    CCommunicator(const CCommunicator&) = delete;
    CCommunicator& operator=(const CCommunicator&) = delete;

    // The profile gives the device geometry asked for and the playout sizes;
    // echoCancel turns the echo control on (cechocontrol.h). An automatic
    // restart keeps everything the call was started with (devices, the
    // watchdog flag, profile, echo control), with the canceller made anew.
    void Start(const char* address, unsigned short port, CAbsLogger* logger,
               const char* playbackDevice, const char* captureDevice, bool watchDog,
               const SProfile& profile = PROFILE_STANDARD, bool echoCancel = false);
    // Ends the call, also one being restarted or retried, within a bound
    // whatever the devices do: every wait of the audio threads is woken.
    void Stop();
    void restartCommumicator();
    // The shared key of the calls that Start makes from now on, automatic
    // restarts included (csecurelink.h): every datagram sealed, each call
    // with keys of its own. nullptr: plain calls, the 33-byte frames as they
    // are. Not while a call runs (ERROR_ALREADY_RUNNING).
    void SetSecureKey(const SSecureKey* key);
    bool GetSecure() const { return secureOn.load(); }
    // Whether a restart failed and is being tried again (the status is then
    // STATUS_INIT): until one succeeds or Stop.
    bool IsRetrying() const { return retrying.load(); }
    // For how long (monotonic ms) the call's devices have kept failing: every
    // capture or every playback transfer failing since then, or restarts
    // that could not open a device; 0 while they work.
    int64_t DevicesFailingMs() const;

    const char* GetIpAddr() const;
    uint64_t GetRecvBytes() const;
    uint64_t GetSendBytes() const;
    uint64_t GetTotalRecvBytes() const;
    uint64_t GetTotalSendBytes() const;
    // The report of one of the running call's devices, from READY until
    // CLOSING has been reported; the default report otherwise. Never waits
    // for Start, Stop or a restart and never touches a device.
    // Names the device by the member, GetAlsaInfo(alsaCapture) or
    // GetAlsaInfo(alsaPlayback): the right report even when a restart
    // replaces the devices while the caller asks.
    SAlsaInfo GetAlsaInfo(const std::atomic<CAlsa*>& device) const;
    // Names the device by its address: a device of the running call, or
    // anything else (null, a device of an earlier call) for the default report.
    SAlsaInfo GetAlsaInfo(CAlsa* alsa) const;
    CCommunicatorStatus GetStatus() const { return status.load(); }
    // The profile of the last Start (the standard one before any).
    const SProfile& GetProfile() const { return *profile.load(); }
    // Whether the last Start turned the echo control on (false before any).
    bool GetEchoCancel() const { return echoCancel.load(); }

    // Stretches (frames > 0) or shrinks (frames < 0) block by |frames| sample
    // frames of the playback device.
    void appendFrames(CBuffer& block, int frames);

    // What outside code reads directly. The devices of the current call, to
    // name them to GetAlsaInfo: set by Start and cleared by Stop, also by the
    // supervision thread's restart, while the owner may read them to name a
    // device to GetAlsaInfo.
    std::atomic<CAlsa*> alsaPlayback;
    std::atomic<CAlsa*> alsaCapture;
    // The port of the running call; 0 until Start succeeds. Written only by
    // the owner's Start: a restart keeps it (and the address).
    unsigned short port;

private:
    friend struct CCommunicatorTestAccess;

    // Receive-side state of one call, owned by the receive thread.
    struct RecvState {
        in_addr peerAddr{};
        unsigned char pcm[comm::BLOCK_BYTES];
        CReorder reorder;  // secure calls: frames back in sequence order
    };

    // One worker thread of a call.
    struct SWorker {
        void* (*body)(void*);
        const char* name;              // the thread's name, as ps and /proc show it
        CCommunicatorError errorCode;  // Start's code when it cannot be created
        pthread_t handle;
        bool created;
    };

    static void* thread_capture(void* arg);
    static void* thread_send(void* arg);
    static void* thread_recv(void* arg);
    static void* thread_playback(void* arg);
    static void* thread_check_recv(void* arg);

    void initClass();
    void initComm(bool restart = false);
    // Throws ERROR_CHECK_THREAD naming the first lock, condition or
    // semaphore of the engine whose initialisation failed.
    void checkLocks() const;
    // restart: the supervision thread's Start of the call it stopped (or of
    // one that failed to start, status INIT); keeps address, port, logger.
    void startLocked(const char* address, unsigned short port, CAbsLogger* logger,
                     const char* playbackDevice, const char* captureDevice, bool watchDog,
                     const SProfile& profile, bool echoCancel, bool restart = false);
    // The supervision thread's restart of a lost call, and its retries:
    // under mutexStartStop, logged there.
    void restartAfterLoss();
    void retryRestart();
    // Starts the stopped call again as it was started; a failure is logged,
    // leaves the status INIT with nothing of the call held and schedules the
    // next attempt. False when it failed (or a Stop is waiting).
    bool restartLocked(CException* failure = nullptr);
    // Releases what a Start that threw had made; the status stays INIT.
    void abandonLocked();
    // Plays what the playout still holds and waits (bounded, woken by Stop)
    // while the device plays it: the workers are joined, the device open.
    void playOutLocked();
    // Marks a transfer of the capture or the playback thread.
    static void noteTransfer(std::atomic<uint32_t>& failingSince, bool ok);
    // Monotonic ms, cut to 32 bits (differences hold for 49 days), never 0.
    static uint32_t FailingStamp();
    // The echo control (ccommunicator_echo.cpp): made by Start when asked
    // for; its hooks take a block read from the capture device (before it
    // is encoded) and one written to the playback device.
    void startEchoControl();
    void cancelEcho(unsigned char* block, unsigned bytes);
    void notePlayed(const unsigned char* pcm, unsigned bytes);
    // Opens both devices with the profile's geometry and checks what they granted.
    void openDevices(const char* playbackDevice, const char* captureDevice, const SProfile& profile);
    void startWorkers();
    // playOut: a restart's, which lets the device play what the playout holds.
    void stopLocked(bool playOut = false);
    void joinWorkers();
    void deleteCallObjects();
    // One of the byte counters, read under mutexCounters.
    uint64_t readCounter(const uint64_t& counter) const;
    static SAlsaInfo describe(const CAlsa& alsa);
    // Publishes the reports with the status READY; clears them.
    void publishAlsaInfo(const CAlsa* capture, const SAlsaInfo& captureInfo, const CAlsa* playback,
                         const SAlsaInfo& playbackInfo);
    void clearAlsaInfo();
    [[noreturn]] void fail(CCommunicatorError code, const std::string& text, const std::string& line);
    void log(const char* text, int level = 1);
    // The logger when it keeps lines of this level, else null: a diagnostic
    // line is formatted only for a logger that keeps it.
    CAbsLogger* loggerFor(int level) const;
    void logException(const CException& e);
    // A worker's error line that may repeat on every attempt: rate-limited.
    void logRepeated(const char* text);
    void flushRepeated();
    void report(CCommunicatorStatus s);
    bool trySendHeartbeat(const HeartbeatMessage& msg);
    void reopenHeartbeatQueue(int64_t nowMs);
    // Sends msg when the call has the heartbeat queue; logs a failed send.
    void sendHeartbeat(const HeartbeatMessage& msg);
    // One datagram of n bytes from `from`, as the receive thread handles it:
    // peer and length checks, counting, decode, prefill or playout control.
    void handleDatagram(RecvState& st, const unsigned char* data, int n, const sockaddr_in& from);
    // A secure call's datagram from the peer: opened (or dropped, counted,
    // before any other work), then its frames in sequence order.
    void handleSecureDatagram(RecvState& st, const unsigned char* data, int n);
    // One GSM frame of the peer: decoded and handed to the playout.
    void playFrame(RecvState& st, const unsigned char* frame);
    // The send thread's part of a secure call: a hello when one is due, and
    // one frame sealed and sent (0 while the peer's value is not known).
    void sendHelloIfDue(unsigned char* scratch);
    int sendSealed(const unsigned char* frame, unsigned char* scratch);
    // The summary line of a secure call's drops, at Stop.
    std::string secureSummary() const;
    // The playback thread's two phases: the wait for the prefill (false when
    // the call stops first), then playing until it stops.
    bool waitForPrefill();
    void playUntilStopped(HeartbeatMessage& msg);
    void wakePlayback();
    // Waits until ready() holds, stopThreads is set, or PLAYBACK_WAIT_MS pass.
    template <typename Ready>
    void waitForPlayout(Ready ready);

    const unsigned packetSize;
    std::atomic<CCommunicatorStatus> status;
    char ipAddr[comm::IPADDR_MAX + 1];
    std::atomic<bool> stopThreads;
    std::atomic<bool> stopCheck;
    // Readable from Stop until the next Start: ends every wait of the audio
    // threads on their devices (an eventfd, given to both devices).
    int wakeFd = -1;
    // Owners' Stop calls waiting for mutexStartStop: a restart under way
    // gives up at its next step rather than start the call again.
    std::atomic<int> stopsWaiting{0};
    // What the owner's Start was given, for the restarts (under mutexStartStop).
    std::string startPlayback;
    std::string startCapture;
    bool startWatchDog = false;
    // The retries of a failed restart: set and read under mutexStartStop,
    // retrying also read alone.
    std::atomic<bool> retrying{false};
    unsigned retryAttempt = 0;
    int64_t retryAt = 0;
    // Since when every transfer (capture, playback) or every restart has
    // failed, as FailingStamp() gives it; 0 while they work. 32-bit: the
    // device has no lock-free 64-bit atomics.
    std::atomic<uint32_t> captureFailingSince{0};
    std::atomic<uint32_t> playbackFailingSince{0};
    std::atomic<uint32_t> restartFailingSince{0};
    // The owners of what a call creates; Start makes them, Stop deletes them.
    std::unique_ptr<CAlsa> playbackOwner;
    std::unique_ptr<CAlsa> captureOwner;
    std::unique_ptr<UdpClient> udpClient;
    std::unique_ptr<UdpServer> udpServer;
    std::unique_ptr<CGSMCodec> gsmEncoder;
    std::unique_ptr<CGSMCodec> gsmDecoder;
    // The call's echo control, when Start was asked for it: between the
    // playback thread (what it played) and the capture thread.
    std::unique_ptr<CEchoControl> echoControl;
    // The shared key (SetSecureKey, under mutexStartStop) and, for a call
    // started with one, that call's secure link, made by every Start.
    std::unique_ptr<SSecureKey> secureKey;
    std::unique_ptr<CSecureLink> secure;
    std::atomic<bool> secureOn{false};
    // A secure call's drops, counted by the receive thread (32-bit: the
    // device has no lock-free 64-bit atomics).
    std::atomic<uint32_t> secureForged{0};
    std::atomic<uint32_t> secureReplayed{0};
    std::atomic<uint32_t> secureEarly{0};
    CReorder::SCounts secureOrder;  // copied at the receive thread's end
    std::atomic<CAbsLogger*> logger;
    CBufferMutex bufferRec;
    CBufferMutex bufferPlay;
    // The playout policy of the running call over bufferPlay; Start sizes it.
    CPlayout playout{bufferPlay};
    // The workers in creation order (which is also the join order); when
    // several cannot be created, the code of the last one is thrown.
    SWorker workers[4] = {
        {thread_capture, "comm-capture", ERROR_CAPTURE_THREAD, pthread_t(), false},
        {thread_send, "comm-send", ERROR_SEND_THREAD, pthread_t(), false},
        {thread_recv, "comm-recv", ERROR_RECV_THREAD, pthread_t(), false},
        {thread_playback, "comm-playback", ERROR_PLAYBACK_THREAD, pthread_t(), false},
    };
    pthread_t threadCheckRecv;
    mutable CMutex mutexCounters;
    CMutex mutexStartStop;
    bool watchDog;
    mqd_t watchDogQueue;
    mq_attr queueAttr;
    CRepeatLimiter repeats{comm::REPEAT_BURST, comm::REPEAT_INTERVAL_MS};
    // Failed heartbeats: set by a failed send, cleared by one that went
    // through. The times (monotonic ms) of the first failure of the current
    // run and of the last lookup of the queue are kept under heartbeatMutex,
    // which only the failure path takes.
    std::atomic<bool> heartbeatFailing;
    CMutex heartbeatMutex;
    int64_t heartbeatFailingSince = 0;
    int64_t heartbeatReopenedAt = 0;
    bool heartbeatReopened;
    uint64_t totalRecvBytes;
    uint64_t totalSendBytes;
    uint64_t recvBytes;
    uint64_t sendBytes;
    unsigned prefillBytes;
    unsigned maxPlayBytes;
    // The profile of the current (or last) call, set by Start.
    std::atomic<const SProfile*> profile{&PROFILE_STANDARD};
    std::atomic<bool> echoCancel{false};
    // Copies of the playback device's values, made by Start: the supervision
    // thread reads them while a Stop may be deleting the device.
    std::atomic<unsigned> playFrameBytes;      // one sample frame
    std::atomic<unsigned> playBytesPerSecond;  // bytes played per second
    // The device reports of the running call, made by Start right after both
    // devices opened and published with the status READY, cleared by Stop
    // once CLOSING has been reported. GetAlsaInfo copies them under their own
    // lock and never touches a device, so it neither waits for a Start, Stop
    // or restart nor reads a device that one of them is deleting.
    mutable CMutex alsaInfoMutex;
    const CAlsa* reportedCapture = nullptr;    // compared only, never dereferenced
    const CAlsa* reportedPlayback = nullptr;
    SAlsaInfo captureInfo;
    SAlsaInfo playbackInfo;
    // Posted by the capture thread for every queued frame and by Stop, so the
    // send thread sleeps until there is work.
    CSemaphore sendWake;
    // Signalled by the receive thread for every block it queues and by Stop,
    // while the playback thread waits for the prefill.
    CMutex playWakeMutex;
    CMonotonicCondition playWake;
    bool playWaiting;
};

#endif
