#ifndef SIGLIST_H
#define SIGLIST_H

#include <signal.h>

// The 17 signals both device programs handle with one handler, in order.
extern int SIGNAL_LIST[17];
const int SIGNAL_COUNT = 17;

// Installs action for each listed signal; individual results are ignored.
void setSignal(struct sigaction& action, int* signals, int count);
// The signal set-up of both device programs: handler for every signal of
// SIGNAL_LIST, with SA_RESTART and SA_SIGINFO and nothing blocked while it runs.
void installSignalList(void (*handler)(int, siginfo_t*, void*));
// Adds each listed signal except SIGINT to set.
void setMask(sigset_t& set, int* signals, int count);

// True when the signal described by info was raised by the process's own
// execution (a fault), not sent by another process with kill() or similar.
bool isSelfFault(int signal, const siginfo_t* info);
// Restores the default action and re-raises: the fault ends the process
// with a core instead of repeating forever. Async-signal-safe.
void dieOfFault(int signal);

#endif
