/*
 * Installs one handler for a fixed list of signals, and lets that handler tell a fault of the
 * process itself from a sent signal and then end the process by it.
 */
#include "siglist.h"

#include <string.h>

int SIGNAL_LIST[17] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGFPE,
                       SIGSEGV, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                       SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};

void setSignal(struct sigaction& action, int* signals, int count)
{
    for (int i = 0; i < count; ++i)
        sigaction(signals[i], &action, nullptr);
}

void installSignalList(void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    // SA_SIGINFO makes the kernel pass the siginfo_t whose si_code isSelfFault reads.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    setSignal(action, SIGNAL_LIST, SIGNAL_COUNT);
}

void setMask(sigset_t& set, int* signals, int count)
{
    // The caller initialises set; with SIGINT left out, a sigsuspend on this mask can still be
    // ended by it.
    for (int i = 0; i < count; ++i)
        if (signals[i] != SIGINT)
            sigaddset(&set, signals[i]);
}

bool isSelfFault(int signal, const siginfo_t* info)
{
    if (signal != SIGSEGV && signal != SIGILL && signal != SIGFPE)
        return false;
    if (!info)
        return false;
    // A fault carries a kernel code (> 0); kill(), sigqueue() and tgkill()
    // carry SI_USER, SI_QUEUE or SI_TKILL (<= 0).
    return info->si_code > 0;
}

void dieOfFault(int signal)
{
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    sigaction(signal, &dfl, nullptr);
    // The signal is blocked while its handler runs, so without this raise would only leave it
    // pending until the handler returns.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
}
