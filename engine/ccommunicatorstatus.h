#ifndef CCOMMUNICATORSTATUS_H
#define CCOMMUNICATORSTATUS_H

#include <cstdint>

// State of the call engine.
enum CCommunicatorStatus : int32_t {
    STATUS_STOPPED = 0,
    STATUS_INIT = 1,
    STATUS_READY = 2,
    STATUS_ESTABLISHED = 3,
    STATUS_CLOSING = 4
};

#endif
