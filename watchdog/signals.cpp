// The watchdog's signals: one handler for the 17 listed ones; SIGINT ends
// the supervision, the program's own faults end the program.
#include "watchdog.h"

#include "siglist.h"

volatile sig_atomic_t opakuj = 1;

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
    installSignalList(Action);
}
