/*
 * The card's options: one descriptor a line (its name, how its value is
 * read and where it goes), read by one loop. README.md tells what each
 * option means.
 */
#include "testcard_card.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* Symbolic names that get_errno accepts, compared exactly and in upper case. A name missing from
   this table is tried as a number there and so is refused. */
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
        /* strtoll reports overflow only through errno, so a value left over from an earlier call
           would make a good number look out of range. */
        errno = 0;
        *out = strtoll(s, &end, 10);
        /* Refuses an empty string, trailing text such as "12ms" and overflow. *out has been
           written by then, so callers must go by the return value. */
        return (end == s || *end || errno) ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

/* Reads a real, an integer or a numeric string as a double. Whole numbers above 2^53 may be
   rounded on the way, which is why read_origin calls get_int64 directly. */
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

/* Gives a positive errno value, or 0 for no error. Names are looked up first; other text and plain
   numbers go through get_number and lose their sign, so "EPIPE", "32" and -32 all give 32 on
   Linux. */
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
        /* Tested before get_number, which would refuse both "none" and an empty string. */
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

/* What a reader returns for a value it cannot take: the loop logs "invalid
 * value of" the option. A reader that explains itself logs and returns
 * -EINVAL instead. */
#define BAD_VALUE 1

/* Stores a pointer to the text held by the configuration node, not a copy: it is good only while
   that node lives and keeps its value. */
static int read_string(snd_config_t *n, void *field)
{
    return snd_config_get_string(n, (const char **)field) < 0 ? BAD_VALUE : 0;
}

static int read_bool(snd_config_t *n, void *field)
{
    int b = snd_config_get_bool(n);
    if (b < 0)
        return BAD_VALUE;
    *(int *)field = b;
    return 0;
}

/* A count or size in frames, or a limit: a number not below zero. */
static int read_unsigned(snd_config_t *n, void *field)
{
    double d;
    /* get_number runs first, so d is set before it is compared. The conversion below drops a
       fraction: 170.9 becomes 170. */
    if (get_number(n, &d) < 0 || d < 0)
        return BAD_VALUE;
    *(unsigned *)field = (unsigned)d;
    return 0;
}

/* A position in frames or a time in ms: a number not below zero. */
static int read_position(snd_config_t *n, void *field)
{
    double d;
    if (get_number(n, &d) < 0 || d < 0)
        return BAD_VALUE;
    *(long long *)field = (long long)d;
    return 0;
}

/* The clock runs at rate * (1 + skew_ppm / 1e6): -500000 halves the speed, while -1e6 would stop
   it and anything lower would turn it backwards. ns_for divides by that speed, so both are
   refused. */
static int read_skew(snd_config_t *n, void *field)
{
    double d;
    if (get_number(n, &d) < 0 || d <= -1e6)
        return BAD_VALUE;
    *(double *)field = d;
    return 0;
}

static int read_echo_gain(snd_config_t *n, void *field)
{
    double d;
    /* Written as a negated range so that NaN, which strtod accepts from a string and for which
       every comparison is false, is refused too. */
    if (get_number(n, &d) < 0 || !(d >= 0 && d <= 1)) {
        SNDERR("testcard: echo_gain must be a number from 0 to 1");
        return -EINVAL;
    }
    *(double *)field = d;
    return 0;
}

static int read_echo_delay(snd_config_t *n, void *field)
{
    double d;
    /* The same range as echo_path_check applies to the delay in its file, so the option and the
       file accept the same values. */
    if (get_number(n, &d) < 0 || !(d >= 0 && d <= ECHO_DELAY_MAX_MS)) {
        SNDERR("testcard: echo_delay_ms must be a number of ms from 0 to %.0f", ECHO_DELAY_MAX_MS);
        return -EINVAL;
    }
    *(double *)field = d;
    return 0;
}

/* Takes the whole texts struct rather than one field, because it sets two. A double is exact only
   up to 2^53 ns, about 104 days, so the value is read as an integer. */
static int read_origin(snd_config_t *n, void *field)
{
    struct testcard_texts *texts = field;
    if (get_int64(n, &texts->origin.ns) < 0)
        return BAD_VALUE;
    /* Tells an origin given as 0 from one not given at all; it stays 0 when the value is refused. */
    texts->origin.given = 1;
    return 0;
}

static int read_errno(snd_config_t *n, void *field)
{
    return get_errno(n, (int *)field) < 0 ? BAD_VALUE : 0;
}

/* Where an option's value goes: a field of the card, or of the texts. */
enum option_place { IN_CARD, IN_TEXTS };

/* One row of the options table. The reader gets its target as void *, so the compiler can't check
   that the field has the type the reader writes: read_unsigned needs an unsigned, read_position a
   long long, read_bool and read_errno an int. */
struct option {
    const char *name;
    int (*read)(snd_config_t *n, void *field); /* NULL: a key alsa-lib uses, ignored */
    enum option_place place;
    /* In bytes from the start of the struct that place selects. */
    size_t offset;
};

/* Each macro fills two members of a row, place and offset, so that they can't disagree. */
#define CARD(field) IN_CARD, offsetof(testcard_t, field)
#define TEXT(field) IN_TEXTS, offsetof(struct testcard_texts, field)

static const struct option options[] = {
    {"comment", NULL, IN_CARD, 0},
    {"type", NULL, IN_CARD, 0},
    {"hint", NULL, IN_CARD, 0},
    {"capture", read_string, TEXT(capture)},
    {"playback", read_string, TEXT(playback)},
    {"stall_file", read_string, TEXT(stall_file)},
    {"echo_path_file", read_string, TEXT(echo_path_file)},
    {"faults", read_string, TEXT(faults)},
    {"loop", read_bool, CARD(loop)},
    {"append", read_bool, CARD(record_append)},
    {"mmap", read_bool, CARD(allow_mmap)},
    {"resume_fails", read_bool, CARD(resume_fails)},
    {"start_on_read", read_bool, CARD(start_on_read)},
    {"timeline", read_bool, CARD(timeline)},
    {"rate", read_unsigned, CARD(rate)},
    {"period_frames", read_unsigned, CARD(period_frames)},
    {"period_min", read_unsigned, CARD(period_min)},
    {"period_max", read_unsigned, CARD(period_max)},
    {"periods_min", read_unsigned, CARD(periods_min)},
    {"periods_max", read_unsigned, CARD(periods_max)},
    {"buffer_max", read_unsigned, CARD(buffer_max)},
    {"xrun_at", read_position, CARD(xrun_at)},
    {"suspend_at", read_position, CARD(suspend_at)},
    {"stall_at", read_position, CARD(stall_at)},
    {"stall_after_ms", read_position, CARD(stall_after_ms)},
    {"stall_ms", read_position, CARD(stall_ms)},
    {"fail_prepare_from", read_unsigned, CARD(fail_prepare_from)},
    {"ready_early", read_unsigned, CARD(ready_early)},
    {"skew_ppm", read_skew, CARD(skew_ppm)},
    {"echo_gain", read_echo_gain, CARD(echo_gain)},
    {"echo_delay_ms", read_echo_delay, CARD(echo_delay_ms)},
    {"timeline_origin_ns", read_origin, IN_TEXTS, 0},
    {"fail_transfers", read_errno, CARD(fail_transfers)},
    {"fail_prepare", read_errno, CARD(fail_prepare)},
};

#undef CARD
#undef TEXT

static const struct option *option_named(const char *id)
{
    size_t i;
    for (i = 0; i < sizeof(options) / sizeof(options[0]); i++)
        if (!strcmp(options[i].name, id))
            return &options[i];
    return NULL;
}

/* Card fields not set here, such as loop or skew_ppm, keep what the caller left in tc; texts is
   cleared as a whole. */
static void set_defaults(testcard_t *tc, struct testcard_texts *texts)
{
    tc->rate = DEFAULT_RATE;
    tc->period_min = DEFAULT_PERIOD_MIN;
    tc->period_max = DEFAULT_PERIOD_MAX;
    tc->periods_min = DEFAULT_PERIODS_MIN;
    tc->periods_max = DEFAULT_PERIODS_MAX;
    tc->buffer_max = DEFAULT_BUFFER_MAX;
    tc->allow_mmap = 1;
    tc->start_on_read = 1;
    /* Zero can't mean "not set" here, since it is a valid position: next_event would fire such an
       event at the start of the run. */
    tc->xrun_at = tc->suspend_at = tc->stall_at = tc->stall_after_ms = NO_POSITION;
    tc->fail_prepare_from = 2;
    tc->source = SOURCE_SILENCE;
    memset(texts, 0, sizeof(*texts));
    texts->capture = "silence";
    /* Never NULL from here on: limit_faults compares it without a check. */
    texts->faults = "both";
}

/* Defaults go in first and each configured key then overwrites its own field. Reading stops at the
   first unknown key or bad value with a negative error, leaving tc and texts partly filled. */
int read_options(testcard_t *tc, snd_config_t *conf, struct testcard_texts *texts)
{
    snd_config_iterator_t i, next;

    set_defaults(tc, texts);
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const struct option *opt;
        const char *id;
        int err;

        if (snd_config_get_id(n, &id) < 0)
            continue;
        opt = option_named(id);
        if (!opt) {
            SNDERR("testcard: unknown option %s", id);
            return -EINVAL;
        }
        if (!opt->read)
            continue;
        /* The offset counts bytes, hence the char pointer. Rows with offset 0 in texts hand over
           the struct itself. */
        err = opt->read(n, (char *)(opt->place == IN_CARD ? (void *)tc : (void *)texts) + opt->offset);
        /* BAD_VALUE is positive, so the err < 0 test below would let it pass; it is turned into
           -EINVAL here. */
        if (err == BAD_VALUE) {
            SNDERR("testcard: invalid value of %s", id);
            return -EINVAL;
        }
        if (err < 0)
            return err;
    }
    return 0;
}

static int faults_here(const testcard_t *tc, enum fault_dirs dirs)
{
    if (dirs == FAULTS_BOTH)
        return 1;
    /* True when both sides agree: playback faults on a playback stream compare 0 with 0 and apply,
       on a capture stream 0 with 1 and don't. */
    return (dirs == FAULTS_CAPTURE) == (tc->io.stream == SND_PCM_STREAM_CAPTURE);
}

/* Needs the texts filled by read_options and the stream direction already set in tc->io. The word
   in faults is checked even when no fault is configured. */
int limit_faults(testcard_t *tc, struct testcard_texts *texts)
{
    enum fault_dirs dirs;

    if (!strcmp(texts->faults, "both"))
        dirs = FAULTS_BOTH;
    else if (!strcmp(texts->faults, "capture"))
        dirs = FAULTS_CAPTURE;
    else if (!strcmp(texts->faults, "playback"))
        dirs = FAULTS_PLAYBACK;
    else {
        SNDERR("testcard: faults must be both, capture or playback");
        return -EINVAL;
    }
    /* For the other direction the fault settings go back to their "off" values, so next_event
       finds no forced event. Whoever uses texts->stall_file must read it after this. */
    if (!faults_here(tc, dirs)) {
        tc->xrun_at = tc->suspend_at = tc->stall_at = tc->stall_after_ms = NO_POSITION;
        tc->resume_fails = 0;
        tc->fail_transfers = 0;
        tc->fail_prepare = 0;
        texts->stall_file = NULL;
    }
    return 0;
}
