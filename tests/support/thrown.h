#ifndef TEST_SUPPORT_THROWN_H
#define TEST_SUPPORT_THROWN_H

#include "cexception.h"

namespace testsupport {

// Runs f and returns the CException it throws (code 12345 if none).
template <typename F>
CException Thrown(F f)
{
    try {
        f();
    } catch (const CException& e) {
        return e;
    }
    return CException(12345, "nothing thrown");
}

}  // namespace testsupport

#endif
