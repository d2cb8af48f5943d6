/*
 * The timeline: with the timeline option the card's clock is the time axis
 * of its data. A recording holds what was played at each instant since the
 * origin (silence where nothing played); a capture source is heard where it
 * is at the instant of capture.
 */
#include "testcard_card.h"

static int16_t timeline_sample(const testcard_t *tc, long long k)
{
    return k < 0 ? 0 : source_sample(tc, (unsigned long long)k);
}

/* The clock moved over device frames [from, to) of this run, frame f at
 * timeline frame shift + f: playback records the frames written among them
 * at their timeline place, capture takes them from the source there. */
static void timeline_advance(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
{
    unsigned long long f;

    if (!tc->timeline || !tc->tl_ring || to <= from)
        return;
    if (is_playback(tc)) {
        long long now = now_ns();
        if (to > tc->appl)
            to = tc->appl; /* beyond what was written the card plays silence */
        if ((long long)from + shift < 0)
            from = (unsigned long long)-shift; /* before the origin nothing is kept */
        while (from < to) {
            unsigned long long pos = from % tc->tl_ring_frames;
            unsigned long long n = to - from;
            if (n > tc->tl_ring_frames - pos)
                n = tc->tl_ring_frames - pos;
            record_at(tc, (const uint8_t *)(tc->tl_ring + pos), (size_t)n * FRAME_BYTES,
                      (unsigned long long)((long long)from + shift) * FRAME_BYTES, now);
            from += n;
        }
    } else {
        if (to - from > tc->tl_ring_frames)
            from = to - tc->tl_ring_frames;
        for (f = from; f < to; f++)
            tc->tl_ring[f % tc->tl_ring_frames] = timeline_sample(tc, (long long)f + shift);
    }
}

void clock_moved(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
{
    timeline_advance(tc, from, to, shift);
    if (is_playback(tc))
        echo_played(tc, from, to, shift);
    else
        echo_hear(tc, from, to, shift);
}
