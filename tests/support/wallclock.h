#ifndef TEST_SUPPORT_WALLCLOCK_H
#define TEST_SUPPORT_WALLCLOCK_H

// A program whose wall clock is moved by libfaketime (Debian's faketime),
// as a step of the system clock during a wait leaves it, while its
// monotonic clock and the kernel's clocks stay as they are.

#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace testsupport {

// Why the wall clock of this build's programs cannot be moved; empty when
// it can.
inline std::string WallClockUnmovable()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "libfaketime hangs in the start-up of a sanitized program";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return "libfaketime hangs in the start-up of a sanitized program";
#endif
#endif
    if (!FileExists(LIBFAKETIME_PATH))
        return std::string("libfaketime is not installed (") + LIBFAKETIME_PATH + ")";
    return std::string();
}

// The variables that move the wall clock of a program of this build by
// offset seconds ("+3600", "-3600"), when WallClockUnmovable() is empty.
inline std::vector<std::pair<std::string, std::string>> WallClockMovedBy(const std::string& offset)
{
    return {{"LD_PRELOAD", LIBFAKETIME_PATH}, {"FAKETIME", offset}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

}  // namespace testsupport

#endif
