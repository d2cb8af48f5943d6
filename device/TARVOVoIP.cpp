// Headless communicator of the device: one call to the peer given on the
// command line, until SIGINT. SIGUSR1 writes a status dump.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "CBaseLogger.h"
#include "TARVOVoIP.h"
#include "ccommunicator.h"
#include "console.h"
#include "ipv4addr.h"
#include "siglist.h"

namespace {
const unsigned short COMM_PORT = 10001;
const char* const LOG_FILE_NAME = "TARVOVoIP.log";
const char* const INFO_FILE_NAME = "TARVOVoIP.info";
const char* const INFO_TEMP_NAME = "TARVOVoIP.info.tmp";
const char* const NO_WATCHDOG_ARG = "7391";
const char* const DEVICE_NAME = "default";
const char* const USAGE_PREFIX = "Usage: TARVOVoIP ";
// Exit statuses besides 0 (stopped by SIGINT) and 1 (cannot run).
const int EXIT_DEVICES_FAILING = 4;
// Under the watchdog, devices that keep failing this long end the program
// (EXIT_DEVICES_FAILING), so that the watchdog's next start, after its
// sound-system reset, can bind the port. Past the watchdog's first recovery
// (5 s) with room to spare. The environment variable below shortens it for
// tests.
const int64_t DEVICES_FAILING_EXIT_MS = 25000;
const char* const DEVICES_FAILING_EXIT_ENV = "TARVOVOIP_DEVICES_FAILING_EXIT_MS";
// The main thread looks at the engine this often while it waits for SIGINT.
const long MAIN_WAIT_MS = 200;
// The name of the dump thread, as /proc/PID/task/*/comm, top -H and gdb show
// it: at most 15 characters.
constexpr char DUMP_THREAD_NAME[] = "voip-dump";
static_assert(sizeof DUMP_THREAD_NAME <= 16, "a thread's name has at most 15 characters");

// The dump is written by an ordinary thread: file streams and allocation are
// not async-signal-safe, so the handler only posts this semaphore.
sem_t dumpRequest;
std::atomic<bool> dumpReady{false};   // SIGUSR1 is honoured only while running
std::atomic<bool> dumpQuit{false};
volatile sig_atomic_t stopRequested = 0;
// The log, for the dump thread's own failures; set while it runs.
CAbsLogger* dumpLogger = nullptr;
// The reason of the last dump that failed, logged once until one succeeds.
std::string dumpFailure;
} // namespace

CCommunicator* COMM = nullptr;

void printInfo(SAlsaInfo info, std::ostream& out)
{
    out << "Open device: " << info.deviceName << "\n";
    out << "Open mode: " << info.streamName << "\n";
    out << "Sample format: " << info.sampleFormat << "\n";
    out << "Channels: " << info.channels << "\n";
    out << "Rate: " << info.rate << "\n";
    out << "Frame bytes: " << info.frameBytes << "\n";
    out << "Period frames: " << info.periodFrames << "\n";
    out << "Period bytes: " << info.periodBytes << "\n";
    out << "Period time [us]: " << info.periodTimeUs << "\n";
    out << "Buffer frames: " << info.bufferFrames << "\n";
    out << "Buffer bytes:" << info.bufferBytes << "\n";
    out << "Buffer time [us]: " << info.bufferTimeUs << "\n";
    out << "Threshold frames: " << info.thresholdFrames << "\n";
}

static std::string formatDump(CCommunicator* comm)
{
    SAlsaInfo playback = comm->GetAlsaInfo(comm->alsaPlayback);
    SAlsaInfo capture = comm->GetAlsaInfo(comm->alsaCapture);
    std::ostringstream out;
    const char* ip = comm->GetIpAddr();
    out << "**************IP/PORT***************\n";
    out << "IP addr: " << (ip ? ip : "") << "\n";
    out << "Port: " << comm->port << "\n";
    out << "**************PLAYBACK**************\n";
    printInfo(playback, out);
    out << "**************CAPTURE***************\n";
    printInfo(capture, out);
    out << "**************SENT/RECEIVED***************\n";
    out << "Sent bytes: " << comm->GetTotalSendBytes() << "\n";
    out << "Recv bytes: " << comm->GetTotalRecvBytes() << "\n";
    // Only a profile other than the standard one, echo control and the
    // secure mode add lines.
    const SProfile& profile = comm->GetProfile();
    if (&profile != &PROFILE_STANDARD)
        out << "Profile: " << profile.name << "\n";
    if (comm->GetEchoCancel())
        out << "Echo control: on\n";
    if (comm->GetSecure())
        out << "Secure mode: on\n";
    if (comm->IsRetrying())
        out << "Restart: retrying\n";
    return out.str();
}

static bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The dump is written whole to a file created anew beside it and then
// renamed over the old one: the old dump stays until a complete new one
// replaces it, and whatever stands under the name (a link, a FIFO) is
// replaced, never written through or waited for. A failed write leaves
// the old dump and no temporary file; its reason is returned (empty on
// success).
static std::string writeDump(CCommunicator* comm)
{
    const std::string text = formatDump(comm);
    const auto failed = [](const char* step, const char* name) {
        return std::string(step) + " " + name + ": " + strerror(errno);
    };
    if (unlink(INFO_TEMP_NAME) != 0 && errno != ENOENT)
        return failed("unlink", INFO_TEMP_NAME);
    int fd = open(INFO_TEMP_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed("open", INFO_TEMP_NAME);
    std::string why;
    if (!writeAll(fd, text))
        why = failed("write", INFO_TEMP_NAME);
    if (fsync(fd) != 0 && why.empty())
        why = failed("fsync", INFO_TEMP_NAME);
    if (close(fd) != 0 && why.empty())
        why = failed("close", INFO_TEMP_NAME);
    if (why.empty() && rename(INFO_TEMP_NAME, INFO_FILE_NAME) != 0)
        why = failed("rename to", INFO_FILE_NAME);
    if (!why.empty())
        unlink(INFO_TEMP_NAME);
    return why;
}

// A dump that cannot be written says why in the log, once for as long as
// the same reason stands.
static void noteDump(const std::string& why)
{
    if (!why.empty() && why != dumpFailure && dumpLogger)
        dumpLogger->LogLine(("--" + std::string(INFO_FILE_NAME) + " not written (" + why + ")").c_str(), 1);
    dumpFailure = why;
}

static void* thread_dump(void*)
{
    for (;;) {
        if (sem_wait(&dumpRequest) != 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (dumpQuit)
            break;
        if (COMM)
            noteDump(writeDump(COMM));
    }
    return nullptr;
}

void Action(int signal, siginfo_t* info, void*)
{
    if (isSelfFault(signal, info)) {
        // Returning would repeat the fault forever.
        dieOfFault(signal);
        return;
    }
    if (signal == SIGUSR1) {
        if (dumpReady)
            sem_post(&dumpRequest);
    } else if (signal == SIGINT) {
        stopRequested = 1;
    }
}

void InstallSignalHandlers()
{
    installSignalList(Action);
}

bool StopRequested()
{
    return stopRequested != 0;
}

// One line of an exception that ends the program, on the console.
static void printException(const CException& e)
{
    ConsoleLine((std::to_string(e.code) + ": " + e.text).c_str());
}

int CommunicatorMain(int argc, char** argv)
{
    OpenStandardDescriptors();
    InstallSignalHandlers();

    // Options stand before the address: [--echo-cancel] [--profile low|standard] [--key FILE].
    const SProfile* profile = &PROFILE_STANDARD;
    bool echoCancel = false;
    const char* keyFile = nullptr;
    int arg = 1;
    if (!ParseCallOptions(argc, argv, 1, profile, echoCancel, arg, &keyFile)) {
        ConsoleLine(
            (std::string(USAGE_PREFIX) + CALL_OPTIONS_USAGE + " <peer address> [" + NO_WATCHDOG_ARG + "]").c_str());
        return 1;
    }
    if (arg >= argc) {
        ConsoleLine("Je nutne zadat IP adresu!!");
        return 1;
    }
    // After the address only the word that switches the heartbeat off (or
    // another plain word) may stand: an option there would be lost without
    // a word, a second address would never be called.
    for (int i = arg + 1; i < argc; ++i) {
        SIpv4Address other;
        if (argv[i][0] == '-' || ParseIpv4(argv[i], other) == Ipv4Error::NONE) {
            ConsoleLine((std::string(USAGE_PREFIX) + CALL_OPTIONS_USAGE + " <peer address> [" + NO_WATCHDOG_ARG +
                         "]")
                            .c_str());
            return 1;
        }
    }

    // The engine gets the canonical form of the address, never the text
    // itself: the resolver would read "010" as octal and "1.2.3" as 1.2.0.3.
    SIpv4Address peer;
    const Ipv4Error addressError = ParsePeerIpv4(argv[arg], peer);
    if (addressError != Ipv4Error::NONE) {
        ConsoleLine((std::string("Neplatna IP adresa \"") + argv[arg] + "\": " + Ipv4ErrorText(addressError) +
                     " (ocekavany tvar je napr. 192.168.1.10)")
                        .c_str());
        return 1;
    }
    char address[16];
    std::memset(address, 0, sizeof address);
    strncpy(address, peer.Text().c_str(), 15);
    const bool heartbeat = arg + 1 >= argc || strcmp(argv[arg + 1], NO_WATCHDOG_ARG) != 0;

    // A secure call's key, read before anything else happens: a key file
    // that others may read, or that holds no key, ends the program here.
    SSecureKey key;
    if (keyFile) {
        std::string why;
        if (!LoadSecureKey(keyFile, key, why)) {
            ConsoleLine(("Klic nelze pouzit: " + why).c_str());
            return 1;
        }
    }

    sem_init(&dumpRequest, 0, 0);
    // Every thread the engine starts inherits SIGINT blocked, so SIGINT can
    // only be taken by this thread's sigtimedwait below; taken by a worker, it
    // would set the flag without waking the wait. A SIGINT that comes before
    // the wait stays pending and ends it at once.
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
    int status = 0;
    int64_t failingExitMs = DEVICES_FAILING_EXIT_MS;
    if (const char* e = getenv(DEVICES_FAILING_EXIT_ENV))
        failingExitMs = atoll(e) > 0 ? atoll(e) : DEVICES_FAILING_EXIT_MS;
    // Declared before the engine, so that it outlives it: the engine logs
    // until its destructor has stopped the call.
    std::unique_ptr<CBaseLogger> logger;
    try {
        CCommunicator comm;
        if (keyFile)
            comm.SetSecureKey(&key);
        logger.reset(new CBaseLogger(LOG_FILE_NAME, false));
        try {
            comm.Start(address, COMM_PORT, logger.get(), DEVICE_NAME, DEVICE_NAME, heartbeat, *profile, echoCancel);
        } catch (const CException& e) {
            printException(e);
            comm.Stop();
            return 1;
        }
        COMM = &comm;
        dumpLogger = logger.get();

        pthread_t dumper;
        bool dumperRunning = CreateThread(&dumper, thread_dump, nullptr) == 0;
        if (dumperRunning)
            pthread_setname_np(dumper, DUMP_THREAD_NAME);
        dumpReady = true;

        // The other listed signals go to the engine's threads; this one
        // takes SIGINT and looks at the engine between the waits.
        sigset_t others;
        sigemptyset(&others);
        setMask(others, SIGNAL_LIST, SIGNAL_COUNT);
        pthread_sigmask(SIG_BLOCK, &others, nullptr);
        const timespec wait{0, MAIN_WAIT_MS * 1000000L};
        while (!stopRequested) {
            if (sigtimedwait(&sigint, nullptr, &wait) == SIGINT)
                break;
            // Under the watchdog a call whose devices keep failing is given
            // up, so that the watchdog starts one that can work.
            const int64_t failing = comm.DevicesFailingMs();
            if (heartbeat && failing >= failingExitMs) {
                logger->LogLine(("--The sound devices have kept failing for " + std::to_string(failing / 1000) +
                                 " s: TARVOVoIP ends (exit status 4) for the watchdog to start it anew")
                                    .c_str(),
                                1);
                status = EXIT_DEVICES_FAILING;
                break;
            }
        }

        dumpReady = false;
        if (dumperRunning) {
            dumpQuit = true;
            sem_post(&dumpRequest);
            pthread_join(dumper, nullptr);
        }
        dumpLogger = nullptr;
        comm.Stop();
        COMM = nullptr;
    } catch (const CException& e) {
        // The engine could not be constructed (no supervision thread).
        printException(e);
        status = 1;
    }
    logger.reset();
    sem_destroy(&dumpRequest);
    return status;
}
