// The engine's lifecycle, on the caller's thread (and on the supervision
// thread for a restart): construction and destruction, Start, Stop and the
// restart under mutexStartStop, the worker threads' creation and joining,
// and what a call creates and deletes. The logging helpers here serve every
// thread.
#include "ccommunicator.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "calsa.h"
#include "cechocontrol.h"
#include "cgsm.h"
#include "deadline.h"
#include "sockobj.h"

namespace {

const char* const THREAD_ERROR = "Could not create thread";

// Makes the wake descriptor readable (it stays so until drained).
void Wake(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Drain(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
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
    if (wakeFd >= 0)
        close(wakeFd);
}

void CCommunicator::checkLocks() const
{
    const struct {
        const char* name;
        int error;
    } primitives[] = {
        {"mutexCounters", mutexCounters.InitError()},
        {"mutexStartStop", mutexStartStop.InitError()},
        {"alsaInfoMutex", alsaInfoMutex.InitError()},
        {"heartbeatMutex", heartbeatMutex.InitError()},
        {"playWakeMutex", playWakeMutex.InitError()},
        {"playWake", playWake.InitError()},
        {"sendWake", sendWake.InitError()},
        {"bufferRec", bufferRec.InitError()},
        {"bufferPlay", bufferPlay.InitError()},
        {"repeats", repeats.InitError()},
    };
    for (const auto& p : primitives) {
        if (p.error != 0)
            throw CException(ERROR_CHECK_THREAD, std::string("Could not initialise ") + p.name + " (" +
                                                     strerror(p.error) + ")");
    }
}

void CCommunicator::initClass()
{
    totalRecvBytes = 0;
    totalSendBytes = 0;
    stopCheck = false;
    checkLocks();
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        throw CException(ERROR_CHECK_THREAD, std::string("Could not create the wake descriptor (") +
                                                 strerror(errno) + ")");
    initComm();
    if (CreateThread(&threadCheckRecv, thread_check_recv, this) != 0)
        throw CException(ERROR_CHECK_THREAD, THREAD_ERROR);
    pthread_setname_np(threadCheckRecv, "comm-check");
}

// The one place that sets up the state of a call: run by the constructor
// and by every Start. The owners of the call's objects are empty here
// already (Stop deleted what a call created). A restart keeps the address,
// the port, the logger and the runs of failing devices.
void CCommunicator::initComm(bool restart)
{
    if (!restart) {
        std::memset(ipAddr, 0, sizeof ipAddr);
        status = STATUS_STOPPED;
        logger = nullptr;
        port = 0;
        captureFailingSince = 0;
        playbackFailingSince = 0;
        restartFailingSince = 0;
    }
    if (wakeFd >= 0)
        Drain(wakeFd);
    alsaPlayback = nullptr;
    alsaCapture = nullptr;
    {
        // The owner may read the counters while a restart resets them.
        CLock lock(mutexCounters);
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
        CLock lock(heartbeatMutex);
        heartbeatReopened = false;
    }
    queueAttr = HeartbeatQueueAttributes();
    playWaiting = false;
    sendWake.Drain();
    secureForged = 0;
    secureReplayed = 0;
    secureEarly = 0;
    secureOrder = CReorder::SCounts();
}

// ------------------------------------------------------------ logging

void CCommunicator::log(const char* text, int level)
{
    CAbsLogger* l = logger.load();
    if (l)
        l->LogLine(text, level);
}

CAbsLogger* CCommunicator::loggerFor(int level) const
{
    CAbsLogger* l = logger.load();
    return l && l->WantsLevel(level) ? l : nullptr;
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
    CLock lock(mutexStartStop);
    startLocked(address, p, l, playbackDevice, captureDevice, wd, prof, echo);
    // What a restart starts again.
    startPlayback = playbackDevice ? playbackDevice : "";
    startCapture = captureDevice ? captureDevice : "";
    startWatchDog = wd;
}

void CCommunicator::openDevices(const char* playbackDevice, const char* captureDevice, const SProfile& prof)
{
    captureOwner.reset(new CAlsa());
    playbackOwner.reset(new CAlsa());
    alsaCapture = captureOwner.get();
    alsaPlayback = playbackOwner.get();
    for (CAlsa* dev : {captureOwner.get(), playbackOwner.get()}) {
        dev->SetRequestedGeometry(prof.periodFrames, prof.bufferPeriods);
        dev->SetWakeFd(wakeFd);
    }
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
                                const SProfile& prof, bool echo, bool restart)
{
    if (status != STATUS_STOPPED && !(restart && status == STATUS_INIT)) {
        // The line goes to the running call's logger; nothing else changes.
        fail(ERROR_ALREADY_RUNNING, "already running", "already running");
    }

    initComm(restart);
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
    if (echo)
        startEchoControl();
    if (secureKey) {
        if (!CSecureLink::Available())
            fail(ERROR_SECURE_MODE, "could not initialise libsodium", "could not initialise libsodium");
        // A new link, so new values and keys: nothing of an earlier call opens.
        secure.reset(new CSecureLink(*secureKey));
        log("secure mode: every datagram sealed, this call's keys agreed with the peer");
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

    // An owner's Stop waits: the restart ends here rather than start a call
    // that Stop would end at once.
    if (restart && stopsWaiting.load() != 0)
        throw CException(0, "stopped");
    startWorkers();

    if (!restart) {
        if (address)
            strncpy(ipAddr, address, comm::IPADDR_MAX);
        ipAddr[comm::IPADDR_MAX] = '\0';
    }
    // The reports are there before anyone can see READY.
    publishAlsaInfo(captureOwner.get(), captureReport, playbackOwner.get(), playbackReport);
    if (!restart)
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
        w.created = CreateThread(&w.handle, w.body, this) == 0;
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
    // Counted before the lock is taken, so that a restart under way gives
    // up at its next step instead of starting the call again first.
    ++stopsWaiting;
    CLock lock(mutexStartStop);
    --stopsWaiting;
    retrying = false;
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
    secure.reset();
}

void CCommunicator::stopLocked(bool playOut)
{
    if (status == STATUS_STOPPED)
        return;

    stopThreads = true;
    status = STATUS_CLOSING;
    // A promotion to ESTABLISHED under way (it reports under mutexCounters)
    // is over once the lock has been held here; none can follow.
    { CLock barrier(mutexCounters); }
    report(STATUS_CLOSING);
    // Whoever reacts to CLOSING finds the reports gone; until then they are
    // whole, the devices are still open.
    clearAlsaInfo();
    sendWake.Post();
    wakePlayback();
    Wake(wakeFd);

    joinWorkers();
    if (playOut)
        playOutLocked();
    // Counts of error lines left out that no later line has carried.
    flushRepeated();
    if (echoControl)
        log(echoControl->Summary().c_str());
    if (secure)
        log(secureSummary().c_str());

    if (watchDog && watchDogQueue > 0)
        mq_close(watchDogQueue);
    watchDogQueue = 0;

    deleteCallObjects();

    status = STATUS_STOPPED;
    log("Stop ok");
    report(STATUS_STOPPED);
}

void CCommunicator::SetSecureKey(const SSecureKey* key)
{
    CLock lock(mutexStartStop);
    if (status != STATUS_STOPPED)
        fail(ERROR_ALREADY_RUNNING, "already running", "already running");
    if (key)
        secureKey.reset(new SSecureKey(*key));
    else
        secureKey.reset();
    secureOn = key != nullptr;
}

std::string CCommunicator::secureSummary() const
{
    return "secure mode: " + std::to_string(secureForged.load()) + " datagram(s) failed authentication, " +
           std::to_string(secureReplayed.load()) + " replayed, " + std::to_string(secureEarly.load()) +
           " before the keys were agreed; frames reordered " + std::to_string(secureOrder.reordered) + ", late " +
           std::to_string(secureOrder.late) + ", lost " + std::to_string(secureOrder.lost);
}

void CCommunicator::abandonLocked()
{
    stopThreads = true;
    sendWake.Post();
    wakePlayback();
    Wake(wakeFd);
    joinWorkers();
    if (watchDog && watchDogQueue > 0)
        mq_close(watchDogQueue);
    watchDogQueue = 0;
    watchDog = false;
    deleteCallObjects();
    status = STATUS_INIT;
}

bool CCommunicator::restartLocked(CException* failure)
{
    // Start clears nothing of the address, port or logger on a restart; the
    // copies only keep the arguments apart from the members Start sets.
    char address[sizeof ipAddr];
    std::memcpy(address, ipAddr, sizeof address);
    const std::string playback = startPlayback;
    const std::string capture = startCapture;
    try {
        startLocked(address, port, logger.load(), playback.c_str(), capture.c_str(), startWatchDog, *profile.load(),
                    echoCancel.load(), true);
    } catch (const CException& e) {
        abandonLocked();
        if (stopsWaiting.load() != 0) {
            retrying = false;
            return false;
        }
        logRepeated(("--Restart communicator failed(" + e.text + ")").c_str());
        const int64_t now = MonotonicMs();
        if (e.code == ERROR_PCM_DEVICE) {
            uint32_t none = 0;
            restartFailingSince.compare_exchange_strong(none, FailingStamp());
        }
        const size_t steps = sizeof comm::RETRY_DELAYS_MS / sizeof comm::RETRY_DELAYS_MS[0];
        retryAt = now + (retryAttempt < steps ? comm::RETRY_DELAYS_MS[retryAttempt] : comm::RETRY_STEADY_MS);
        ++retryAttempt;
        retrying = true;
        if (failure)
            *failure = e;
        return false;
    }
    retrying = false;
    retryAttempt = 0;
    restartFailingSince = 0;
    return true;
}

void CCommunicator::restartCommumicator()
{
    // Stop and Start run under one hold of the start/stop lock, so a caller's
    // Stop cannot land between them and be undone by the restart's Start.
    CLock lock(mutexStartStop);
    if (status != STATUS_ESTABLISHED)
        return;
    stopLocked();
    if (stopsWaiting.load() != 0)
        return;
    CException failure(0, "");
    if (!restartLocked(&failure) && retrying)
        throw failure;
}

void CCommunicator::restartAfterLoss()
{
    // Every line and status of the restart comes under the start/stop lock,
    // so none can follow an owner's Stop.
    CLock lock(mutexStartStop);
    if (status != STATUS_ESTABLISHED || stopsWaiting.load() != 0)
        return;
    log("--Connection is probably lost...restarting");
    stopLocked(true);
    if (stopsWaiting.load() == 0)
        restartLocked();
}

void CCommunicator::retryRestart()
{
    CLock lock(mutexStartStop);
    if (!retrying || status != STATUS_INIT || stopsWaiting.load() != 0 || MonotonicMs() < retryAt)
        return;
    restartLocked();
}

uint32_t CCommunicator::FailingStamp()
{
    const uint32_t t = static_cast<uint32_t>(MonotonicMs());
    return t != 0 ? t : 1;
}

void CCommunicator::noteTransfer(std::atomic<uint32_t>& failingSince, bool ok)
{
    if (ok) {
        if (failingSince.load() != 0)
            failingSince = 0;
    } else if (failingSince.load() == 0) {
        failingSince = FailingStamp();
    }
}

int64_t CCommunicator::DevicesFailingMs() const
{
    // The stamps are read before the clock, so none is later than now.
    const uint32_t stamps[] = {captureFailingSince.load(), playbackFailingSince.load(), restartFailingSince.load()};
    const uint32_t now = FailingStamp();
    uint32_t longest = 0;
    for (const uint32_t t : stamps)
        if (t != 0)
            longest = std::max(longest, static_cast<uint32_t>(now - t));
    return longest;
}
