#ifndef CCOMMUNICATOR_H
#define CCOMMUNICATOR_H

#include <mqueue.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "cabslogger.h"
#include "calsa.h"
#include "cbuffer.h"
#include "cbuffer_mutex.h"
#include "ccommunicatorstatus.h"
#include "cexception.h"
#include "cgsm.h"
#include "comm_defaults.h"
#include "cplayout.h"
#include "crepeatlimiter.h"
#include "heartbeat.h"
#include "sockobj.h"

// Report of one opened sound device.
struct SAlsaInfo {
    std::string deviceName;
    std::string streamName;
    std::string sampleFormat;
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t frameBytes = 0;
    unsigned long periodFrames = 0;
    unsigned long periodBytes = 0;
    uint32_t periodTimeUs = 0;
    unsigned long bufferFrames = 0;
    unsigned long bufferBytes = 0;
    uint32_t bufferTimeUs = 0;
    unsigned long thresholdFrames = 0;
};


class CCommunicator {
public:
    CCommunicator();
    ~CCommunicator();
    CCommunicator(const CCommunicator&) = delete;
    CCommunicator& operator=(const CCommunicator&) = delete;

    void Start(const char* address, unsigned short port, CAbsLogger* logger,
               const char* playbackDevice, const char* captureDevice, bool watchDog);
    void Stop();
    void restartCommumicator();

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

    // Stretches (frames > 0) or shrinks (frames < 0) block by |frames| sample
    // frames of the playback device.
    void appendFrames(CBuffer& block, int frames);

    // Receive-side state of one call, owned by the receive thread.
    struct RecvState {
        RecvState(const SPlayoutControl& control, unsigned playFrameBytes)
            : playout(control, playFrameBytes) {}
        CPlayout playout;
        in_addr peerAddr{};
        unsigned char pcm[comm::BLOCK_BYTES];
    };
    // One datagram of n bytes from `from`, as the receive thread handles it:
    // peer and length checks, counting, decode, prefill or playout control.
    void HandleDatagram(RecvState& st, const unsigned char* data, int n, const sockaddr_in& from);

    unsigned packetSize;
    std::atomic<CCommunicatorStatus> status;
    char ipAddr[comm::IPADDR_MAX + 1];
    unsigned short port;
    std::atomic<bool> bufferFilled;
    std::atomic<bool> stopThreads;
    std::atomic<bool> stopCheck;
    // Created and deleted by Start and Stop, also by the supervision thread's
    // restart, while the owner may read them to name a device to GetAlsaInfo.
    std::atomic<CAlsa*> alsaPlayback;
    std::atomic<CAlsa*> alsaCapture;
    UdpClient* udpClient;
    UdpServer* udpServer;
    CGSMCodec* gsmEncoder;
    CGSMCodec* gsmDecoder;
    std::atomic<CAbsLogger*> logger;
    CBufferMutex bufferRec;
    CBufferMutex bufferPlay;
    pthread_t threadSend;
    pthread_t threadRecv;
    pthread_t threadCapture;
    pthread_t threadPlayback;
    pthread_t threadCheckRecv;
    mutable pthread_mutex_t mutexCounters;
    mutable pthread_mutex_t mutexStartStop;
    bool watchDog;
    mqd_t watchDogQueue;
    mq_attr queueAttr;
    uint64_t totalRecvBytes;
    uint64_t totalSendBytes;
    uint64_t recvBytes;
    uint64_t sendBytes;
    unsigned prefillBytes;
    unsigned maxPlayBytes;

private:
    static void* thread_capture(void* arg);
    static void* thread_send(void* arg);
    static void* thread_recv(void* arg);
    static void* thread_playback(void* arg);
    static void* thread_check_recv(void* arg);

    void initClass();
    void initComm();
    void startLocked(const char* address, unsigned short port, CAbsLogger* logger,
                     const char* playbackDevice, const char* captureDevice, bool watchDog);
    void stopLocked();
    [[noreturn]] void fail(int code, const std::string& text, const std::string& line);
    void log(const char* text, int level = 1);
    void logException(const CException& e);
    // A worker's error line that may repeat on every attempt: rate-limited.
    void logRepeated(const char* text);
    void flushRepeated();
    void report(CCommunicatorStatus s);
    bool sendHeartbeat(const HeartbeatMessage& msg);
    void reopenHeartbeatQueue(int64_t nowMs);
    void joinWorker(pthread_t& handle, bool& created);
    static SAlsaInfo describe(const CAlsa& alsa);
    // Publishes the reports with the status READY; clears them.
    void publishAlsaInfo(const CAlsa* capture, const SAlsaInfo& captureInfo, const CAlsa* playback,
                         const SAlsaInfo& playbackInfo);
    void clearAlsaInfo();

    bool createdSend = false;
    bool createdRecv = false;
    bool createdCapture = false;
    bool createdPlayback = false;
    CRepeatLimiter repeats{comm::REPEAT_BURST, comm::REPEAT_INTERVAL_MS};
    // Failed heartbeats: set by a failed send, cleared by one that went
    // through. The times (monotonic ms) of the first failure of the current
    // run and of the last lookup of the queue are kept under heartbeatMutex,
    // which only the failure path takes.
    std::atomic<bool> heartbeatFailing{false};
    std::mutex heartbeatMutex;
    int64_t heartbeatFailingSince = 0;
    int64_t heartbeatReopenedAt = 0;
    bool heartbeatReopened = false;
    // Playback period copied by Start, read by the supervision thread.
    std::atomic<unsigned> playPeriodBytes{0};
    // Bytes the playback thread takes per write, copied by Start.
    std::atomic<unsigned> playChunkBytes{0};
    // Frame bytes of the playback device, copied by Start.
    std::atomic<unsigned> playFrameBytes{0};
    // Bytes the playback device plays per second, copied by Start.
    std::atomic<unsigned> playBytesPerSecond{0};
    // The device reports of the running call, made by Start right after both
    // devices opened and published with the status READY, cleared by Stop
    // once CLOSING has been reported. GetAlsaInfo copies them under their own
    // lock and never touches a device, so it neither waits for a Start, Stop
    // or restart nor reads a device that one of them is deleting.
    mutable pthread_mutex_t mutexAlsaInfo;
    const CAlsa* infoCapture = nullptr;    // compared only, never dereferenced
    const CAlsa* infoPlayback = nullptr;
    SAlsaInfo captureInfo;
    SAlsaInfo playbackInfo;
    // Scratch buffer of appendFrames.
    CBuffer appendOut;
    // Posted by the capture thread for every queued frame and by Stop, so the
    // send thread sleeps until there is work.
    sem_t sendWake;
    // Signalled by the receive thread for every block it queues and by Stop,
    // while the playback thread waits for the playout FIFO.
    pthread_mutex_t mutexPlayWake;
    pthread_cond_t playWake;
    bool playWaiting = false;
    void wakePlayback();
    // Waits until ready() holds, stopThreads is set, or PLAYBACK_WAIT_MS pass.
    template <typename Ready>
    void waitForPlayout(Ready ready);
};

#endif
