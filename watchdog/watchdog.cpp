#include "watchdog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "siglist.h"

extern char** environ;

const char* const CONF_FILENAME = "TARVOVoIP.conf";
std::map<std::string, std::string> configFile;
std::string ALSA_RESTART_COMMAND;
std::string COMM_START_COMMAND;
std::string missingConfKey;

const char* const queueName = "/CommWatchDogQueue";
SWatchSoft* watch_ar[2] = {nullptr, nullptr};
volatile sig_atomic_t opakuj = 1;

namespace {

const int CONF_LINE_BUFFER = 251;
const int CONF_LINE_LIMIT = 250;  // fgets limit: 249 characters and the zero
const char* const KEY_ALSA_RESTART = "ALSA_RESTART_COMMAND";
const char* const KEY_COMM_START = "COMM_START_COMMAND";
const int STAMP_BUFFER = 64;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the configuration file; adds its pair unless the key is known.
void parseConfLine(const char* line)
{
    size_t length = strlen(line);
    size_t blank = 0;
    while (blank < length && !isBlank(line[blank]))
        ++blank;
    if (blank == length)
        return;
    const char* open = strchr(line + blank, '"');
    if (!open)
        return;
    const char* close = strrchr(line, '"');
    const char* valueEnd = (close == open) ? line + length : close;
    configFile.emplace(std::string(line, blank), std::string(open + 1, valueEnd));
}

// Whole content of a file; false when it cannot be opened.
bool readWholeFile(const char* name, std::string& text)
{
    FILE* f = fopen(name, "r");
    if (!f)
        return false;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    return true;
}

}  // namespace

int LoadConf()
{
    FILE* f = fopen(CONF_FILENAME, "r");
    if (!f) {
        missingConfKey.clear();
        return 0;
    }
    configFile.clear();
    char line[CONF_LINE_BUFFER];
    for (;;) {
        memset(line, 0, sizeof line);
        if (!fgets(line, CONF_LINE_LIMIT, f))
            break;
        parseConfLine(line);
    }
    fclose(f);
    for (const char* key : {KEY_ALSA_RESTART, KEY_COMM_START}) {
        if (configFile.find(key) == configFile.end()) {
            missingConfKey = key;
            return 0;
        }
    }
    missingConfKey.clear();
    ALSA_RESTART_COMMAND = configFile[KEY_ALSA_RESTART];
    COMM_START_COMMAND = configFile[KEY_COMM_START];
    return 1;
}

bool HeartbeatAlive(const struct timespec& last, const struct timespec& now)
{
    long long ageNs;
    if (now.tv_sec == last.tv_sec)
        ageNs = (long long)now.tv_nsec - last.tv_nsec;
    else if ((long long)now.tv_sec == (long long)last.tv_sec + 1)
        ageNs = (long long)now.tv_nsec + wd::NS_PER_SECOND - last.tv_nsec;
    else
        return false;
    return ageNs <= wd::MAX_HEARTBEAT_AGE_NS;
}

struct timespec MonotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool CheckTimeout(SWatchSoft* item)
{
    return HeartbeatAlive(item->lastTime, MonotonicNow());
}

int FindItem(int id)
{
    for (int slot = 0; slot < 2; ++slot)
        if (watch_ar[slot] && watch_ar[slot]->id == id)
            return slot;
    return -1;
}

void HandleMessage(const HeartbeatMessage& msg, const struct timespec& stamp)
{
    int slot = FindItem(msg.threadId);
    if (msg.state == wd::STATE_ALIVE) {
        if (slot >= 0) {
            watch_ar[slot]->lastTime = stamp;
            return;
        }
        for (SWatchSoft*& free : watch_ar) {
            if (!free) {
                free = new SWatchSoft{msg.threadId, stamp};
                return;
            }
        }
        // Both slots held by other threads: the message is dropped.
    } else if (msg.state == wd::STATE_ENDING && slot >= 0) {
        delete watch_ar[slot];
        watch_ar[slot] = nullptr;
    }
}

void FreeSlots()
{
    for (SWatchSoft*& item : watch_ar) {
        delete item;
        item = nullptr;
    }
}

void LogLine(const char* text, bool dated)
{
    FILE* f = fopen(wd::LOG_FILENAME, "a");
    if (!f)
        return;
    char stamp[STAMP_BUFFER];
    memset(stamp, 0, sizeof stamp);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp - 1, dated ? "%d.%m.%Y" : "%H:%M:%S", &local);
    fprintf(f, "%s: %s\n", stamp, text);
    fclose(f);
}

void Announce(const char* stdoutText, const char* logText, bool dated)
{
    printf("%s\n", stdoutText);
    // Lines reach a redirected output (a file on the device) at once.
    fflush(stdout);
    LogLine(logText, dated);
}

void Announce(const char* text, bool dated)
{
    Announce(text, text, dated);
}

void ReportError(const char* stdoutPrefix, const char* logPrefix, int error,
                 const char* message)
{
    std::string out = std::string(stdoutPrefix) + std::to_string(error) + ": " + message;
    std::string log = std::string(logPrefix) + message;
    Announce(out.c_str(), log.c_str());
}

void ReportError(const char* stdoutPrefix, const char* logPrefix, int error)
{
    ReportError(stdoutPrefix, logPrefix, error, strerror(error));
}

void RunCommand(const std::string& command)
{
    // The shell is started directly rather than through system(), which
    // ignores SIGINT while the command runs: a stop asked for during a
    // command would be lost instead of ending the program after it.
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child;
    if (posix_spawn(&child, wd::SHELL, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return;
    int status;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
}

int GetCommunicatorPID()
{
    int pid = -1;
    RunCommand(wd::PS_COMMAND);
    FILE* f = fopen(wd::PID_FILENAME, "r");
    if (!f)
        return -1;
    if (fscanf(f, " %i", &pid) != 1)
        pid = -1;
    fclose(f);
    unlink(wd::PID_FILENAME);
    return pid;
}

void Reset()
{
    FreeSlots();
    Announce("Restart ALSA");
    RunCommand(wd::ALSA_STORE_COMMAND);
    RunCommand(wd::BACKUP_COMMAND);

    const std::string restartLine = ALSA_RESTART_COMMAND + wd::RESTART_REDIRECT;
    int attempt = 0;
    bool restarted = false;
    while (!restarted && attempt < wd::RESTART_ATTEMPTS) {
        ++attempt;
        RunCommand(restartLine);
        std::string output;
        // A log that cannot be read holds no "failed".
        readWholeFile(wd::RESTART_LOG_FILENAME, output);
        restarted = output.find(wd::RESTART_FAILED_WORD) == std::string::npos;
    }

    if (!restarted) {
        RunCommand(wd::RESTORE_BACKUP_COMMAND);
        Announce("Error: ALSA restart failed");
    } else if (attempt > 1) {
        RunCommand(wd::RESTORE_BACKUP_COMMAND);
        Announce("Warning: a few of incorrect ALSA restart");
        RunCommand(wd::ALSA_RESTORE_COMMAND);
    }

    Announce("Start TARVOVoIP communicator");
    RunCommand(COMM_START_COMMAND);
}

void Action(int signal, siginfo_t* info, void* context)
{
    // A fault of the program's own would repeat as soon as we returned.
    if (isSelfFault(signal, info))
        dieOfFault(signal);
    if (signal == SIGINT)
        opakuj = 0;
}

void InstallSignalHandlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = Action;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    setSignal(action, SIGNAL_LIST, SIGNAL_COUNT);
}
