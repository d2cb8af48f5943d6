// The supervision thread ("comm-check"), from construction to destruction:
// promotes READY to ESTABLISHED once bytes arrive (under mutexCounters),
// asks the playout whether the link is lost, and restarts the call in place
// when it is (the same devices, heartbeat flag, profile and echo control);
// a restart that fails is tried again at growing intervals until one
// succeeds or the owner stops the call. Its sleeps follow the playout's
// verdict. Its lines are logged under mutexStartStop.
#include "ccommunicator.h"

void* CCommunicator::thread_check_recv(void* arg)
{
    CCommunicator* c = static_cast<CCommunicator*>(arg);
    if (c->stopCheck)
        return nullptr;
    for (;;) {
        CCommunicatorStatus s = c->status.load();
        if (s == STATUS_READY || s == STATUS_ESTABLISHED) {
            bool lost = false;
            unsigned sleepUs = comm::CHECK_PERIOD_US;
            {
                CLock lock(c->mutexCounters);
                if (c->recvBytes != 0) {
                    CCommunicatorStatus expected = STATUS_READY;
                    if (c->status.compare_exchange_strong(expected, STATUS_ESTABLISHED))
                        c->report(STATUS_ESTABLISHED);
                    if (c->status.load() == STATUS_ESTABLISHED && c->playout.Filled()) {
                        lost = c->playout.LinkLost();
                        if (!lost)
                            sleepUs = CPlayout::CheckSleepUs(c->playout.SinceBlock(), c->playout.LostAfter(),
                                                             c->playBytesPerSecond.load());
                    }
                }
            }
            if (lost)
                c->restartAfterLoss();
            SleepMicroseconds(sleepUs);
        } else {
            // A restart that failed is tried again on its schedule.
            if (s == STATUS_INIT && c->retrying.load())
                c->retryRestart();
            SleepMicroseconds(comm::CHECK_PERIOD_US);
        }
        if (c->stopCheck)
            break;
    }
    return nullptr;
}
