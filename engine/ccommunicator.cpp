#include "ccommunicator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "deadline.h"

namespace {

// Holds a pthread mutex for one scope; released on every way out, throws included.
class Lock {
public:
    explicit Lock(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~Lock() { pthread_mutex_unlock(&mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t& mutex;
};

const char* const THREAD_ERROR = "Could not create thread";

void sleepMicroseconds(unsigned us)
{
    timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Has the kernel drop every datagram that does not come from `from` before
// it is queued on sock: a stranger's flood then neither pushes the peer's
// datagrams out of a full queue nor keeps the receive thread busy. Without
// socket filters nothing changes; the receive thread checks the sender anyway.
void acceptOnlyFrom(int sock, in_addr from)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)), // IPv4 source address
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(from.s_addr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu), // all of it
        BPF_STMT(BPF_RET | BPF_K, 0),           // nothing
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

} // namespace

// ------------------------------------------------------------ construction

CCommunicator::CCommunicator() : packetSize(comm::PACKET_SIZE)
{
    initClass();
}

CCommunicator::~CCommunicator()
{
    stopCheck = true;
    pthread_join(threadCheckRecv, nullptr);
    Stop();
    destroyLocks();
}

void CCommunicator::initLocks()
{
    pthread_mutex_init(&mutexCounters, nullptr);
    pthread_mutex_init(&mutexStartStop, nullptr);
    sem_init(&sendWake, 0, 0);
    pthread_mutex_init(&mutexPlayWake, nullptr);
    pthread_mutex_init(&mutexAlsaInfo, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&playWake, &attr);
    pthread_condattr_destroy(&attr);
}

void CCommunicator::destroyLocks()
{
    pthread_mutex_destroy(&mutexCounters);
    pthread_mutex_destroy(&mutexStartStop);
    sem_destroy(&sendWake);
    pthread_cond_destroy(&playWake);
    pthread_mutex_destroy(&mutexPlayWake);
    pthread_mutex_destroy(&mutexAlsaInfo);
}

void CCommunicator::initClass()
{
    totalRecvBytes = 0;
    totalSendBytes = 0;
    stopCheck = false;
    initLocks();
    initComm();
    if (pthread_create(&threadCheckRecv, nullptr, thread_check_recv, this) != 0) {
        // No destructor runs for an object whose constructor throws.
        destroyLocks();
        throw CException(ERROR_CHECK_THREAD, THREAD_ERROR);
    }
    pthread_setname_np(threadCheckRecv, "comm-check");
}

// The one place that sets up the state of a call: run by the constructor
// and by every Start. The owners of the call's objects are empty here
// already (Stop deleted what a call created).
void CCommunicator::initComm()
{
    std::memset(ipAddr, 0, sizeof ipAddr);
    status = STATUS_STOPPED;
    logger = nullptr;
    port = 0;
    alsaPlayback = nullptr;
    alsaCapture = nullptr;
    {
        // The owner may read the counters while a restart resets them.
        Lock lock(mutexCounters);
        recvBytes = 0;
        sendBytes = 0;
    }
    for (SWorker& w : workers) {
        w.handle = pthread_t();
        w.created = false;
    }
    prefillBytes = 0;
    maxPlayBytes = 0;
    playFrameBytes = 0;
    playBytesPerSecond = 0;
    bufferRec.Clear();
    playout.Begin(SPlayoutSizes());  // empties bufferPlay
    stopThreads = false;
    watchDog = false;
    watchDogQueue = 0;
    heartbeatFailing = false;
    {
        std::lock_guard<std::mutex> lock(heartbeatMutex);
        heartbeatReopened = false;
    }
    queueAttr = HeartbeatQueueAttributes();
    playWaiting = false;
    while (sem_trywait(&sendWake) == 0) {
    }
}

// ------------------------------------------------------------ logging

void CCommunicator::log(const char* text, int level)
{
    CAbsLogger* l = logger.load();
    if (l)
        l->LogLine(text, level);
}

void CCommunicator::logException(const CException& e)
{
    // The line keeps its newline and is limited to 127 characters. A device
    // that fails gives the same line on every attempt.
    char line[128];
    snprintf(line, sizeof line, "--%d: %s\n", e.code, e.text.c_str());
    logRepeated(line);
}

void CCommunicator::logRepeated(const char* text)
{
    CAbsLogger* l = logger.load();
    std::string line;
    if (l && repeats.Admit(text, MonotonicMs(), line))
        l->LogLine(line.c_str(), 1);
}

void CCommunicator::flushRepeated()
{
    for (const std::string& line : repeats.Flush())
        log(line.c_str());
}

void CCommunicator::report(CCommunicatorStatus s)
{
    CAbsLogger* l = logger.load();
    if (l)
        l->StatusChanged(s);
}

void CCommunicator::fail(CCommunicatorError code, const std::string& text, const std::string& line)
{
    log(("Exception: " + std::to_string(code) + " - " + line).c_str());
    throw CException(code, text);
}

// ------------------------------------------------------------ start and stop

void CCommunicator::Start(const char* address, unsigned short p, CAbsLogger* l,
                          const char* playbackDevice, const char* captureDevice, bool wd,
                          const SProfile& prof, bool echo)
{
    Lock lock(mutexStartStop);
    startLocked(address, p, l, playbackDevice, captureDevice, wd, prof, echo);
}

void CCommunicator::openDevices(const char* playbackDevice, const char* captureDevice, const SProfile& prof)
{
    captureOwner.reset(new CAlsa());
    playbackOwner.reset(new CAlsa());
    alsaCapture = captureOwner.get();
    alsaPlayback = playbackOwner.get();
    for (CAlsa* dev : {captureOwner.get(), playbackOwner.get()})
        dev->SetRequestedGeometry(prof.periodFrames, prof.bufferPeriods);
    try {
        captureOwner->Open(SND_PCM_STREAM_CAPTURE, comm::CHANNELS, comm::SAMPLE_RATE,
                           SND_PCM_FORMAT_S16_LE, captureDevice ? captureDevice : "");
        playbackOwner->Open(SND_PCM_STREAM_PLAYBACK, comm::CHANNELS, comm::SAMPLE_RATE,
                            SND_PCM_FORMAT_S16_LE, playbackDevice ? playbackDevice : "");
    } catch (const CException& e) {
        std::string text = "could not open pcm device (" + std::to_string(e.code) + ": " + e.text + ")";
        fail(ERROR_PCM_DEVICE, text, text);
    }
    // A geometry the playout cannot work with is refused here rather than
    // found out by restarts once the call runs.
    const CAlsa& play = *playbackOwner;
    const CAlsa& cap = *captureOwner;
    const std::string problem =
        GeometryProblem(prof, static_cast<unsigned>(play.periodSize), static_cast<unsigned>(play.bufferSize),
                        play.frameBytes, static_cast<unsigned>(cap.periodSize), static_cast<unsigned>(cap.bufferSize),
                        cap.frameBytes);
    if (!problem.empty()) {
        std::string text = "could not open pcm device (0: " + problem + ")";
        fail(ERROR_PCM_DEVICE, text, text);
    }
}

void CCommunicator::startLocked(const char* address, unsigned short p, CAbsLogger* l,
                                const char* playbackDevice, const char* captureDevice, bool wd,
                                const SProfile& prof, bool echo)
{
    if (status != STATUS_STOPPED) {
        // The line goes to the running call's logger; nothing else changes.
        fail(ERROR_ALREADY_RUNNING, "already running", "already running");
    }

    initComm();
    if (l)
        logger = l;
    status = STATUS_INIT;
    report(STATUS_INIT);

    // Port 0 would bind a random port and send to nowhere.
    if (p != 0)
        udpServer.reset(new UdpServer(p));
    if (p == 0 || !udpServer->isOpen)
        fail(ERROR_UDP_SERVER, "could not start UDP server", "could not start UDP server!");

    udpClient.reset(new UdpClient(p, address ? address : ""));
    if (udpClient->sock < 1)
        fail(ERROR_UDP_CLIENT, "could not start UDP client", "could not start UDP client!");
    log("net ok");

    profile = &prof;
    echoCancel = echo;
    openDevices(playbackDevice, captureDevice, prof);
    const SAlsaInfo captureReport = describe(*captureOwner);
    const SAlsaInfo playbackReport = describe(*playbackOwner);
    log("audio ok");

    gsmEncoder.reset(new CGSMCodec());
    gsmDecoder.reset(new CGSMCodec());
    if (!gsmEncoder->isCreated || !gsmDecoder->isCreated)
        fail(ERROR_GSM_CODEC, "could not create gsm (libgsm.so.x is needed) ",
             "could not create gsm (libgsm.so.x is needed)");
    log("gsm codec ok");

    const unsigned period = static_cast<unsigned>(playbackOwner->periodSize);
    const unsigned buffer = static_cast<unsigned>(playbackOwner->bufferSize);
    const SPlayoutSizes sizes = CPlayout::ComputeSizes(prof, period, playbackOwner->frameBytes,
                                                       static_cast<unsigned>(captureOwner->periodSize),
                                                       captureOwner->frameBytes);
    playout.Begin(sizes);
    prefillBytes = sizes.prefill;
    maxPlayBytes = sizes.maxPlay;
    const unsigned fb = playbackOwner->frameBytes;
    playFrameBytes = fb;
    playBytesPerSecond = playbackOwner->rate * fb;
    // Sized here so that no push or pop of the call allocates; a failure
    // keeps the rings they had.
    if (!bufferRec.SetCapacity(comm::SEND_FIFO_FRAMES * packetSize) ||
        !bufferPlay.SetCapacity(comm::PLAY_FIFO_BOUND_FACTOR * maxPlayBytes))
        log("--no memory for the FIFOs' sizes");
    log(DescribeProfile(prof, sizes.prefill, sizes.chunk, period, buffer,
                        static_cast<unsigned>(captureOwner->periodSize))
            .c_str());
    if (echo) {
        // Every call starts with a canceller that has learnt nothing.
        echoControl.reset(new CEchoControl(captureOwner->rate));
        if (echoControl->IsCreated()) {
            log(CEchoControl::Describe().c_str());
        } else {
            echoControl.reset();
            log("--echo control could not be set up; the call goes on without it");
        }
    }

    if (wd) {
        // Not blocking: sendHeartbeat bounds the wait for room itself.
        watchDogQueue = mq_open(queueName, O_WRONLY | O_NONBLOCK);
        if (watchDogQueue == static_cast<mqd_t>(-1)) {
            std::string text = std::string("Could not open watchdog queue (") + strerror(errno) + ").";
            fail(ERROR_WATCHDOG_QUEUE, text, text);
        }
        log("watchDog queue ok");
    }
    watchDog = wd;

    startWorkers();

    if (address)
        strncpy(ipAddr, address, comm::IPADDR_MAX);
    ipAddr[comm::IPADDR_MAX] = '\0';
    // The reports are there before anyone can see READY.
    publishAlsaInfo(captureOwner.get(), captureReport, playbackOwner.get(), playbackReport);
    port = p;
    log("Start ok");
    report(STATUS_READY);
}

void CCommunicator::startWorkers()
{
    // Every creation is tried; the code of the last one that failed counts.
    // Those that did start run until Stop.
    CCommunicatorError code = CCommunicatorError(0);
    for (SWorker& w : workers) {
        w.created = pthread_create(&w.handle, nullptr, w.body, this) == 0;
        if (!w.created)
            code = w.errorCode;
        else
            pthread_setname_np(w.handle, w.name);
    }
    if (code != 0)
        fail(code, THREAD_ERROR, THREAD_ERROR);
}

void CCommunicator::Stop()
{
    Lock lock(mutexStartStop);
    stopLocked();
}

void CCommunicator::joinWorkers()
{
    for (SWorker& w : workers) {
        if (w.created)
            pthread_join(w.handle, nullptr);
        w.created = false;
        w.handle = pthread_t();
    }
}

void CCommunicator::deleteCallObjects()
{
    // Both devices are released even when closing the first one fails. A
    // device's destructor may throw, so it is not left to unique_ptr.
    alsaCapture = nullptr;
    alsaPlayback = nullptr;
    for (std::unique_ptr<CAlsa>* d : {&captureOwner, &playbackOwner}) {
        try {
            delete d->release();
        } catch (const CException&) {
            log("Exception: ~CAlsa(), ");
        }
    }
    udpClient.reset();
    udpServer.reset();
    gsmEncoder.reset();
    gsmDecoder.reset();
    echoControl.reset();
}

void CCommunicator::stopLocked()
{
    if (status == STATUS_STOPPED)
        return;

    stopThreads = true;
    status = STATUS_CLOSING;
    report(STATUS_CLOSING);
    // Whoever reacts to CLOSING finds the reports gone; until then they are
    // whole, the devices are still open.
    clearAlsaInfo();
    sem_post(&sendWake);
    wakePlayback();

    joinWorkers();
    // Counts of error lines left out that no later line has carried.
    flushRepeated();
    if (echoControl)
        log(echoControl->Summary().c_str());

    if (watchDog && watchDogQueue > 0)
        mq_close(watchDogQueue);
    watchDogQueue = 0;

    deleteCallObjects();

    status = STATUS_STOPPED;
    log("Stop ok");
    report(STATUS_STOPPED);
}

void CCommunicator::restartCommumicator()
{
    // Stop and Start run under one hold of the start/stop lock, so a caller's
    // Stop cannot land between them and be undone by the restart's Start.
    Lock lock(mutexStartStop);
    if (status != STATUS_ESTABLISHED)
        return;
    char address[sizeof ipAddr];
    std::memcpy(address, ipAddr, sizeof address);
    const unsigned short p = port;
    CAbsLogger* l = logger.load();
    const SProfile& prof = *profile.load();
    const bool echo = echoCancel.load();
    stopLocked();
    startLocked(address, p, l, "default", "default", false, prof, echo);
}

// ------------------------------------------------------------ accessors

const char* CCommunicator::GetIpAddr() const
{
    CCommunicatorStatus s = status.load();
    if (s == STATUS_READY || s == STATUS_ESTABLISHED)
        return ipAddr;
    return nullptr;
}

uint64_t CCommunicator::GetRecvBytes() const
{
    Lock lock(mutexCounters);
    return recvBytes;
}

uint64_t CCommunicator::GetSendBytes() const
{
    Lock lock(mutexCounters);
    return sendBytes;
}

uint64_t CCommunicator::GetTotalRecvBytes() const
{
    Lock lock(mutexCounters);
    return totalRecvBytes;
}

uint64_t CCommunicator::GetTotalSendBytes() const
{
    Lock lock(mutexCounters);
    return totalSendBytes;
}

SAlsaInfo CCommunicator::describe(const CAlsa& alsa)
{
    SAlsaInfo info;
    info.deviceName = alsa.deviceName;
    info.streamName = snd_pcm_stream_name(alsa.stream);
    info.sampleFormat = alsa.GetSampleFormat();
    info.channels = alsa.channels;
    info.rate = alsa.rate;
    info.frameBytes = alsa.frameBytes;
    info.periodFrames = alsa.periodSize;
    info.periodBytes = alsa.frameBytes * alsa.periodSize;
    info.periodTimeUs = alsa.periodTime;
    info.bufferFrames = alsa.bufferSize;
    info.bufferBytes = alsa.frameBytes * alsa.bufferSize;
    info.bufferTimeUs = alsa.bufferTime;
    info.thresholdFrames = alsa.startThreshold;
    return info;
}

void CCommunicator::publishAlsaInfo(const CAlsa* capture, const SAlsaInfo& captureReport, const CAlsa* playback,
                                    const SAlsaInfo& playbackReport)
{
    // The status changes under the same lock, so a reader that sees READY
    // (or reads a device pointer of this call) also finds the reports.
    Lock lock(mutexAlsaInfo);
    infoCapture = capture;
    infoPlayback = playback;
    captureInfo = captureReport;
    playbackInfo = playbackReport;
    status = STATUS_READY;
}

void CCommunicator::clearAlsaInfo()
{
    Lock lock(mutexAlsaInfo);
    infoCapture = nullptr;
    infoPlayback = nullptr;
    captureInfo = SAlsaInfo();
    playbackInfo = SAlsaInfo();
}

SAlsaInfo CCommunicator::GetAlsaInfo(const std::atomic<CAlsa*>& device) const
{
    Lock lock(mutexAlsaInfo);
    if (&device == &alsaCapture)
        return captureInfo;
    if (&device == &alsaPlayback)
        return playbackInfo;
    return SAlsaInfo();
}

SAlsaInfo CCommunicator::GetAlsaInfo(CAlsa* alsa) const
{
    // The pointer is compared, never read: a freed device's address may
    // already belong to a device of the running call.
    Lock lock(mutexAlsaInfo);
    if (alsa && alsa == infoCapture)
        return captureInfo;
    if (alsa && alsa == infoPlayback)
        return playbackInfo;
    return SAlsaInfo();
}

// ------------------------------------------------------------ heartbeat

bool CCommunicator::sendHeartbeat(const HeartbeatMessage& msg)
{
    // Bounded wait for room: a watchdog that stops reading must not hang the
    // audio threads (and Stop, which joins them). The descriptor does not
    // block; room is waited for with poll, whose bound is monotonic time, so
    // a step of the wall clock cannot stretch the wait either. An expired
    // wait is a failed send.
    const int64_t end = MonotonicMs() + comm::HEARTBEAT_SEND_TIMEOUT_MS;
    for (;;) {
        if (mq_send(watchDogQueue, reinterpret_cast<const char*>(&msg), sizeof msg, 0) == 0) {
            if (heartbeatFailing.load())
                heartbeatFailing = false;
            return true;
        }
        const int error = errno;
        const int64_t left = end - MonotonicMs();
        if ((error != EAGAIN && error != EINTR) || left <= 0)
            break;
        pollfd room = {watchDogQueue, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left));
    }
    const int64_t now = MonotonicMs();
    std::lock_guard<std::mutex> lock(heartbeatMutex);
    if (!heartbeatFailing.exchange(true))
        heartbeatFailingSince = now;
    else if (now - heartbeatFailingSince >= comm::HEARTBEAT_REOPEN_AFTER_MS)
        reopenHeartbeatQueue(now);
    return false;
}

void CCommunicator::reopenHeartbeatQueue(int64_t now)
{
    // A watchdog that was restarted has removed the queue this descriptor
    // refers to and created a new one under the same name.
    if (heartbeatReopened && now - heartbeatReopenedAt < comm::HEARTBEAT_REOPEN_INTERVAL_MS)
        return;
    heartbeatReopened = true;
    heartbeatReopenedAt = now;
    mqd_t named = mq_open(queueName, O_WRONLY | O_NONBLOCK);
    if (named == static_cast<mqd_t>(-1))
        return; // no watchdog at the moment; looked up again later
    struct stat held, found;
    const bool same = fstat(watchDogQueue, &held) == 0 && fstat(named, &found) == 0 &&
                      held.st_dev == found.st_dev && held.st_ino == found.st_ino;
    // A queue descriptor is a file descriptor here. dup3 puts the new queue
    // under the number the other audio thread uses in one step (closed on
    // exec, as mq_open made it); a send in flight on the old queue finishes
    // there.
    if (!same && dup3(named, watchDogQueue, O_CLOEXEC) == watchDogQueue)
        log("watchDog queue ok");
    mq_close(named);
}

void CCommunicator::heartbeat(const HeartbeatMessage& msg)
{
    if (watchDog && !sendHeartbeat(msg))
        logRepeated("mq_send() error");
}

// ------------------------------------------------------------ send path

void* CCommunicator::thread_capture(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Capture start");
    std::unique_ptr<unsigned char[]> frame(new unsigned char[comm::PACKET_SIZE]);
    std::unique_ptr<unsigned char[]> block(new unsigned char[comm::BLOCK_BYTES]);
    HeartbeatMessage msg{CAPTURE_THREAD_ID, HEARTBEAT_ALIVE};
    unsigned failures = 0;

    while (!c->stopThreads) {
        // Alive and working: a thread whose reads all fail makes no progress,
        // and its silence lets the watchdog restart the sound system.
        if (failures == 0)
            c->heartbeat(msg);
        try {
            c->captureOwner->CaptureData(block.get(), comm::BLOCK_BYTES);
        } catch (const CException& e) {
            c->logException(e);
            // A device that fails every read at once must not spin a core.
            if (++failures >= comm::FAILURE_BACKOFF_AFTER)
                sleepMicroseconds(comm::FAILURE_BACKOFF_US);
            continue;
        }
        failures = 0;
        c->cancelEcho(block.get(), comm::BLOCK_BYTES);
        c->gsmEncoder->EncodeDataBlock(block.get(), frame.get());
        c->bufferRec.PushDataBack(frame.get(), comm::PACKET_SIZE);
        sem_post(&c->sendWake);
    }

    msg.state = HEARTBEAT_ENDING;
    c->heartbeat(msg);
    c->log("Capture end");
    return nullptr;
}

void CCommunicator::cancelEcho(unsigned char* block, unsigned bytes)
{
    if (echoControl)
        echoControl->Captured(block, bytes, captureOwner->DelayFrames(), MonotonicNs());
}

void CCommunicator::notePlayed(const unsigned char* pcm, unsigned bytes)
{
    if (echoControl)
        echoControl->Played(pcm, bytes / playbackOwner->frameBytes, playbackOwner->DelayFrames(), MonotonicNs());
}

void* CCommunicator::thread_send(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Send start");
    const unsigned size = c->packetSize;
    std::unique_ptr<unsigned char[]> packet(new unsigned char[size]);

    while (!c->stopThreads) {
        if (c->bufferRec.Size() >= size) {
            c->bufferRec.PopDataFront(size, packet.get());
            int n = c->udpClient->SendData(static_cast<int>(size), reinterpret_cast<char*>(packet.get()));
            if (n > 0) {
                Lock lock(c->mutexCounters);
                c->sendBytes += static_cast<uint64_t>(n);
                c->totalSendBytes += static_cast<uint64_t>(n);
            }
            continue; // a backlog drains without waiting
        }
        // Sleep until the capture thread queues a frame or Stop wakes us; the
        // time-out only bounds how late a missed wake-up could be noticed.
        // (It is not one block: frames come at the card's period, 21.25 ms,
        // and a 20 ms bound expired before nearly every frame.)
        timespec deadline = DeadlineAfterMs(CLOCK_MONOTONIC, comm::SEND_WAIT_MS);
        sem_clockwait(&c->sendWake, CLOCK_MONOTONIC, &deadline);
    }
    c->log("Send end");
    return nullptr;
}

// ------------------------------------------------------------ receive path

void CCommunicator::appendFrames(CBuffer& block, int frames)
{
    CPlayout::AppendFrames(block, frames, playFrameBytes.load());
}

void CCommunicator::HandleDatagram(RecvState& st, const unsigned char* data, int n, const sockaddr_in& from)
{
    if (n <= 0)
        return;
    // Only the peer is heard; its port is not compared (it sends from an
    // unbound socket).
    if (from.sin_addr.s_addr != st.peerAddr.s_addr)
        return;
    // Frames follow datagram boundaries: a datagram that is not exactly one
    // frame would shift every later frame, so it is dropped like a stranger's.
    if (static_cast<unsigned>(n) != packetSize)
        return;

    {
        Lock lock(mutexCounters);
        recvBytes += static_cast<uint64_t>(n);
        totalRecvBytes += static_cast<uint64_t>(n);
    }

    if (!gsmDecoder->DecodeDataBlock(st.pcm, data)) {
        logRepeated("--error gsm decode...");
        return;
    }

    const SPlayoutStep step = playout.Push(st.pcm);
    if (step.controlled && logger.load()) {
        char line[128];
        CPlayout::FormatStep(step, line, sizeof line);
        log(line, 0);
    }
    wakePlayback();
}

void CCommunicator::wakePlayback()
{
    Lock lock(mutexPlayWake);
    if (playWaiting)
        pthread_cond_signal(&playWake);
}

template <typename Ready>
void CCommunicator::waitForPlayout(Ready ready)
{
    // The test and the wait are under the lock the receive thread takes to
    // signal, so a block queued in between is never missed.
    timespec deadline = DeadlineAfterMs(CLOCK_MONOTONIC, comm::PLAYBACK_WAIT_MS);
    Lock lock(mutexPlayWake);
    playWaiting = true;
    while (!ready() && !stopThreads) {
        if (pthread_cond_timedwait(&playWake, &mutexPlayWake, &deadline) == ETIMEDOUT)
            break;
    }
    playWaiting = false;
}

void* CCommunicator::thread_recv(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Recv start");
    std::unique_ptr<char[]> buffer(new char[SERVER_RECV_LIMIT + 1]);
    std::unique_ptr<RecvState> st(new RecvState());
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    if (getpeername(c->udpClient->sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        st->peerAddr = peer.sin_addr;
        acceptOnlyFrom(c->udpServer->sock, st->peerAddr);
    }

    while (!c->stopThreads) {
        int n = c->udpServer->RecvData(comm::RECV_TIMEOUT_US, 0, buffer.get());
        if (n <= 0)
            continue;
        c->HandleDatagram(*st, reinterpret_cast<unsigned char*>(buffer.get()), n, c->udpServer->peer);
    }
    c->log("Recv end");
    return nullptr;
}

bool CCommunicator::waitForPrefill()
{
    // Woken by the receive thread, not polling.
    while (!playout.Filled() && !stopThreads)
        waitForPlayout([this] { return playout.Filled(); });
    return !stopThreads;
}

void CCommunicator::playUntilStopped(HeartbeatMessage& msg)
{
    CAlsa* dev = playbackOwner.get();
    const unsigned fb = dev->frameBytes;
    const unsigned chunkBytes = playout.Sizes().chunk;
    const unsigned primeBytes = static_cast<unsigned>(dev->bufferSize) * fb;
    // One whole device buffer to prime it with, never less than one chunk.
    std::unique_ptr<unsigned char[]> play(new unsigned char[primeBytes > chunkBytes ? primeBytes : chunkBytes]());
    unsigned failures = 0;

    // Prime the device with one buffer of silence.
    try {
        dev->PlayData(play.get(), primeBytes);
        notePlayed(play.get(), primeBytes);
    } catch (const CException& e) {
        logException(e);
    }

    // Every time the device has room it gets one chunk: queued audio, or
    // concealment where blocks are missing. PlayData blocks while the device
    // is full, so the device's clock paces the pulls.
    while (!stopThreads) {
        heartbeat(msg);
        const SPlayoutPull pulled = playout.Pull(play.get());
        if (logger.load()) {
            char line[128];
            snprintf(line, sizeof line, "BufferPlay: %u, BufferRec: %u", pulled.level, bufferRec.Size());
            log(line, 0);
        }
        try {
            dev->PlayData(play.get(), chunkBytes);
            notePlayed(play.get(), chunkBytes);
            failures = 0;
        } catch (const CException& e) {
            logException(e);
            if (++failures >= comm::FAILURE_BACKOFF_AFTER)
                sleepMicroseconds(comm::FAILURE_BACKOFF_US);
        }
    }
}

void* CCommunicator::thread_playback(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    c->log("Playback start");
    HeartbeatMessage msg{PLAYBACK_THREAD_ID, HEARTBEAT_ALIVE};
    // No heartbeat while the prefill is awaited.
    if (c->waitForPrefill())
        c->playUntilStopped(msg);
    msg.state = HEARTBEAT_ENDING;
    c->heartbeat(msg);
    c->log("Playback end");
    return nullptr;
}

// ------------------------------------------------------------ supervision

void* CCommunicator::thread_check_recv(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    if (c->stopCheck)
        return nullptr;
    for (;;) {
        CCommunicatorStatus s = c->status.load();
        if (s == STATUS_READY || s == STATUS_ESTABLISHED) {
            bool lost = false;
            unsigned sleepUs = comm::CHECK_PERIOD_US;
            {
                Lock lock(c->mutexCounters);
                if (c->recvBytes != 0) {
                    CCommunicatorStatus expected = STATUS_READY;
                    if (c->status.compare_exchange_strong(expected, STATUS_ESTABLISHED))
                        c->report(STATUS_ESTABLISHED);
                    if (c->status.load() == STATUS_ESTABLISHED && c->playout.Filled()) {
                        lost = c->playout.LinkLost();
                        if (!lost)
                            sleepUs = CPlayout::CheckSleepUs(c->playout.SinceBlock(), c->playout.LostAfter(),
                                                             c->playBytesPerSecond.load());
                    }
                }
            }
            if (lost) {
                c->log("--Connection is probably lost...restarting");
                try {
                    c->restartCommumicator();
                } catch (const CException& e) {
                    c->log(("--Restart communicator failed(" + e.text + ")").c_str());
                }
            }
            sleepMicroseconds(sleepUs);
        } else {
            sleepMicroseconds(comm::CHECK_PERIOD_US);
        }
        if (c->stopCheck)
            break;
    }
    return nullptr;
}
