/*
 * The card's recording of what was played: a WAV file whose header is
 * rewritten every second, so that it is valid while the device is open.
 */
#include "testcard_card.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "wavfile.h"

void record_header(testcard_t *tc, long long now)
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

int record_open(testcard_t *tc)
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
void record_at(testcard_t *tc, const uint8_t *data, size_t bytes, unsigned long long at, long long now)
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

void record(testcard_t *tc, const uint8_t *data, size_t bytes, long long now)
{
    record_at(tc, data, bytes, tc->rec_bytes, now);
}
