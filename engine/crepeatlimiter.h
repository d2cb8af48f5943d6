#ifndef CREPEATLIMITER_H
#define CREPEATLIMITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "threadsync.h"

// Rate limit for log lines that repeat word for word (a send or a sound
// transfer that fails on every attempt). Of each kind of line the first
// `burst` go out at once; after that at most one line per `intervalMs`, and
// that line carries the number left out since the previous one:
// "text (N more)". A kind that has been quiet for an interval, with nothing
// left out, starts afresh. Thread-safe; it never calls out while locked.
class CRepeatLimiter {
public:
    CRepeatLimiter(unsigned burst, int64_t intervalMs);

    // One occurrence of text at nowMs (a monotonic clock). True when a line
    // is to be written; line is then text, or text with the count of lines
    // left out (before a trailing line end, if text has one).
    bool Admit(const std::string& text, int64_t nowMs, std::string& line);
    // The lines that still owe a count, each with its count; forgets every
    // kind, so that the next occurrences go out at once again.
    std::vector<std::string> Flush();

    // text with " (N more)" added, before a trailing line end.
    static std::string WithCount(const std::string& text, uint64_t count);

    // 0, or the error number of the lock's initialisation.
    int InitError() const { return mutex.InitError(); }

private:
    struct Kind {
        std::string text;
        unsigned sentInBurst = 0;
        uint64_t leftOut = 0;
        int64_t lastSeenMs = 0;
        int64_t lastSentMs = 0;
    };
    // Bound on the kinds remembered; the engine has only a few repeating lines.
    static const size_t MAX_KINDS = 16;

    Kind* find(const std::string& text, int64_t nowMs);

    const unsigned burst;
    const int64_t intervalMs;
    CMutex mutex;
    std::vector<Kind> kinds;
};

#endif
