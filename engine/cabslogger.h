#ifndef CABSLOGGER_H
#define CABSLOGGER_H

#include "ccommunicatorstatus.h"

// Observer of the call engine. Called from every engine thread at once, so an
// implementation must be thread-safe and must not call back into the engine.
class CAbsLogger {
public:
    virtual void LogLine(const char* text, int level) = 0;
    virtual void StatusChanged(CCommunicatorStatus status) = 0;
    // Whether a line of this level would be kept. A caller asks before it
    // formats a line, so that lines nobody keeps cost nothing; a logger that
    // does not say keeps every level.
    virtual bool WantsLevel(int level) const
    {
        (void)level;
        return true;
    }
    virtual ~CAbsLogger() {}
};

#endif
