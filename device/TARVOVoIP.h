#ifndef TARVOVOIP_H
#define TARVOVOIP_H

#include <ostream>

#include "ccommunicator.h"

// The running engine, set once Start has succeeded.
extern CCommunicator* COMM;

// The whole program: arguments, engine, wait for SIGINT, orderly stop.
int CommunicatorMain(int argc, char** argv);
// One handler for the 17 listed signals: SIGINT asks for the stop, SIGUSR1
// for a dump, the program's own faults end it, everything else is ignored.
void InstallSignalHandlers();
// Whether SIGINT has arrived.
bool StopRequested();
// The 13-line block of one device in the dump.
void printInfo(SAlsaInfo info, std::ostream& out);

#endif
