/*
 * Thins out repeated log lines by keeping counters for each distinct text. Admit looks the text up
 * through find, then uses those counters to send the line, send it with a count, or hold it back,
 * while Flush turns counts still owed into lines. Both take the mutex; find and its result rely on
 * the caller holding it.
 */
#include "crepeatlimiter.h"

CRepeatLimiter::CRepeatLimiter(unsigned b, int64_t interval) : burst(b), intervalMs(interval) {}

std::string CRepeatLimiter::WithCount(const std::string& text, uint64_t count)
{
    const std::string note = " (" + std::to_string(count) + " more)";
    if (!text.empty() && text.back() == '\n')
        return text.substr(0, text.size() - 1) + note + "\n";
    return text + note;
}

CRepeatLimiter::Kind* CRepeatLimiter::find(const std::string& text, int64_t nowMs)
{
    for (Kind& k : kinds)
        if (k.text == text)
            return &k;
    Kind fresh;
    fresh.text = text;
    fresh.lastSeenMs = nowMs;
    if (kinds.size() < MAX_KINDS) {
        kinds.push_back(fresh);
        return &kinds.back();
    }
    // Full: the kind quiet for longest and owing no count makes room.
    Kind* oldest = nullptr;
    for (Kind& k : kinds)
        if (k.leftOut == 0 && (!oldest || k.lastSeenMs < oldest->lastSeenMs))
            oldest = &k;
    if (oldest)
        *oldest = fresh;
    // Points into kinds, so it holds only until the vector next grows or is cleared.
    return oldest;
}

bool CRepeatLimiter::Admit(const std::string& text, int64_t nowMs, std::string& line)
{
    CLock lock(mutex);
    Kind* k = find(text, nowMs);
    if (!k) {
        // Every remembered kind still owes a count: this one is not limited.
        line = text;
        return true;
    }
    // With burst 2 and interval 1000, calls at 0 and 10 are sent and one at 20 raises leftOut to
    // 1. At 1010 that debt blocks the reset, so the line goes out with "(1 more)".
    if (k->leftOut == 0 && nowMs - k->lastSeenMs >= intervalMs)
        k->sentInBurst = 0;
    k->lastSeenMs = nowMs;
    if (k->sentInBurst < burst) {
        ++k->sentInBurst;
        k->lastSentMs = nowMs;
        line = text;
        return true;
    }
    if (nowMs - k->lastSentMs >= intervalMs) {
        line = k->leftOut ? WithCount(text, k->leftOut) : text;
        k->leftOut = 0;
        k->lastSentMs = nowMs;
        return true;
    }
    ++k->leftOut;
    return false;
}

std::vector<std::string> CRepeatLimiter::Flush()
{
    CLock lock(mutex);
    std::vector<std::string> lines;
    for (const Kind& k : kinds)
        if (k.leftOut)
            lines.push_back(WithCount(k.text, k.leftOut));
    kinds.clear();
    return lines;
}
