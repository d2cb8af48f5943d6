#ifndef WATCHDOG_H
#define WATCHDOG_H

// The supervisor of the device communicator, function by function: the
// configuration (conf.cpp), the two supervision slots and the heartbeat rule
// (slots.cpp), the log and the console lines (log.cpp), the command runner
// (commands.cpp), the working directory's files and the lock (files.cpp),
// the process table (processes.cpp), the recovery (recovery.cpp), the
// signals (signals.cpp). The program (TARVOVoIPWatchDog.cpp) holds start-up, main
// loop and shutdown.

#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "deadline.h"
#include "heartbeat.h"

// One supervised communicator thread. lastTime is taken from the monotonic
// clock, so setting the wall clock never makes a healthy thread look hung.
struct SWatchSoft {
    int32_t id;
    struct timespec lastTime;
};

namespace wd {
// Only the owner (the user who runs both programs) may send or read.
const unsigned QUEUE_MODE = 0600;

const long long MAX_HEARTBEAT_AGE_NS = 250000000LL;  // older: hung
const long long RECEIVE_WAIT_NS = 250000000LL;       // one queue wait

// Time bounds of the commands. Past its bound a command's process group
// gets SIGTERM, and SIGKILL once its shell has ended or KILL_DELAY_MS later.
const long START_COMMAND_BOUND_MS = 10000;
const long RESTART_COMMAND_BOUND_MS = 60000;
const long FIXED_COMMAND_BOUND_MS = 10000;  // alsactl, cp
const long KILL_DELAY_MS = 2000;
// After SIGINT a running command may still finish for STOP_GRACE_MS; then
// its group is ended, with SIGKILL at most STOP_KILL_DELAY_MS later.
const long STOP_GRACE_MS = 2000;
const long STOP_KILL_DELAY_MS = 500;
const long REAP_WAIT_MS = 1000;   // for a group sent SIGKILL
const long COMMAND_POLL_MS = 20;  // any signal ends a pause earlier

// A pass of the main loop that comes later than one wait and this much
// more: the watchdog itself was held up (stopped, starved of CPU), and
// the silence it could not watch is not held against the threads.
const long long OWN_DELAY_ALLOWANCE_NS = 100000000LL;
// A communicator it started (at start-up, by a recovery, or once the last
// supervised thread has said goodbye) is to be heard within this; each
// start that is not heard from is followed by another, the bound doubling
// up to START_HEARD_MAX_MS, then every START_HEARD_MAX_MS for as long as
// none is heard.
const long START_HEARD_MS = 5000;
const long START_HEARD_MAX_MS = 60000;

// One watchdog at a time: it holds an flock on this file for its whole
// life (the kernel drops it when the process ends, however it ends). On a
// system without /run the lock is in /var/run, as the init script's files.
const char* const LOCK_FILENAME = "/run/TARVOVoIPWatchDog.lock";
const char* const LOCK_DIRECTORY = "/run";
const char* const LOCK_FALLBACK_FILENAME = "/var/run/TARVOVoIPWatchDog.lock";
// Larger configuration files are refused.
const long CONF_MAX_BYTES = 65536;

const int START_CHECK_TRIES = 10;
const unsigned START_CHECK_PAUSE_US = 50000;
const int RESTART_ATTEMPTS = 3;

const char* const LOG_FILENAME = "TARVOVoIPWatchDog.log";
const char* const RESTART_LOG_FILENAME = "restartALSA.log";

const char* const SHELL = "/bin/sh";
// The communicator's process name, as /proc/<pid>/stat shows it.
const char* const COMMUNICATOR_NAME = "TARVOVoIP";
// The mixer settings go to /etc/asound.state by name, whatever folder the
// system's alsactl keeps its own state in (Debian 12: /var/lib/alsa), so
// that the file backed up and put back is the one stored and restored.
const char* const ALSA_STORE_COMMAND = "alsactl -f /etc/asound.state store";
const char* const BACKUP_COMMAND = "cp -f /etc/asound.state /etc/asound.state.backup";
const char* const RESTORE_BACKUP_COMMAND = "cp -f /etc/asound.state.backup /etc/asound.state";
const char* const ALSA_RESTORE_COMMAND = "/usr/sbin/alsactl -f /etc/asound.state restore";
// The restart command's standard output and error both go through a pipe
// to the watchdog, which searches all of it for the failure word and keeps
// the first RESTART_LOG_MAX_BYTES in a "restartALSA.log" made anew for
// every attempt; the rest is discarded, and the file ends saying how much.
const char* const RESTART_FAILED_WORD = "failed";
const size_t RESTART_LOG_MAX_BYTES = 65536;
// Output is read in pieces of this many bytes, at most
// OUTPUT_BYTES_PER_POLL of them between two looks at the command: endless
// output costs the watchdog a bounded share of the processor.
const size_t RESTART_LOG_PIECE = 4096;
const size_t OUTPUT_BYTES_PER_POLL = 1024 * 1024;

// Announced before every start of the communicator.
const char* const START_ANNOUNCEMENT = "Start TARVOVoIP communicator";
}  // namespace wd

// conf.cpp
extern const char* const CONF_FILENAME;  // "TARVOVoIP.conf"
extern std::map<std::string, std::string> configFile;
extern std::string ALSA_RESTART_COMMAND;
extern std::string COMM_START_COMMAND;
// Set by LoadConf when the file was read whole but a required key is
// absent; empty when the file could not be opened or read (errno tells).
extern std::string missingConfKey;
// Set by LoadConf when it refused the file without reading it whole (not a
// regular file, too large); errno holds the matching error number.
extern std::string confRefusal;

// Reads CONF_FILENAME; 1 when both commands were found, 0 otherwise.
int LoadConf();

// slots.cpp
extern SWatchSoft* watch_ar[2];

// Heartbeat rule on two stamps of one clock: alive while now - last is at
// most 250 ms (same or next second only; anything else counts as hung).
bool HeartbeatAlive(const struct timespec& last, const struct timespec& now);
// True while item's last heartbeat is recent enough.
bool CheckTimeout(SWatchSoft* item);
struct timespec MonotonicNow();

// The watchdog was held up until now: no thread's silence counts from
// before now.
void ExcuseOwnDelay(const struct timespec& now);
// Nanoseconds from earlier to later (one clock).
long long ElapsedNs(const struct timespec& earlier, const struct timespec& later);

// 0 or 1: the slot holding id; -1 when neither does.
int FindItem(int id);
// Applies one queue message to the slots.
void HandleMessage(const HeartbeatMessage& msg, const struct timespec& stamp);
// Deletes both records.
void FreeSlots();

// log.cpp
// Appends "stamp: text" to the log; the stamp is the date when dated is
// set, the time of day otherwise. Silent when the log cannot be opened.
void LogLine(const char* text, bool dated);
// One line on standard output and one log entry.
void Announce(const char* text, bool dated = false);
void Announce(const char* stdoutText, const char* logText, bool dated = false);
// "<stdoutPrefix><error>: <message>" on standard output,
// "<logPrefix><message>" in the log.
void ReportError(const char* stdoutPrefix, const char* logPrefix, int error,
                 const char* message);
// The same with the system's text for error.
void ReportError(const char* stdoutPrefix, const char* logPrefix, int error);
// "--error open(<name>): " and the system's text for error, on both.
void ReportOpenError(const char* name, int error);

// commands.cpp
// A command's output as it is read: every byte is offered to the search for
// a word, the first keepLimit bytes are written to keepFd (when not -1).
class OutputSink {
public:
    OutputSink(int keepFd, size_t keepLimit, const char* word);
    void Take(const char* data, size_t length);
    bool Found() const { return found_; }
    unsigned long long Total() const { return total_; }
    unsigned long long Kept() const { return kept_; }
    // Bytes that were not kept: past the limit, or not written (a full disk).
    unsigned long long Discarded() const { return total_ - kept_; }

private:
    int keepFd_;
    size_t keepLimit_;
    std::string word_;
    std::string tail_;  // the last word length - 1 bytes taken
    bool found_ = false;
    bool writeFailed_ = false;
    unsigned long long total_ = 0;
    unsigned long long kept_ = 0;
};

enum class CommandResult {
    FINISHED,     // the shell ended by itself (its status is not used)
    TIMED_OUT,    // ended with its group past its bound
    STOPPED,      // ended with its group, or not started, after SIGINT
    NOT_STARTED,  // the shell could not be started
};
// Runs a shell command in a process group of its own and waits for it, at
// most boundMs (less once SIGINT has come). outFd and errFd, when not -1,
// become its standard output and error.
CommandResult RunCommand(const std::string& command, long boundMs, int outFd = -1, int errFd = -1);
// The same with standard output and error both read through a pipe into
// sink while the command runs.
CommandResult RunCommandInto(const std::string& command, long boundMs, OutputSink& sink);
// Reads and discards what processes left behind by a command still write
// into its output pipe; a pipe whose writers have all closed it is closed.
void DrainCommandOutput();
// The start command: as RunCommand, but past its bound a communicator
// that runs by then is left running; the rest of the group is ended.
CommandResult RunStartCommand();

// files.cpp
// Takes the lock of the one watchdog: its descriptor (kept open for the
// life of the process), or, once the reason is reported, LOCK_HELD when
// another watchdog holds it and LOCK_FAULT when it cannot be taken at all.
const int LOCK_HELD = -1;
const int LOCK_FAULT = -2;
int TakeWatchdogLock();
// The lock's file: LOCK_FILENAME, or LOCK_FALLBACK_FILENAME without /run.
const char* WatchdogLockFilename();

// Makes name anew as an empty regular file (whatever stood there is
// removed, a link is never followed) and opens it for reading and
// writing; -1 with errno when that fails.
int CreateFresh(const char* name);
// Opens name for reading without blocking; -1 with errno when it cannot be
// opened, and with EINVAL when it is not a regular file.
int OpenRegularForReading(const char* name);
// processes.cpp
struct ProcessInfo {
    pid_t pid = -1;
    std::string comm;  // the name, at most 15 bytes
    char state = 0;    // 'R', 'S', ... 'Z' for a zombie
    pid_t pgrp = -1;
};
// One process's entry of /proc/<pid>/stat; false when it is gone.
bool ReadProcessStat(pid_t pid, ProcessInfo& info);
// Every process /proc shows.
std::vector<ProcessInfo> ListProcesses();
// Neither a zombie nor dying.
bool IsRunning(const ProcessInfo& info);
// Process id of a running TARVOVoIP (of several, the lowest), or -1.
int GetCommunicatorPID();

// recovery.cpp
// Restarts the sound system and starts the communicator again.
void Reset();

// signals.cpp
// Cleared by SIGINT: the supervision ends.
extern volatile sig_atomic_t opakuj;
// The one handler of the 17 listed signals.
void Action(int signal, siginfo_t* info, void* context);
void InstallSignalHandlers();

#endif
