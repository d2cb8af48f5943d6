/*
 * testcard: the project's virtual sound card, an ALSA external I/O plugin
 * (ioplug) built as libasound_module_pcm_testcard.so.
 *
 * A software device clock paces the stream in real time: the hardware pointer
 * is computed from CLOCK_MONOTONIC (rate * (1 + skew_ppm / 1e6) frames per
 * second) and the poll descriptor is a timerfd armed for the next period
 * boundary at which the application can go on, so blocking reads and writes
 * wait as on hardware and wake about once per period. Capture data comes from
 * a WAV file, a tone or silence; playback data is recorded to a WAV file.
 * Faults (xrun, suspend, stall, failing transfers and prepares) are injected
 * on demand. With the timeline option, the card's clock is also the time axis
 * of its data: a recording holds what was played at each instant since an
 * origin (silence where nothing played) and a capture source is heard where
 * it is at the instant of capture. An echo path lets a capture device hear
 * what a playback device of the same definition played a while earlier.
 * Options and semantics: README.md next to this file.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "wavfile.h"

#define NS_PER_SEC 1000000000LL
#define HEADER_REFRESH_NS NS_PER_SEC     /* recorded WAV header rewritten every second */
#define STALL_FILE_CHECK_NS 10000000LL   /* 10 ms: how often a stall file is looked at */
#define NO_POSITION (-1LL)
#define ECHO_DELAY_MAX_MS 1000.0
#define ECHO_PATH_CHECK_NS 10000000LL  /* 10 ms: how often an echo path file is looked at */
#define ECHO_NO_FRAME LLONG_MIN  /* tag of an echo ring slot that holds nothing */

/* Defaults of the negotiable hardware parameters (frames). */
#define DEFAULT_RATE 8000u
#define DEFAULT_PERIOD_MIN 16u
#define DEFAULT_PERIOD_MAX 4096u
#define DEFAULT_PERIODS_MIN 2u
#define DEFAULT_PERIODS_MAX 32u
#define DEFAULT_BUFFER_MAX 16384u
#define FRAME_BYTES 2u /* mono S16_LE */

enum source_kind { SOURCE_SILENCE, SOURCE_TONE, SOURCE_WAV };
enum fault_dirs { FAULTS_BOTH, FAULTS_CAPTURE, FAULTS_PLAYBACK };
enum event_kind { EV_NONE, EV_XRUN, EV_FORCED_XRUN, EV_SUSPEND, EV_STALL, EV_DRAINED };

typedef struct testcard {
    snd_pcm_ioplug_t io;

    /* ---- options ---- */
    enum source_kind source;
    double tone_freq, tone_amp;
    int loop;
    char *record_path;
    int record_append;
    double skew_ppm;
    unsigned rate;
    unsigned period_frames; /* forced period, 0 = negotiable */
    unsigned period_min, period_max, periods_min, periods_max, buffer_max;
    int allow_mmap;
    int start_on_read; /* capture starts when a read has to wait */
    unsigned ready_early; /* playback descriptor ready this many frames before avail_min */
    long long xrun_at, suspend_at, stall_at, stall_after_ms, stall_ms;
    int resume_fails;
    char *stall_file;
    int fail_transfers; /* positive errno, 0 = none */
    int fail_prepare;
    unsigned fail_prepare_from;
    int timeline;         /* data follows the device clock from an origin */
    long long origin_ns;  /* CLOCK_MONOTONIC time of timeline frame 0 (also the echo's axis) */
    double echo_gain;     /* 0: no echo path */
    double echo_delay_ms;
    char *echo_path_file; /* a new gain and delay while open (capture reads it) */

    /* ---- capture source ---- */
    int16_t *wav;
    size_t wav_len;
    unsigned long long src_base, src_next; /* source frame index of this run's first frame / next frame */

    /* ---- timeline (and playback with an echo path): one buffer of frames,
     * indexed by device frame % buffer: written and not yet played
     * (playback), captured and not yet read (capture) ---- */
    int16_t *tl_ring;
    snd_pcm_uframes_t tl_ring_frames; /* also the size of echo_heard */

    /* ---- echo path (echo_gain > 0): the definition's ring of what its
     * playback devices played, on the axis of timeline frames ---- */
    struct echo_ring *echo;
    long long echo_delay_frames;
    /* playback: the frames it has put in the ring ahead of the clock are
     * device frames [hw, echo_end) of this run at axis frame echo_shift + f */
    int echo_forecast;
    long long echo_shift;
    unsigned long long echo_end;
    /* capture: the echo heard at each device frame, indexed like tl_ring */
    int16_t *echo_heard;
    /* capture with echo_path_file: the options' gain and delay, when the
     * file was last looked at and which version of it is in use */
    double echo_gain_opt;
    long long echo_delay_frames_opt;
    long long echo_path_checked_ns;
    int echo_path_seen;
    struct timespec echo_path_mtime;
    off_t echo_path_size;
    ino_t echo_path_ino;

    /* ---- recording ---- */
    int rec_fd;
    unsigned long long rec_bytes;
    long long rec_header_ns;

    /* ---- device clock ---- */
    int timer_fd;
    double frames_per_ns;
    snd_pcm_uframes_t period, buffer, avail_min, stop_threshold, boundary;
    int running;
    long long last_ns;   /* monotonic time of the last clock update */
    long long run_ns;    /* running (unstalled) time since start */
    unsigned long long hw;    /* frames the device moved since prepare */
    unsigned long long appl;  /* application frames since prepare (unwrapped) */
    snd_pcm_uframes_t last_appl_ptr;
    unsigned long long wait_from; /* hw when the application last took frames or began to wait */
    unsigned long long dev_base; /* device frames of earlier runs since open */
    int xrun, suspended, file_stalled;
    int xrun_fired, suspend_fired, stall_fired;
    long long stall_begin, stall_end; /* timed stall window, monotonic ns */
    unsigned prepare_count;
} testcard_t;

/* ------------------------------------------------------------------ */
/* time and clock arithmetic                                           */

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
}

static unsigned long long frames_at(const testcard_t *tc, long long run_ns)
{
    return (unsigned long long)floor((double)run_ns * tc->frames_per_ns);
}

/* Smallest running time at which the clock has moved at least f frames. */
static long long ns_for(const testcard_t *tc, unsigned long long f)
{
    long long r = (long long)ceil((double)f / tc->frames_per_ns);
    while (frames_at(tc, r) < f)
        r++;
    while (r > 0 && frames_at(tc, r - 1) >= f)
        r--;
    return r;
}

static int faults_here(const testcard_t *tc, enum fault_dirs dirs)
{
    if (dirs == FAULTS_BOTH)
        return 1;
    return (dirs == FAULTS_CAPTURE) == (tc->io.stream == SND_PCM_STREAM_CAPTURE);
}

static int is_playback(const testcard_t *tc)
{
    return tc->io.stream == SND_PCM_STREAM_PLAYBACK;
}

/* ------------------------------------------------------------------ */
/* definitions seen in this process                                    */

/* A definition is known by its PCM name and its configuration text. Its
 * entry keeps the default timeline origin (the first open), whether its
 * recording has been started, so that a reopened device goes on in the same
 * file, and the echo ring its devices share. The module is linked with -z nodelete: the entries outlive the
 * close of the last device. */
struct definition {
    struct definition *next;
    char *key;
    long long first_open_ns;
    int recording_started;
    struct echo_ring *echo; /* made by the first open with an echo path */
};

/* What the playback devices of one definition played, slot j % frames
 * holding axis frame j. A slot's tag says which axis frame it holds, so a
 * frame nobody played (the device was closed, stopped or underran, or the
 * slot has been reused since) reads as silence. The playback side writes
 * with the lock held, the capture side reads with it. */
struct echo_ring {
    pthread_mutex_t lock;
    size_t frames;
    int16_t *samples;
    long long *tags;
};

static pthread_mutex_t definitions_lock = PTHREAD_MUTEX_INITIALIZER;
static struct definition *definitions;

static char *definition_key(const char *name, snd_config_t *conf)
{
    snd_output_t *out;
    char *text = NULL, *key;
    size_t len, name_len = strlen(name ? name : "");

    if (snd_output_buffer_open(&out) < 0)
        return NULL;
    snd_config_save(conf, out);
    len = snd_output_buffer_string(out, &text);
    key = malloc(name_len + 1 + len + 1);
    if (key) {
        memcpy(key, name ? name : "", name_len);
        key[name_len] = '\n';
        if (len)
            memcpy(key + name_len + 1, text, len);
        key[name_len + 1 + len] = 0;
    }
    snd_output_close(out);
    return key;
}

/* The entry of this definition, made at its first open (NULL: no memory). */
static struct definition *definition_of(const char *name, snd_config_t *conf, long long now)
{
    struct definition *d;
    char *key = definition_key(name, conf);

    if (!key)
        return NULL;
    pthread_mutex_lock(&definitions_lock);
    for (d = definitions; d; d = d->next)
        if (!strcmp(d->key, key))
            break;
    if (!d && (d = calloc(1, sizeof(*d)))) {
        d->key = key;
        key = NULL;
        d->first_open_ns = now;
        d->next = definitions;
        definitions = d;
    }
    pthread_mutex_unlock(&definitions_lock);
    free(key);
    return d;
}

/* The echo ring of d, made with room for this many frames at its first
 * call (NULL: no memory). */
static struct echo_ring *echo_ring_of(struct definition *d, size_t frames)
{
    struct echo_ring *r;
    size_t i;

    pthread_mutex_lock(&definitions_lock);
    if (!d->echo && (r = calloc(1, sizeof(*r)))) {
        r->samples = calloc(frames, sizeof(*r->samples));
        r->tags = malloc(frames * sizeof(*r->tags));
        if (r->samples && r->tags) {
            for (i = 0; i < frames; i++)
                r->tags[i] = ECHO_NO_FRAME;
            r->frames = frames;
            pthread_mutex_init(&r->lock, NULL);
            d->echo = r;
        } else {
            free(r->samples);
            free(r->tags);
            free(r);
        }
    }
    r = d->echo;
    pthread_mutex_unlock(&definitions_lock);
    return r;
}

/* Whether the recording of d was started before (and it is from now on). */
static int recording_started_before(struct definition *d)
{
    int before;
    pthread_mutex_lock(&definitions_lock);
    before = d->recording_started;
    d->recording_started = 1;
    pthread_mutex_unlock(&definitions_lock);
    return before;
}

/* Brings appl up to date from the ioplug's application pointer. */
static void sync_appl(testcard_t *tc)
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
static enum event_kind next_event(const testcard_t *tc, unsigned long long appl, unsigned long long *at)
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

static int stall_window(const testcard_t *tc)
{
    return tc->stall_end > tc->stall_begin;
}

/* Timeline frame of device frame 0 of this run while the clock moves from
 * time t on: constant while it runs, later by every stretch it stood still. */
static long long timeline_shift(const testcard_t *tc, long long t)
{
    if (!tc->timeline && !tc->echo)
        return 0;
    return llround((double)(t - tc->origin_ns - tc->run_ns) * tc->frames_per_ns);
}

static void clock_moved(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift);
static void echo_publish(testcard_t *tc, unsigned long long ahead);

/* Advances the device clock to now, firing the events on the way. */
static void clock_update(testcard_t *tc, long long now)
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
static int ready(const testcard_t *tc)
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

static void arm_at(testcard_t *tc, long long abs_ns, int enable)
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
static void arm_timer(testcard_t *tc, long long now)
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

/* ------------------------------------------------------------------ */
/* recording                                                           */

static void record_header(testcard_t *tc, long long now)
{
    uint8_t h[WAV_HEADER_BYTES];
    uint32_t bytes = tc->rec_bytes > 0xffffffd0ull ? 0xffffffd0u : (uint32_t)tc->rec_bytes;
    if (tc->rec_fd < 0)
        return;
    wav_make_header(h, tc->rate, 1, 16, bytes);
    if (pwrite(tc->rec_fd, h, sizeof(h), 0) != (ssize_t)sizeof(h))
        SNDERR("testcard: cannot update the header of %s", tc->record_path);
    tc->rec_header_ns = now;
}

static int record_open(testcard_t *tc)
{
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    tc->rec_bytes = 0;
    if (tc->record_append) {
        int16_t *old = NULL;
        size_t n = 0;
        wav_info_t wi;
        if (wav_load_s16(tc->record_path, &old, &n, &wi) == 0 && wi.data_offset == WAV_HEADER_BYTES &&
            wi.channels == 1 && wi.rate == tc->rate)
            tc->rec_bytes = (unsigned long long)n * 2;
        free(old);
    }
    if (tc->rec_bytes == 0)
        flags |= O_TRUNC;
    tc->rec_fd = open(tc->record_path, flags, 0644);
    if (tc->rec_fd < 0) {
        int err = -errno;
        SNDERR("testcard: cannot open %s for recording", tc->record_path);
        return err;
    }
    if (ftruncate(tc->rec_fd, (off_t)(WAV_HEADER_BYTES + tc->rec_bytes)) != 0) {
        /* keeps going: the header still tells the valid length */
    }
    record_header(tc, now_ns());
    return 0;
}

/* Writes bytes at this offset of the data chunk; a gap before it reads as
 * silence (the file is extended with zeros). */
static void record_at(testcard_t *tc, const uint8_t *data, size_t bytes, unsigned long long at, long long now)
{
    size_t done = 0;
    if (tc->rec_fd < 0)
        return;
    while (done < bytes) {
        ssize_t w = pwrite(tc->rec_fd, data + done, bytes - done, (off_t)(WAV_HEADER_BYTES + at + done));
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            SNDERR("testcard: cannot write to %s", tc->record_path);
            break;
        }
        done += (size_t)w;
    }
    if (at + done > tc->rec_bytes)
        tc->rec_bytes = at + done;
    if (now - tc->rec_header_ns >= HEADER_REFRESH_NS)
        record_header(tc, now);
}

static void record(testcard_t *tc, const uint8_t *data, size_t bytes, long long now)
{
    record_at(tc, data, bytes, tc->rec_bytes, now);
}

/* ------------------------------------------------------------------ */
/* capture source                                                      */

static int16_t source_sample(const testcard_t *tc, unsigned long long idx)
{
    switch (tc->source) {
    case SOURCE_TONE: {
        double cycles = fmod(tc->tone_freq * (double)idx / (double)tc->rate, 1.0);
        double v = tc->tone_amp * sin(2.0 * M_PI * cycles);
        if (v > 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        return (int16_t)lrint(v);
    }
    case SOURCE_WAV:
        if (tc->wav_len == 0)
            return 0;
        if (idx >= tc->wav_len) {
            if (!tc->loop)
                return 0;
            idx %= tc->wav_len;
        }
        return tc->wav[idx];
    default:
        return 0;
    }
}

/* ------------------------------------------------------------------ */
/* timeline                                                            */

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

/* ------------------------------------------------------------------ */
/* echo path                                                           */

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
static void echo_publish(testcard_t *tc, unsigned long long ahead)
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
static void echo_hear(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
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
static int16_t with_echo(const testcard_t *tc, int16_t s, unsigned long long f)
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
static void echo_played(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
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

static void clock_moved(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift)
{
    timeline_advance(tc, from, to, shift);
    if (is_playback(tc))
        echo_played(tc, from, to, shift);
    else
        echo_hear(tc, from, to, shift);
}

/* ------------------------------------------------------------------ */
/* ioplug callbacks                                                    */

static int tc_start(snd_pcm_ioplug_t *io)
{
    testcard_t *tc = io->private_data;
    long long now = now_ns();
    tc->running = 1;
    tc->last_ns = now;
    tc->run_ns = 0;
    /* io->state becomes RUNNING after this returns */
    arm_at(tc, now + (ns_for(tc, tc->period)), 1);
    echo_publish(tc, 0);
    return 0;
}

static int tc_stop(snd_pcm_ioplug_t *io)
{
    testcard_t *tc = io->private_data;
    long long now = now_ns();
    clock_update(tc, now);
    tc->running = 0;
    echo_publish(tc, 0);
    record_header(tc, now);
    arm_at(tc, 0, 0);
    return 0;
}

static snd_pcm_sframes_t tc_pointer(snd_pcm_ioplug_t *io)
{
    testcard_t *tc = io->private_data;
    clock_update(tc, now_ns());
    if (tc->xrun)
        return -EPIPE;
    return (snd_pcm_sframes_t)(tc->hw % tc->boundary);
}

static snd_pcm_sframes_t tc_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    testcard_t *tc = io->private_data;
    long long now = now_ns();
    uint8_t *base;
    unsigned step;
    snd_pcm_uframes_t i;

    if (tc->fail_transfers)
        return -tc->fail_transfers;
    clock_update(tc, now);
    if (tc->suspended)
        return -ESTRPIPE;
    if (tc->xrun)
        return -EPIPE;
    base = (uint8_t *)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    step = areas[0].step / 8;
    if (is_playback(tc) && tc->tl_ring) {
        /* kept until the clock plays it: timeline_advance records it then,
         * echo_publish puts it in the echo ring */
        for (i = 0; i < size; i++) {
            const uint8_t *p = base + i * step;
            tc->tl_ring[(tc->appl + i) % tc->tl_ring_frames] = (int16_t)(uint16_t)(p[0] | (p[1] << 8));
        }
    }
    if (tc->timeline) {
        /* the data met the clock in timeline_advance */
        for (i = 0; i < size && !is_playback(tc); i++) {
            int16_t s = with_echo(tc, tc->tl_ring[(tc->appl + i) % tc->tl_ring_frames], tc->appl + i);
            uint8_t *p = base + i * step;
            p[0] = (uint8_t)((uint16_t)s & 0xff);
            p[1] = (uint8_t)((uint16_t)s >> 8);
        }
    } else if (is_playback(tc)) {
        if (step == FRAME_BYTES) {
            record(tc, base, size * FRAME_BYTES, now);
        } else {
            for (i = 0; i < size; i++)
                record(tc, base + i * step, FRAME_BYTES, now);
        }
    } else {
        unsigned long long first = tc->src_base + tc->appl;
        for (i = 0; i < size; i++) {
            int16_t s = with_echo(tc, source_sample(tc, first + i), tc->appl + i);
            uint8_t *p = base + i * step;
            p[0] = (uint8_t)((uint16_t)s & 0xff);
            p[1] = (uint8_t)((uint16_t)s >> 8);
        }
        if (first + size > tc->src_next)
            tc->src_next = first + size;
    }
    echo_publish(tc, size);
    tc->wait_from = tc->hw;
    arm_timer(tc, now);
    return (snd_pcm_sframes_t)size;
}

static int tc_prepare(snd_pcm_ioplug_t *io)
{
    testcard_t *tc = io->private_data;
    /* The ioplug reset its pointers before calling this. */
    tc->running = 0;
    echo_publish(tc, 0);
    tc->prepare_count++;
    tc->dev_base += tc->hw;
    tc->src_base = tc->src_next;
    tc->running = 0;
    tc->hw = 0;
    tc->appl = 0;
    tc->last_appl_ptr = 0;
    tc->wait_from = 0;
    tc->run_ns = 0;
    if (tc->fail_prepare && tc->prepare_count >= tc->fail_prepare_from)
        return -tc->fail_prepare;
    tc->xrun = 0;
    tc->suspended = 0;
    arm_at(tc, 0, 0);
    return 0;
}

static int tc_resume(snd_pcm_ioplug_t *io)
{
    testcard_t *tc = io->private_data;
    /* The ioplug reports success to snd_pcm_resume() whatever this returns;
     * a failing resume leaves the stream suspended. */
    if (tc->resume_fails || !tc->suspended)
        return -ENOSYS;
    tc->suspended = 0;
    tc->last_ns = now_ns();
    snd_pcm_ioplug_set_state(io, tc->running ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PREPARED);
    echo_publish(tc, 0);
    return 0;
}

/* Replaces *ring by a silent one of this many frames. */
static int renew_ring(int16_t **ring, size_t frames)
{
    int16_t *r = calloc(frames, sizeof(*r));
    if (!r)
        return -ENOMEM;
    free(*ring);
    *ring = r;
    return 0;
}

static int tc_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params)
{
    testcard_t *tc = io->private_data;
    (void)params;
    tc->period = io->period_size;
    tc->buffer = io->buffer_size;
    tc->avail_min = io->period_size;
    tc->stop_threshold = io->buffer_size;
    tc->boundary = io->buffer_size;
    while (tc->boundary * 2 <= LONG_MAX - io->buffer_size)
        tc->boundary *= 2;
    if ((tc->timeline || (tc->echo && is_playback(tc))) && renew_ring(&tc->tl_ring, io->buffer_size) < 0)
        return -ENOMEM;
    if (tc->echo && !is_playback(tc) && renew_ring(&tc->echo_heard, io->buffer_size) < 0)
        return -ENOMEM;
    tc->tl_ring_frames = io->buffer_size;
    return 0;
}

static int tc_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    testcard_t *tc = io->private_data;
    snd_pcm_uframes_t v;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
        tc->avail_min = v ? v : 1;
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) == 0)
        tc->stop_threshold = v;
    if (snd_pcm_sw_params_get_boundary(params, &v) == 0 && v)
        tc->boundary = v;
    return 0;
}

static int tc_poll_descriptors_count(snd_pcm_ioplug_t *io)
{
    (void)io;
    return 1;
}

static int tc_poll_descriptors(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int space)
{
    testcard_t *tc = io->private_data;
    long long now = now_ns();

    if (tc->fail_transfers)
        return -tc->fail_transfers;
    if (space < 1)
        return 0;
    /* A capture stream that is waited on starts, whatever its start
     * threshold (so that a read of less than the threshold does not wait
     * forever); start_on_read false keeps the strict behaviour. */
    if (!is_playback(tc) && tc->start_on_read && io->state == SND_PCM_STATE_PREPARED && !tc->running) {
        tc_start(io);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    }
    clock_update(tc, now);
    tc->wait_from = tc->hw;
    arm_timer(tc, now);
    pfd->fd = tc->timer_fd;
    pfd->events = POLLIN;
    pfd->revents = 0;
    return 1;
}

static int tc_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                           unsigned short *revents)
{
    testcard_t *tc = io->private_data;
    uint64_t expirations;
    long long now;
    (void)nfds;

    if (read(tc->timer_fd, &expirations, sizeof(expirations)) < 0) {
        /* EAGAIN: not expired; nothing to clear */
    }
    now = now_ns();
    clock_update(tc, now);
    if (ready(tc)) {
        *revents = is_playback(tc) ? POLLOUT : POLLIN;
    } else {
        *revents = 0;
        arm_timer(tc, now);
    }
    if (pfd && (pfd->revents & (POLLERR | POLLNVAL)))
        *revents |= POLLERR;
    return 0;
}

static void tc_free(testcard_t *tc)
{
    if (!tc)
        return;
    tc->running = 0;
    echo_publish(tc, 0);
    if (tc->rec_fd >= 0) {
        record_header(tc, now_ns());
        close(tc->rec_fd);
    }
    if (tc->timer_fd >= 0)
        close(tc->timer_fd);
    free(tc->wav);
    free(tc->tl_ring);
    free(tc->echo_heard);
    free(tc->record_path);
    free(tc->stall_file);
    free(tc->echo_path_file);
    free(tc);
}

static int tc_close(snd_pcm_ioplug_t *io)
{
    tc_free(io->private_data);
    return 0;
}

static const snd_pcm_ioplug_callback_t testcard_callback = {
    .start = tc_start,
    .stop = tc_stop,
    .pointer = tc_pointer,
    .transfer = tc_transfer,
    .close = tc_close,
    .hw_params = tc_hw_params,
    .sw_params = tc_sw_params,
    .prepare = tc_prepare,
    .resume = tc_resume,
    .poll_descriptors_count = tc_poll_descriptors_count,
    .poll_descriptors = tc_poll_descriptors,
    .poll_revents = tc_poll_revents,
};

/* ------------------------------------------------------------------ */
/* configuration                                                       */

static const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EIO", EIO},       {"ENODEV", ENODEV}, {"EBUSY", EBUSY},   {"EINVAL", EINVAL},
    {"ENXIO", ENXIO},   {"ENOMEM", ENOMEM}, {"EPIPE", EPIPE},   {"ESTRPIPE", ESTRPIPE},
    {"EBADFD", EBADFD}, {"EAGAIN", EAGAIN}, {"ENOSYS", ENOSYS}, {"EPERM", EPERM},
};

/* A whole number of any size (a monotonic time in ns does not fit an int). */
static int get_int64(snd_config_t *n, long long *out)
{
    long l;
    const char *s;
    char *end;
    switch (snd_config_get_type(n)) {
    case SND_CONFIG_TYPE_INTEGER:
        snd_config_get_integer(n, &l);
        *out = l;
        return 0;
    case SND_CONFIG_TYPE_INTEGER64:
        return snd_config_get_integer64(n, out);
    case SND_CONFIG_TYPE_STRING:
        snd_config_get_string(n, &s);
        errno = 0;
        *out = strtoll(s, &end, 10);
        return (end == s || *end || errno) ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

static int get_number(snd_config_t *n, double *out)
{
    long long ll;
    const char *s;
    char *end;
    switch (snd_config_get_type(n)) {
    case SND_CONFIG_TYPE_REAL:
        return snd_config_get_real(n, out);
    case SND_CONFIG_TYPE_STRING:
        snd_config_get_string(n, &s);
        *out = strtod(s, &end);
        return (end == s || *end) ? -EINVAL : 0;
    default:
        if (get_int64(n, &ll) < 0)
            return -EINVAL;
        *out = (double)ll;
        return 0;
    }
}

static int get_errno(snd_config_t *n, int *out)
{
    const char *s;
    double d;
    size_t i;
    if (snd_config_get_type(n) == SND_CONFIG_TYPE_STRING) {
        snd_config_get_string(n, &s);
        for (i = 0; i < sizeof(errno_names) / sizeof(errno_names[0]); i++) {
            if (!strcmp(s, errno_names[i].name)) {
                *out = errno_names[i].value;
                return 0;
            }
        }
        if (!strcmp(s, "none") || !*s) {
            *out = 0;
            return 0;
        }
    }
    if (get_number(n, &d) < 0)
        return -EINVAL;
    *out = (int)fabs(d);
    return 0;
}

static int parse_capture(testcard_t *tc, const char *s)
{
    if (!strcmp(s, "silence") || !*s) {
        tc->source = SOURCE_SILENCE;
    } else if (!strncmp(s, "tone", 4) && (s[4] == 0 || s[4] == ':')) {
        char *end;
        tc->source = SOURCE_TONE;
        tc->tone_freq = 440.0;
        tc->tone_amp = 8000.0;
        if (s[4] == ':') {
            tc->tone_freq = strtod(s + 5, &end);
            if (end == s + 5)
                return -EINVAL;
            if (*end == ':') {
                const char *a = end + 1;
                tc->tone_amp = strtod(a, &end);
                if (end == a)
                    return -EINVAL;
            }
            if (*end)
                return -EINVAL;
        }
    } else {
        const char *path = !strncmp(s, "wav:", 4) ? s + 4 : s;
        wav_info_t wi;
        int err = wav_load_s16(path, &tc->wav, &tc->wav_len, &wi);
        if (err < 0) {
            SNDERR("testcard: cannot read the capture WAV file %s", path);
            return err;
        }
        if (wi.channels != 1) {
            SNDERR("testcard: %s is not mono", path);
            return -EINVAL;
        }
        tc->source = SOURCE_WAV;
    }
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(testcard)
{
    snd_config_iterator_t i, next;
    testcard_t *tc;
    const char *capture = "silence", *playback = NULL, *stall_file = NULL, *faults = "both";
    const char *echo_path_file = NULL;
    int err, origin_given = 0;

    (void)root;
    tc = calloc(1, sizeof(*tc));
    if (!tc)
        return -ENOMEM;
    tc->rec_fd = -1;
    tc->timer_fd = -1;
    tc->rate = DEFAULT_RATE;
    tc->period_min = DEFAULT_PERIOD_MIN;
    tc->period_max = DEFAULT_PERIOD_MAX;
    tc->periods_min = DEFAULT_PERIODS_MIN;
    tc->periods_max = DEFAULT_PERIODS_MAX;
    tc->buffer_max = DEFAULT_BUFFER_MAX;
    tc->allow_mmap = 1;
    tc->start_on_read = 1;
    tc->xrun_at = tc->suspend_at = tc->stall_at = tc->stall_after_ms = NO_POSITION;
    tc->fail_prepare_from = 2;
    tc->source = SOURCE_SILENCE;

    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        double d;
        int b;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
#define STRING_OPT(key, var)                                             \
        if (!strcmp(id, key)) {                                          \
            if (snd_config_get_string(n, &(var)) < 0) goto bad_value;   \
            continue;                                                    \
        }
#define BOOL_OPT(key, var)                                               \
        if (!strcmp(id, key)) {                                          \
            if ((b = snd_config_get_bool(n)) < 0) goto bad_value;       \
            (var) = b;                                                   \
            continue;                                                    \
        }
#define NUM_OPT(key, var, type)                                          \
        if (!strcmp(id, key)) {                                          \
            if (get_number(n, &d) < 0 || d < 0) goto bad_value;         \
            (var) = (type)d;                                             \
            continue;                                                    \
        }
        STRING_OPT("capture", capture)
        STRING_OPT("playback", playback)
        STRING_OPT("stall_file", stall_file)
        STRING_OPT("echo_path_file", echo_path_file)
        STRING_OPT("faults", faults)
        BOOL_OPT("loop", tc->loop)
        BOOL_OPT("append", tc->record_append)
        BOOL_OPT("mmap", tc->allow_mmap)
        BOOL_OPT("resume_fails", tc->resume_fails)
        BOOL_OPT("start_on_read", tc->start_on_read)
        BOOL_OPT("timeline", tc->timeline)
        NUM_OPT("rate", tc->rate, unsigned)
        NUM_OPT("period_frames", tc->period_frames, unsigned)
        NUM_OPT("period_min", tc->period_min, unsigned)
        NUM_OPT("period_max", tc->period_max, unsigned)
        NUM_OPT("periods_min", tc->periods_min, unsigned)
        NUM_OPT("periods_max", tc->periods_max, unsigned)
        NUM_OPT("buffer_max", tc->buffer_max, unsigned)
        NUM_OPT("xrun_at", tc->xrun_at, long long)
        NUM_OPT("suspend_at", tc->suspend_at, long long)
        NUM_OPT("stall_at", tc->stall_at, long long)
        NUM_OPT("stall_after_ms", tc->stall_after_ms, long long)
        NUM_OPT("stall_ms", tc->stall_ms, long long)
        NUM_OPT("fail_prepare_from", tc->fail_prepare_from, unsigned)
        NUM_OPT("ready_early", tc->ready_early, unsigned)
#undef STRING_OPT
#undef BOOL_OPT
#undef NUM_OPT
        if (!strcmp(id, "skew_ppm")) {
            if (get_number(n, &d) < 0 || d <= -1e6)
                goto bad_value;
            tc->skew_ppm = d;
            continue;
        }
        if (!strcmp(id, "echo_gain")) {
            if (get_number(n, &d) < 0 || !(d >= 0 && d <= 1)) {
                SNDERR("testcard: echo_gain must be a number from 0 to 1");
                err = -EINVAL;
                goto fail;
            }
            tc->echo_gain = d;
            continue;
        }
        if (!strcmp(id, "echo_delay_ms")) {
            if (get_number(n, &d) < 0 || !(d >= 0 && d <= ECHO_DELAY_MAX_MS)) {
                SNDERR("testcard: echo_delay_ms must be a number of ms from 0 to %.0f", ECHO_DELAY_MAX_MS);
                err = -EINVAL;
                goto fail;
            }
            tc->echo_delay_ms = d;
            continue;
        }
        if (!strcmp(id, "timeline_origin_ns")) {
            if (get_int64(n, &tc->origin_ns) < 0)
                goto bad_value;
            origin_given = 1;
            continue;
        }
        if (!strcmp(id, "fail_transfers")) {
            if (get_errno(n, &tc->fail_transfers) < 0)
                goto bad_value;
            continue;
        }
        if (!strcmp(id, "fail_prepare")) {
            if (get_errno(n, &tc->fail_prepare) < 0)
                goto bad_value;
            continue;
        }
        SNDERR("testcard: unknown option %s", id);
        err = -EINVAL;
        goto fail;
    bad_value:
        SNDERR("testcard: invalid value of %s", id);
        err = -EINVAL;
        goto fail;
    }

    {
        enum fault_dirs dirs;
        if (!strcmp(faults, "both"))
            dirs = FAULTS_BOTH;
        else if (!strcmp(faults, "capture"))
            dirs = FAULTS_CAPTURE;
        else if (!strcmp(faults, "playback"))
            dirs = FAULTS_PLAYBACK;
        else {
            SNDERR("testcard: faults must be both, capture or playback");
            err = -EINVAL;
            goto fail;
        }
        tc->io.stream = stream;
        if (!faults_here(tc, dirs)) {
            tc->xrun_at = tc->suspend_at = tc->stall_at = tc->stall_after_ms = NO_POSITION;
            tc->resume_fails = 0;
            tc->fail_transfers = 0;
            tc->fail_prepare = 0;
            stall_file = NULL;
        }
    }
    if (tc->rate == 0 || tc->period_min == 0 || tc->period_max < tc->period_min || tc->periods_min < 1 ||
        tc->periods_max < tc->periods_min) {
        SNDERR("testcard: inconsistent rate or period limits");
        err = -EINVAL;
        goto fail;
    }
    tc->frames_per_ns = (double)tc->rate * (1.0 + tc->skew_ppm / 1e6) / 1e9;
    if (stall_file && *stall_file && !(tc->stall_file = strdup(stall_file))) {
        err = -ENOMEM;
        goto fail;
    }

    if (echo_path_file && *echo_path_file && !(tc->echo_path_file = strdup(echo_path_file))) {
        err = -ENOMEM;
        goto fail;
    }

    if (tc->timeline || tc->echo_gain > 0 || tc->echo_path_file) {
        struct definition *d = definition_of(name, conf, now_ns());
        if (!d) {
            err = -ENOMEM;
            goto fail;
        }
        if (!origin_given)
            tc->origin_ns = d->first_open_ns;
        /* a device reopened in this process goes on in the same recording */
        if (tc->timeline && stream == SND_PCM_STREAM_PLAYBACK && playback && *playback &&
            strcmp(playback, "none") && recording_started_before(d))
            tc->record_append = 1;
        if (tc->echo_gain > 0 || tc->echo_path_file) {
            /* room for the delay (the largest one with an echo path file),
             * a buffer forecast ahead, a buffer that a capture clock may
             * take at once and a second of slack; a slot overwritten too
             * early reads as silence, never as another frame */
            long long room = llround((tc->echo_path_file ? ECHO_DELAY_MAX_MS : tc->echo_delay_ms) * 1e6 *
                                     tc->frames_per_ns);
            tc->echo_delay_frames = llround(tc->echo_delay_ms * 1e6 * tc->frames_per_ns);
            tc->echo_gain_opt = tc->echo_gain;
            tc->echo_delay_frames_opt = tc->echo_delay_frames;
            tc->echo = echo_ring_of(d, (size_t)room + 2u * (size_t)tc->buffer_max + tc->rate);
            if (!tc->echo) {
                err = -ENOMEM;
                goto fail;
            }
        }
    }

    if (stream == SND_PCM_STREAM_CAPTURE) {
        err = parse_capture(tc, capture);
        if (err < 0) {
            if (err == -EINVAL)
                SNDERR("testcard: invalid capture source \"%s\"", capture);
            goto fail;
        }
    } else if (playback && *playback && strcmp(playback, "none")) {
        const char *path = !strncmp(playback, "wav:", 4) ? playback + 4 : playback;
        if (!(tc->record_path = strdup(path))) {
            err = -ENOMEM;
            goto fail;
        }
        err = record_open(tc);
        if (err < 0)
            goto fail;
    }

    tc->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tc->timer_fd < 0) {
        err = -errno;
        goto fail;
    }
    if (tc->stall_after_ms != NO_POSITION && tc->stall_ms > 0) {
        tc->stall_begin = now_ns() + tc->stall_after_ms * 1000000LL;
        tc->stall_end = tc->stall_begin + tc->stall_ms * 1000000LL;
    }
    if (tc->stall_ms <= 0)
        tc->stall_at = NO_POSITION;

    tc->io.version = SND_PCM_IOPLUG_VERSION;
    tc->io.name = "testcard virtual sound card";
    tc->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    tc->io.poll_fd = tc->timer_fd;
    tc->io.poll_events = POLLIN;
    tc->io.mmap_rw = 0;
    tc->io.callback = &testcard_callback;
    tc->io.private_data = tc;

    err = snd_pcm_ioplug_create(&tc->io, name, stream, mode);
    if (err < 0)
        goto fail;
    {
        static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
        unsigned access[2] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
        unsigned period_bytes = tc->period_frames * FRAME_BYTES;
        unsigned pmin = tc->period_frames ? tc->period_frames : tc->period_min;
        if ((err = snd_pcm_ioplug_set_param_list(&tc->io, SND_PCM_IOPLUG_HW_ACCESS,
                                                 tc->allow_mmap ? 2 : 1, access)) < 0 ||
            (err = snd_pcm_ioplug_set_param_list(&tc->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_RATE, tc->rate, tc->rate)) < 0 ||
            (err = tc->period_frames
                       ? snd_pcm_ioplug_set_param_list(&tc->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 1, &period_bytes)
                       : snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                         tc->period_min * FRAME_BYTES,
                                                         tc->period_max * FRAME_BYTES)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_PERIODS, tc->periods_min,
                                                   tc->periods_max)) < 0 ||
            (err = snd_pcm_ioplug_set_param_minmax(&tc->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                                   pmin * tc->periods_min * FRAME_BYTES,
                                                   tc->buffer_max * FRAME_BYTES)) < 0) {
            snd_pcm_ioplug_delete(&tc->io); /* calls tc_close */
            return err;
        }
    }
    *pcmp = tc->io.pcm;
    return 0;

fail:
    tc_free(tc);
    return err;
}

SND_PCM_PLUGIN_SYMBOL(testcard);
