/*
 * The echo path: a capture device hears what a playback device of the same
 * definition played echo_delay_ms earlier, at echo_gain, through the
 * definition's ring of played frames (on the axis of timeline frames).
 */
#include "testcard_card.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* The ring's slot of axis frame j (which may lie before the origin). */
static size_t echo_slot(const struct echo_ring *r, long long j)
{
    long long m = j % (long long)r->frames;
    return (size_t)(m < 0 ? m + (long long)r->frames : m);
}

/* Playback, the ring's lock held: device frames [from, to) of what was
 * written go to axis frames shift + f. */
static void echo_put(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
{
    struct echo_ring *r = tc->echo;
    unsigned long long f;

    for (f = from; f < to; f++) {
        size_t slot = echo_slot(r, shift + (long long)f);
        r->samples[slot] = tc->tl_ring[f % tc->tl_ring_frames];
        r->tags[slot] = shift + (long long)f;
    }
}

static int echo_playing(const testcard_t *tc)
{
    if (!tc->running || tc->xrun || tc->suspended || tc->file_stalled ||
        tc->io.state == SND_PCM_STATE_PAUSED)
        return 0;
    return !(stall_window(tc) && tc->last_ns >= tc->stall_begin && tc->last_ns < tc->stall_end);
}

/* Playback: puts in the ring what the clock, as it stands, will play of
 * what has been written (up to ahead frames past the last synchronised
 * application position, which a transfer has not yet moved): the clock runs
 * to the next event (underrun, forced xrun, suspend, stall) unless the
 * application stops it first. A capture device's clock is therefore never
 * ahead of what it can hear, whenever the playback side's thread runs. When
 * that changes (a stop, a drop, a rewind, an underrun, a stall), the frames
 * put there that have not played are taken back. */
void echo_publish(testcard_t *tc, unsigned long long ahead)
{
    struct echo_ring *r = tc->echo;
    unsigned long long end, at, from, f;
    long long shift;
    int playing;

    if (!r || !is_playback(tc))
        return;
    playing = echo_playing(tc);
    if (!playing && !tc->echo_forecast)
        return;
    sync_appl(tc);
    shift = timeline_shift(tc, tc->last_ns);
    end = tc->hw;
    if (playing) {
        end = tc->appl + ahead;
        if (next_event(tc, end, &at) != EV_NONE && at < end)
            end = at;
        if (stall_window(tc) && tc->stall_begin > tc->last_ns) {
            unsigned long long s = frames_at(tc, tc->run_ns + (tc->stall_begin - tc->last_ns));
            if (s < end)
                end = s > tc->hw ? s : tc->hw;
        }
        if (tc->echo_forecast && shift == tc->echo_shift && end == tc->echo_end)
            return;
    }
    pthread_mutex_lock(&r->lock);
    from = tc->hw;
    if (tc->echo_forecast) {
        if (playing && shift == tc->echo_shift && end >= tc->echo_end) {
            if (tc->echo_end > from)
                from = tc->echo_end;
        } else {
            for (f = tc->hw; f < tc->echo_end; f++) {
                size_t slot = echo_slot(r, tc->echo_shift + (long long)f);
                if (r->tags[slot] == tc->echo_shift + (long long)f)
                    r->tags[slot] = ECHO_NO_FRAME;
            }
        }
    }
    if (playing)
        echo_put(tc, from, end, shift);
    pthread_mutex_unlock(&r->lock);
    tc->echo_forecast = playing;
    tc->echo_shift = shift;
    tc->echo_end = end;
}

/* Capture with echo_path_file, at most every ECHO_PATH_CHECK_NS: the file
 * holds "GAIN DELAY_MS" (the ranges of echo_gain and echo_delay_ms); a new
 * version of it applies to the frames the clock passes from now on. A file
 * that is not there gives back the options' echo path; one that does not
 * read as two numbers in range changes nothing. No allocation: the engine's
 * audio threads call this. */
static void echo_path_check(testcard_t *tc)
{
    struct stat st;
    char text[128];
    char *end;
    double gain, delay_ms;
    ssize_t n;
    int fd;
    long long now;

    if (!tc->echo_path_file)
        return;
    now = now_ns();
    if (tc->echo_path_checked_ns && now - tc->echo_path_checked_ns < ECHO_PATH_CHECK_NS)
        return;
    tc->echo_path_checked_ns = now;
    if (stat(tc->echo_path_file, &st) < 0) {
        tc->echo_path_seen = 0;
        tc->echo_gain = tc->echo_gain_opt;
        tc->echo_delay_frames = tc->echo_delay_frames_opt;
        return;
    }
    if (tc->echo_path_seen && st.st_ino == tc->echo_path_ino && st.st_size == tc->echo_path_size &&
        st.st_mtim.tv_sec == tc->echo_path_mtime.tv_sec && st.st_mtim.tv_nsec == tc->echo_path_mtime.tv_nsec)
        return;
    fd = open(tc->echo_path_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return; /* being written: looked at again next time */
    text[n] = 0;
    gain = strtod(text, &end);
    if (end == text)
        return;
    delay_ms = strtod(end, &end);
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    tc->echo_path_seen = 1;
    tc->echo_path_ino = st.st_ino;
    tc->echo_path_size = st.st_size;
    tc->echo_path_mtime = st.st_mtim;
    if (*end || !(gain >= 0 && gain <= 1) || !(delay_ms >= 0 && delay_ms <= ECHO_DELAY_MAX_MS))
        return;
    tc->echo_gain = gain;
    tc->echo_delay_frames = llround(delay_ms * 1e6 * tc->frames_per_ns);
}

/* Capture: the clock moved over device frames [from, to), frame f at axis
 * frame shift + f; each hears what played echo_delay_frames before it. */
void echo_hear(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
{
    struct echo_ring *r = tc->echo;
    unsigned long long f;

    if (!r || !tc->echo_heard || to <= from)
        return;
    echo_path_check(tc);
    if (to - from > tc->tl_ring_frames)
        from = to - tc->tl_ring_frames;
    pthread_mutex_lock(&r->lock);
    for (f = from; f < to; f++) {
        long long j = shift + (long long)f - tc->echo_delay_frames;
        size_t slot = echo_slot(r, j);
        int16_t played = r->tags[slot] == j ? r->samples[slot] : 0;
        tc->echo_heard[f % tc->tl_ring_frames] = (int16_t)lrint(tc->echo_gain * played);
    }
    pthread_mutex_unlock(&r->lock);
}

/* Sample s of device frame f with the echo heard there, saturated. */
int16_t with_echo(const testcard_t *tc, int16_t s, unsigned long long f)
{
    int v;
    if (!tc->echo_heard)
        return s;
    v = s + tc->echo_heard[f % tc->tl_ring_frames];
    return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

/* Playback: the clock played device frames [from, to), frame f at axis
 * frame shift + f. Those that were not in the ring already (they played
 * after a stall or a resume that the forecast stopped at) go in now. */
void echo_played(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
{
    struct echo_ring *r = tc->echo;

    if (!r || !tc->tl_ring)
        return;
    if (to > tc->appl)
        to = tc->appl; /* beyond what was written the card plays silence */
    if (tc->echo_forecast && shift == tc->echo_shift && tc->echo_end > from)
        from = tc->echo_end;
    if (to <= from)
        return;
    if (to - from > tc->tl_ring_frames)
        from = to - tc->tl_ring_frames;
    pthread_mutex_lock(&r->lock);
    echo_put(tc, from, to, shift);
    pthread_mutex_unlock(&r->lock);
}
