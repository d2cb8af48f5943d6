/*
 * The virtual sound card's own declarations, shared by its source files
 * (testcard.c holds the ioplug callbacks and the open). What is declared
 * here has hidden visibility: the module exports the plugin's open function
 * as before, none of these.
 */
#ifndef TESTCARD_CARD_H
#define TESTCARD_CARD_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#pragma GCC visibility push(hidden)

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
/* definitions seen in this process (testcard_definitions.c)           */

/* A definition is known by its PCM name and its configuration text. Its
 * entry keeps the default timeline origin (the first open), whether its
 * recording has been started, so that a reopened device goes on in the same
 * file, and the echo ring its devices share. The module is linked with
 * -z nodelete: the entries outlive the close of the last device. */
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

/* The entry of this definition, made at its first open (NULL: no memory). */
struct definition *definition_of(const char *name, snd_config_t *conf, long long now);
/* The echo ring of d, made with room for this many frames at its first
 * call (NULL: no memory). */
struct echo_ring *echo_ring_of(struct definition *d, size_t frames);
/* Whether the recording of d was started before (and it is from now on). */
int recording_started_before(struct definition *d);

/* ------------------------------------------------------------------ */
/* time, device clock and fault events (testcard_clock.c)              */

static inline long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
}

static inline unsigned long long frames_at(const testcard_t *tc, long long run_ns)
{
    return (unsigned long long)floor((double)run_ns * tc->frames_per_ns);
}

static inline int is_playback(const testcard_t *tc)
{
    return tc->io.stream == SND_PCM_STREAM_PLAYBACK;
}

static inline int stall_window(const testcard_t *tc)
{
    return tc->stall_end > tc->stall_begin;
}

/* Smallest running time at which the clock has moved at least f frames. */
long long ns_for(const testcard_t *tc, unsigned long long f);
/* Brings appl up to date from the ioplug's application pointer. */
void sync_appl(testcard_t *tc);
/* Device position (frames of this run) at which the next event happens
 * when the application has written or read up to appl. */
enum event_kind next_event(const testcard_t *tc, unsigned long long appl, unsigned long long *at);
/* Timeline frame of device frame 0 of this run while the clock moves from
 * time t on: constant while it runs, later by every stretch it stood still. */
long long timeline_shift(const testcard_t *tc, long long t);
/* Advances the device clock to now, firing the events on the way. */
void clock_update(testcard_t *tc, long long now);
/* Can the application go on (or must it learn about an error)? */
int ready(const testcard_t *tc);
/* Sets the poll descriptor's timer to expire at this monotonic time, or
 * stops it (enable 0). */
void arm_at(testcard_t *tc, long long abs_ns, int enable);
/* Arms the timer for the next wake-up. */
void arm_timer(testcard_t *tc, long long now);

/* ------------------------------------------------------------------ */
/* capture sources and recording (testcard_source.c, testcard_record.c) */

/* Sets the capture source from the text of the capture option. */
int parse_capture(testcard_t *tc, const char *s);
/* Sample idx of the capture source. */
int16_t source_sample(const testcard_t *tc, unsigned long long idx);

int record_open(testcard_t *tc);
void record_header(testcard_t *tc, long long now);
/* Writes bytes at this offset of the data chunk; a gap before it reads as
 * silence (the file is extended with zeros). */
void record_at(testcard_t *tc, const uint8_t *data, size_t bytes, unsigned long long at, long long now);
/* Appends bytes to the recording. */
void record(testcard_t *tc, const uint8_t *data, size_t bytes, long long now);

/* ------------------------------------------------------------------ */
/* timeline (testcard_timeline.c)                                      */

/* The clock moved over device frames [from, to) of this run, frame f at
 * timeline (and echo axis) frame shift + f. */
void clock_moved(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift);

/* ------------------------------------------------------------------ */
/* echo path (testcard_echo.c)                                         */

void echo_publish(testcard_t *tc, unsigned long long ahead);
void echo_hear(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift);
void echo_played(testcard_t *tc, unsigned long long from, unsigned long long to, long long shift);
/* Sample s of device frame f with the echo heard there, saturated. */
int16_t with_echo(const testcard_t *tc, int16_t s, unsigned long long f);

/* ------------------------------------------------------------------ */
/* options (testcard_options.c)                                        */

/* What the options say beyond the card's own fields: texts that point
 * into the configuration (the open copies what it keeps) and whether a
 * timeline origin was given. */
struct testcard_texts {
    const char *capture, *playback, *stall_file, *faults, *echo_path_file;
    struct {
        long long ns;
        int given;
    } origin;
};

/* Sets the card's defaults, then reads the options of conf into tc and
 * texts; -EINVAL (the reason logged) on an unknown option or a bad value. */
int read_options(testcard_t *tc, snd_config_t *conf, struct testcard_texts *texts);
/* Drops the faults that the faults option keeps away from this stream
 * (tc->io.stream set); -EINVAL on an unknown direction. */
int limit_faults(testcard_t *tc, struct testcard_texts *texts);

#pragma GCC visibility pop

#endif
