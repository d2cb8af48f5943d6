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

// The variables that move the wall clock of a program of this build by
// offset seconds ("+3600", "-3600"); empty when the library is missing.
inline std::vector<std::pair<std::string, std::string>> WallClockMovedBy(const std::string& offset)
{
    if (!FileExists(LIBFAKETIME_PATH))
        return {};
    return {{"LD_PRELOAD", LIBFAKETIME_PATH}, {"FAKETIME", offset}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

}  // namespace testsupport

#endif
