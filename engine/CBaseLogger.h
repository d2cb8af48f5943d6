#ifndef CBASELOGGER_H
#define CBASELOGGER_H

#include <cstdio>
#include <string>

#include "cabslogger.h"
#include "threadsync.h"

// File logger: every entry opens the file for appending, writes one line and
// closes it again. Failures to open are silent.
class CBaseLogger : public CAbsLogger {
public:
    CBaseLogger(const char* fileName, bool verbose);
    ~CBaseLogger() override;
    CBaseLogger(const CBaseLogger&) = delete;
    CBaseLogger& operator=(const CBaseLogger&) = delete;

    void LogLine(const char* text, int level) override;
    void StatusChanged(CCommunicatorStatus status) override;
    // Level 1 always, the other levels only when verbose.
    bool WantsLevel(int level) const override;

    // Name written for a status; empty for a value outside the enumeration.
    static const char* StatusName(int status);

private:
    void writeBanner(const char* format);

    FILE* file;
    CMutex mutex;
    std::string fileName;
    bool verbose;
};

#endif
