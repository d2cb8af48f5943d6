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
 * Options and semantics: README.md next to this file. This file holds the
 * ioplug callbacks and the open; the clock and its fault events, the
 * capture sources, the recording, the timeline, the echo path and the
 * options are each in a testcard_*.c of their own.
 */
#include "testcard_card.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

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
/* open                                                                */

/* What the open's definition gives: the default timeline origin, the
 * recording a reopened device goes on in, the echo ring. */
static int join_definition(testcard_t *tc, const char *name, snd_config_t *conf, snd_pcm_stream_t stream,
                           const struct testcard_texts *texts)
{
    struct definition *d;
    const char *playback = texts->playback;

    if (!(tc->timeline || tc->echo_gain > 0 || tc->echo_path_file))
        return 0;
    d = definition_of(name, conf, now_ns());
    if (!d)
        return -ENOMEM;
    if (!texts->origin.given)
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
        if (!tc->echo)
            return -ENOMEM;
    }
    return 0;
}

/* The capture source, or the recording of what is played. */
static int open_data(testcard_t *tc, snd_pcm_stream_t stream, const struct testcard_texts *texts)
{
    const char *capture = texts->capture, *playback = texts->playback;
    int err;

    if (stream == SND_PCM_STREAM_CAPTURE) {
        err = parse_capture(tc, capture);
        if (err == -EINVAL)
            SNDERR("testcard: invalid capture source \"%s\"", capture);
        return err < 0 ? err : 0;
    }
    if (playback && *playback && strcmp(playback, "none")) {
        const char *path = !strncmp(playback, "wav:", 4) ? playback + 4 : playback;
        if (!(tc->record_path = strdup(path)))
            return -ENOMEM;
        return record_open(tc);
    }
    return 0;
}

/* The hardware parameters the card offers, as hardware would. */
static int offer_params(testcard_t *tc)
{
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    unsigned access[2] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned period_bytes = tc->period_frames * FRAME_BYTES;
    unsigned pmin = tc->period_frames ? tc->period_frames : tc->period_min;
    int err;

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
                                               tc->buffer_max * FRAME_BYTES)) < 0)
        return err;
    return 0;
}

/* Everything the card needs before the ioplug is made. */
static int set_up(testcard_t *tc, const char *name, snd_config_t *conf, snd_pcm_stream_t stream)
{
    struct testcard_texts texts;
    int err;

    if ((err = read_options(tc, conf, &texts)) < 0)
        return err;
    tc->io.stream = stream;
    if ((err = limit_faults(tc, &texts)) < 0)
        return err;
    if (tc->rate == 0 || tc->period_min == 0 || tc->period_max < tc->period_min || tc->periods_min < 1 ||
        tc->periods_max < tc->periods_min) {
        SNDERR("testcard: inconsistent rate or period limits");
        return -EINVAL;
    }
    tc->frames_per_ns = (double)tc->rate * (1.0 + tc->skew_ppm / 1e6) / 1e9;
    if (texts.origin.given)
        tc->origin_ns = texts.origin.ns;
    if (texts.stall_file && *texts.stall_file && !(tc->stall_file = strdup(texts.stall_file)))
        return -ENOMEM;
    if (texts.echo_path_file && *texts.echo_path_file && !(tc->echo_path_file = strdup(texts.echo_path_file)))
        return -ENOMEM;
    if ((err = join_definition(tc, name, conf, stream, &texts)) < 0)
        return err;
    if ((err = open_data(tc, stream, &texts)) < 0)
        return err;

    tc->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tc->timer_fd < 0)
        return -errno;
    if (tc->stall_after_ms != NO_POSITION && tc->stall_ms > 0) {
        tc->stall_begin = now_ns() + tc->stall_after_ms * 1000000LL;
        tc->stall_end = tc->stall_begin + tc->stall_ms * 1000000LL;
    }
    if (tc->stall_ms <= 0)
        tc->stall_at = NO_POSITION;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(testcard)
{
    testcard_t *tc;
    int err;

    (void)root;
    tc = calloc(1, sizeof(*tc));
    if (!tc)
        return -ENOMEM;
    tc->rec_fd = -1;
    tc->timer_fd = -1;
    err = set_up(tc, name, conf, stream);
    if (err < 0) {
        tc_free(tc);
        return err;
    }

    tc->io.version = SND_PCM_IOPLUG_VERSION;
    tc->io.name = "testcard virtual sound card";
    tc->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    tc->io.poll_fd = tc->timer_fd;
    tc->io.poll_events = POLLIN;
    tc->io.mmap_rw = 0;
    tc->io.callback = &testcard_callback;
    tc->io.private_data = tc;

    err = snd_pcm_ioplug_create(&tc->io, name, stream, mode);
    if (err < 0) {
        tc_free(tc);
        return err;
    }
    err = offer_params(tc);
    if (err < 0) {
        snd_pcm_ioplug_delete(&tc->io); /* calls tc_close */
        return err;
    }
    *pcmp = tc->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(testcard);
