// The communicator and the recovery: the look-up of a running communicator
// through ps, and Reset, which restarts the sound system (its mixer
// settings saved and restored) and starts the communicator again.
#include "watchdog.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Remaining steps of a recovery are left out once a stop has ended one.
bool wasStopped(CommandResult result)
{
    return result == CommandResult::STOPPED;
}

enum class Attempt { CLEAN, FAILED, STOPPED };

// One run of the restart command; its output goes to a fresh
// "restartALSA.log" that is then searched for the failure word.
Attempt attemptRestart()
{
    int log = CreateFresh(wd::RESTART_LOG_FILENAME);
    if (log < 0) {
        // Output that cannot be kept tells nothing: a failed attempt.
        ReportOpenError(wd::RESTART_LOG_FILENAME, errno);
        return Attempt::FAILED;
    }
    CommandResult result = RunCommand(ALSA_RESTART_COMMAND, wd::RESTART_COMMAND_BOUND_MS, log, log);
    close(log);
    if (result == CommandResult::STOPPED)
        return Attempt::STOPPED;
    if (result != CommandResult::FINISHED)
        return Attempt::FAILED;
    int in = OpenRegularForReading(wd::RESTART_LOG_FILENAME);
    if (in < 0) {
        // Removed by the command itself: output without "failed".
        return errno == ENOENT ? Attempt::CLEAN : Attempt::FAILED;
    }
    bool failed = StreamContains(in, wd::RESTART_FAILED_WORD);
    close(in);
    return failed ? Attempt::FAILED : Attempt::CLEAN;
}

}  // namespace

int GetCommunicatorPID()
{
    int pid = -1;
    int out = CreateFresh(wd::PID_FILENAME);
    if (out < 0) {
        ReportOpenError(wd::PID_FILENAME, errno);
        return -1;
    }
    static const std::string psCommand =
        std::string(wd::PS_COMMAND_PREFIX) + wd::COMMUNICATOR_NAME + wd::PS_COMMAND_SUFFIX;
    RunCommand(psCommand, wd::FIXED_COMMAND_BOUND_MS, out);
    close(out);
    int in = OpenRegularForReading(wd::PID_FILENAME);
    if (in >= 0) {
        // The first id listed; more than enough for one line of ps.
        char text[64];
        ssize_t n = read(in, text, sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            if (sscanf(text, " %i", &pid) != 1)
                pid = -1;
        }
        close(in);
    }
    unlink(wd::PID_FILENAME);
    return pid;
}

void Reset()
{
    FreeSlots();
    Announce("Restart ALSA");
    if (wasStopped(RunCommand(wd::ALSA_STORE_COMMAND, wd::FIXED_COMMAND_BOUND_MS)) ||
        wasStopped(RunCommand(wd::BACKUP_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
        return;

    int attempt = 0;
    bool restarted = false;
    while (!restarted && attempt < wd::RESTART_ATTEMPTS) {
        ++attempt;
        Attempt outcome = attemptRestart();
        if (outcome == Attempt::STOPPED)
            return;
        restarted = outcome == Attempt::CLEAN;
    }

    if (!restarted) {
        if (wasStopped(RunCommand(wd::RESTORE_BACKUP_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
            return;
        Announce("Error: ALSA restart failed");
    } else if (attempt > 1) {
        if (wasStopped(RunCommand(wd::RESTORE_BACKUP_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
            return;
        Announce("Warning: a few of incorrect ALSA restart");
        if (wasStopped(RunCommand(wd::ALSA_RESTORE_COMMAND, wd::FIXED_COMMAND_BOUND_MS)))
            return;
    }

    Announce(wd::START_ANNOUNCEMENT);
    RunStartCommand();
}
