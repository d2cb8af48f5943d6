#ifndef CABSLOGGER_H
#define CABSLOGGER_H

#include "ccommunicatorstatus.h"

// Observer of the call engine. Called from every engine thread at once, so an
// implementation must be thread-safe and must not call back into the engine.
class CAbsLogger {
public:
    virtual void LogLine(const char* text, int level) = 0;
    virtual void StatusChanged(CCommunicatorStatus status) = 0;
    virtual ~CAbsLogger() {}
};

#endif
