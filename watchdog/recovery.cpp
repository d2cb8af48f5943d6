// The recovery: Reset restarts the sound system (its mixer settings saved
// and restored) and starts the communicator again.
#include "watchdog.h"

#include <errno.h>
#include <unistd.h>

namespace {

// Remaining steps of a recovery are left out once a stop has ended one.
bool wasStopped(CommandResult result)
{
    return result == CommandResult::STOPPED;
}

enum class Attempt { CLEAN, FAILED, STOPPED };

// The end of a "restartALSA.log" that could not keep all the output.
void noteDiscarded(int log, const OutputSink& sink)
{
    if (sink.Discarded() == 0)
        return;
    const std::string note = "\n(restartALSA.log keeps the first " + std::to_string(wd::RESTART_LOG_MAX_BYTES) +
                             " bytes of the output; " + std::to_string(sink.Discarded()) +
                             " bytes more were discarded)\n";
    ssize_t written = write(log, note.data(), note.size());
    (void)written;
}

// One run of the restart command. Its output is searched for the failure
// word as it comes; its first part is kept in a fresh "restartALSA.log".
Attempt attemptRestart()
{
    int log = CreateFresh(wd::RESTART_LOG_FILENAME);
    if (log < 0) {
        // The output is judged all the same; only the copy is missing.
        ReportOpenError(wd::RESTART_LOG_FILENAME, errno);
    }
    OutputSink sink(log, wd::RESTART_LOG_MAX_BYTES, wd::RESTART_FAILED_WORD);
    CommandResult result = RunCommandInto(ALSA_RESTART_COMMAND, wd::RESTART_COMMAND_BOUND_MS, sink);
    if (log >= 0) {
        noteDiscarded(log, sink);
        close(log);
    }
    if (result == CommandResult::STOPPED)
        return Attempt::STOPPED;
    if (result != CommandResult::FINISHED)
        return Attempt::FAILED;
    return sink.Found() ? Attempt::FAILED : Attempt::CLEAN;
}

}  // namespace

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
