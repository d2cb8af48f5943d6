/*
 * The card's clock: the device position follows CLOCK_MONOTONIC at
 * rate * (1 + skew_ppm / 1e6) while the stream runs, the fault events
 * (underrun or overrun, forced xrun, suspend, stall, drain) fire at their
 * positions on the way, and the poll descriptor's timerfd is armed for the
 * next moment the application can go on.
 */
#include "testcard_card.h"

#include <string.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

/* Smallest running time at which the clock has moved at least f frames. */
long long ns_for(const testcard_t *tc, unsigned long long f)
{
    long long r = (long long)ceil((double)f / tc->frames_per_ns);
    while (frames_at(tc, r) < f)
        r++;
    while (r > 0 && frames_at(tc, r - 1) >= f)
        r--;
    return r;
}

/* Brings appl up to date from the ioplug's application pointer. */
void sync_appl(testcard_t *tc)
{
    snd_pcm_uframes_t p = tc->io.appl_ptr, last = tc->last_appl_ptr;
    if (p >= last) {
        tc->appl += p - last;
    } else if (last - p < tc->buffer) {
        tc->appl -= last - p; /* rewind */
    } else {
        tc->appl += tc->boundary - last + p; /* wrap at the boundary */
    }
    tc->last_appl_ptr = p;
}

/* Device position (frames of this run) at which the next event happens
 * when the application has written or read up to appl. */
enum event_kind next_event(const testcard_t *tc, unsigned long long appl, unsigned long long *at)
{
    enum event_kind kind = EV_NONE;
    unsigned long long best = ULLONG_MAX;
    long long limit;

#define CANDIDATE(k, pos)                                   \
    do {                                                    \
        long long p_ = (pos);                               \
        if (p_ < (long long)tc->hw) p_ = (long long)tc->hw; \
        if ((unsigned long long)p_ < best) {                \
            best = (unsigned long long)p_;                  \
            kind = (k);                                     \
        }                                                   \
    } while (0)

    if (tc->stop_threshold < tc->boundary) {
        if (is_playback(tc)) {
            if (tc->io.state == SND_PCM_STATE_DRAINING)
                CANDIDATE(EV_DRAINED, (long long)appl);
            else
                CANDIDATE(EV_XRUN, (long long)appl - (long long)tc->buffer +
                                       (long long)tc->stop_threshold);
        } else {
            CANDIDATE(EV_XRUN, (long long)appl + (long long)tc->stop_threshold);
        }
    } else if (is_playback(tc) && tc->io.state == SND_PCM_STATE_DRAINING) {
        CANDIDATE(EV_DRAINED, (long long)appl);
    }
    if (tc->xrun_at != NO_POSITION && !tc->xrun_fired) {
        limit = tc->xrun_at - (long long)tc->dev_base;
        CANDIDATE(EV_FORCED_XRUN, limit);
    }
    if (tc->suspend_at != NO_POSITION && !tc->suspend_fired) {
        limit = tc->suspend_at - (long long)tc->dev_base;
        CANDIDATE(EV_SUSPEND, limit);
    }
    if (tc->stall_at != NO_POSITION && !tc->stall_fired) {
        limit = tc->stall_at - (long long)tc->dev_base;
        CANDIDATE(EV_STALL, limit);
    }
#undef CANDIDATE
    *at = best;
    return kind;
}

static void fire(testcard_t *tc, enum event_kind kind, long long t)
{
    switch (kind) {
    case EV_XRUN:
        tc->xrun = 1;
        break;
    case EV_FORCED_XRUN:
        tc->xrun_fired = 1;
        tc->xrun = 1;
        break;
    case EV_SUSPEND:
        tc->suspend_fired = 1;
        tc->suspended = 1;
        snd_pcm_ioplug_set_state(&tc->io, SND_PCM_STATE_SUSPENDED);
        break;
    case EV_STALL:
        tc->stall_fired = 1;
        tc->stall_begin = t;
        tc->stall_end = t + tc->stall_ms * 1000000LL;
        break;
    default:
        break;
    }
}

/* Timeline frame of device frame 0 of this run while the clock moves from
 * time t on: constant while it runs, later by every stretch it stood still. */
long long timeline_shift(const testcard_t *tc, long long t)
{
    if (!tc->timeline && !tc->echo)
        return 0;
    return llround((double)(t - tc->origin_ns - tc->run_ns) * tc->frames_per_ns);
}

/* Advances the device clock to now, firing the events on the way. */
void clock_update(testcard_t *tc, long long now)
{
    long long t = tc->last_ns;

    sync_appl(tc);
    tc->file_stalled = tc->stall_file && access(tc->stall_file, F_OK) == 0;
    if (!tc->running || tc->xrun || tc->suspended || tc->file_stalled ||
        tc->io.state == SND_PCM_STATE_PAUSED) {
        tc->last_ns = now;
        echo_publish(tc, 0);
        return;
    }
    while (t < now) {
        long long seg_end = now, need;
        unsigned long long at;
        enum event_kind kind;

        if (stall_window(tc) && t >= tc->stall_begin && t < tc->stall_end) {
            t = tc->stall_end < now ? tc->stall_end : now;
            continue;
        }
        if (stall_window(tc) && tc->stall_begin > t && tc->stall_begin < seg_end)
            seg_end = tc->stall_begin;
        kind = next_event(tc, tc->appl, &at);
        if (kind != EV_NONE) {
            need = ns_for(tc, at) - tc->run_ns;
            if (need < 0)
                need = 0;
            if (need <= seg_end - t) {
                unsigned long long from = tc->hw;
                long long shift = timeline_shift(tc, t);
                t += need;
                tc->run_ns += need;
                tc->hw = at;
                clock_moved(tc, from, at, shift);
                fire(tc, kind, t);
                if (kind != EV_STALL)
                    break;
                continue;
            }
        }
        {
            unsigned long long from = tc->hw;
            long long shift = timeline_shift(tc, t);
            tc->run_ns += seg_end - t;
            t = seg_end;
            tc->hw = frames_at(tc, tc->run_ns);
            clock_moved(tc, from, tc->hw, shift);
        }
    }
    tc->last_ns = now;
    echo_publish(tc, 0);
}

/* Has the clock passed a period boundary since the application last took
 * frames or began to wait? That is when a period interrupt comes. */
static int crossed_boundary(const testcard_t *tc)
{
    return tc->hw / tc->period > tc->wait_from / tc->period;
}

/* Free frames at which the playback descriptor says the application can go
 * on: avail_min, or ready_early frames fewer (but at least one). */
static snd_pcm_uframes_t playback_wake(const testcard_t *tc)
{
    return tc->avail_min > tc->ready_early ? tc->avail_min - tc->ready_early : 1;
}

/* Can the application go on (or must it learn about an error)? */
int ready(const testcard_t *tc)
{
    long long avail;

    if (tc->fail_transfers || tc->xrun || tc->suspended)
        return 1;
    switch (tc->io.state) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
        break;
    case SND_PCM_STATE_PAUSED:
        return 0;
    default:
        return 1;
    }
    if (is_playback(tc)) {
        if (tc->io.state == SND_PCM_STATE_DRAINING)
            return tc->hw >= tc->appl;
        avail = (long long)tc->buffer - ((long long)tc->appl - (long long)tc->hw);
        return avail >= (long long)playback_wake(tc);
    } else {
        if (tc->io.state == SND_PCM_STATE_PREPARED)
            return 0;
        avail = (long long)tc->hw - (long long)tc->appl;
        /* A period interrupt wakes a blocked reader whenever it finds frames
         * to read: a read that took a frame or two past the boundary goes on
         * at the next boundary, not only when a whole avail_min is there
         * again (that made a 160-frame reader on 170-frame periods wake
         * every second period and take two blocks at once). */
        if (avail > 0 && crossed_boundary(tc))
            return 1;
    }
    return avail >= (long long)tc->avail_min;
}

void arm_at(testcard_t *tc, long long abs_ns, int enable)
{
    struct itimerspec its;
    memset(&its, 0, sizeof(its));
    if (enable) {
        if (abs_ns < 1)
            abs_ns = 1;
        its.it_value.tv_sec = abs_ns / NS_PER_SEC;
        its.it_value.tv_nsec = abs_ns % NS_PER_SEC;
    }
    /* The system call itself: a preloaded library that moves the process's
     * wall clock (libfaketime) would shift this monotonic deadline too. A
     * 32-bit build with a 64-bit time_t has the kernel's 64-bit layout
     * (the padding beside tv_nsec is zero from the memset), which only the
     * time64 form of the call reads. */
#ifdef SYS_timerfd_settime64
    if (sizeof(its.it_value.tv_sec) > sizeof(long)) {
        syscall(SYS_timerfd_settime64, tc->timer_fd, TFD_TIMER_ABSTIME, &its, NULL);
        return;
    }
#endif
    syscall(SYS_timerfd_settime, tc->timer_fd, TFD_TIMER_ABSTIME, &its, NULL);
}

/* Arms the timer for the next wake-up: at once when ready, otherwise at the
 * first period boundary where enough frames are available (hardware wakes at
 * period interrupts), or at the next event, or to look at a stall file. */
void arm_timer(testcard_t *tc, long long now)
{
    unsigned long long need, target, ev_at;
    long long t;

    if (ready(tc)) {
        arm_at(tc, 1, 1); /* in the past: expires at once */
        return;
    }
    if (!tc->running || tc->io.state == SND_PCM_STATE_PAUSED) {
        arm_at(tc, 0, 0);
        return;
    }
    if (tc->file_stalled) {
        arm_at(tc, now + STALL_FILE_CHECK_NS, 1);
        return;
    }
    if (is_playback(tc)) {
        if (tc->io.state == SND_PCM_STATE_DRAINING) {
            target = tc->appl;
        } else {
            long long n = (long long)tc->appl - (long long)tc->buffer + (long long)playback_wake(tc);
            need = n > 0 ? (unsigned long long)n : 0;
            target = (need + tc->period - 1) / tc->period * tc->period;
            /* an early descriptor is a server's: it wakes when the room is
             * there, not at a period boundary */
            if (tc->ready_early)
                target = need;
        }
    } else {
        need = tc->appl + tc->avail_min;
        target = (need + tc->period - 1) / tc->period * tc->period;
        /* not ready, so either nothing is there to read or no boundary has
         * passed yet: the next interrupt is at the next boundary */
        if ((tc->hw / tc->period + 1) * tc->period < target)
            target = (tc->hw / tc->period + 1) * tc->period;
    }
    if (target <= tc->hw)
        target = tc->hw + 1;
    if (next_event(tc, tc->appl, &ev_at) != EV_NONE && ev_at < target)
        target = ev_at > tc->hw ? ev_at : tc->hw + 1;
    t = now + (ns_for(tc, target) - tc->run_ns);
    if (stall_window(tc) && tc->stall_end > now && tc->stall_begin <= t)
        t += tc->stall_end - (tc->stall_begin > now ? tc->stall_begin : now);
    if (tc->stall_file)
        t = t < now + STALL_FILE_CHECK_NS ? t : now + STALL_FILE_CHECK_NS;
    arm_at(tc, t, 1);
}
