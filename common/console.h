#ifndef CONSOLE_H
#define CONSOLE_H

// Standard descriptors and console lines of the two device programs.

#include <stddef.h>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that the program's own descriptors (sockets, the queue, files) never get
// these numbers and commands it runs find them open. Call first in main.
void OpenStandardDescriptors();

// Writes text and a line end on standard output without ever blocking: a
// line that cannot go at once (a full pipe, a stopped terminal) is dropped
// and counted, and the next line that goes out is preceded by
// "(N console lines dropped)". False when the line was dropped.
bool ConsoleLine(const char* text);

// Lines dropped and not yet told on the console.
unsigned long ConsoleLinesDropped();

#endif
