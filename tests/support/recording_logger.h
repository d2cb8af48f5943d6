/*
 * Records what the engine reports through CAbsLogger so that a test can query it afterwards.
 * LogLine and StatusChanged append to one list under a mutex, which preserves the order between
 * lines and statuses. The queries filter a copy taken by Entries, so they hold no lock while they
 * search. WaitFor can poll such queries until an expected report arrives.
 */
#ifndef RECORDING_LOGGER_H
#define RECORDING_LOGGER_H

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cabslogger.h"

// Engine observer for tests: keeps every line and status in arrival order.
// With onlyLevelOne it says it wants level-1 lines only, and still records
// whatever it is handed.
class RecordingLogger : public CAbsLogger {
public:
    explicit RecordingLogger(bool onlyLevelOne = false) : onlyLevelOne(onlyLevelOne) {}

    bool WantsLevel(int level) const override { return !onlyLevelOne || level == 1; }

    // isStatus tells which fields count: text and level for a line, status for a status change.
    // The others hold fillers.
    struct Entry {
        bool isStatus;
        std::string text;   // line text
        int level;          // line level
        CCommunicatorStatus status;
    };

    void LogLine(const char* text, int level) override
    {
        std::lock_guard<std::mutex> g(m);
        entries.push_back({false, text ? text : "", level, STATUS_STOPPED});
    }
    void StatusChanged(CCommunicatorStatus s) override
    {
        std::lock_guard<std::mutex> g(m);
        entries.push_back({true, "", 0, s});
    }

    std::vector<Entry> Entries() const
    {
        // The mutex is not recursive, so a method that calls Entries must not already hold it.
        std::lock_guard<std::mutex> g(m);
        return entries;
    }
    std::vector<std::string> Lines(int level = 1) const
    {
        std::vector<std::string> out;
        // Status entries are stored with level 0, so without the isStatus test they would appear
        // in Lines(0).
        for (const Entry& e : Entries())
            if (!e.isStatus && e.level == level)
                out.push_back(e.text);
        return out;
    }
    std::vector<CCommunicatorStatus> Statuses() const
    {
        std::vector<CCommunicatorStatus> out;
        for (const Entry& e : Entries())
            if (e.isStatus)
                out.push_back(e.status);
        return out;
    }
    // Matches whole lines of level 1 only, as CountLine does.
    bool HasLine(const std::string& text) const
    {
        for (const std::string& l : Lines())
            if (l == text)
                return true;
        return false;
    }
    size_t CountLine(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& l : Lines())
            n += l == text;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m);
        entries.clear();
    }

private:
    const bool onlyLevelOne;
    mutable std::mutex m;
    std::vector<Entry> entries;
};

// Polls pred until it holds or the deadline passes; returns its last value.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds deadline, std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(step);
    }
    // One last try after the deadline catches a change during the final sleep, and gives a zero
    // deadline its single test.
    return pred();
}

#endif
