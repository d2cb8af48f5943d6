/* Tiny WAV (RIFF, PCM) reader and writer helpers of the virtual sound card.
 * Plain C, no dependencies: built into the card plugin and into the tests'
 * support library (also for the 32-bit MIPS target). */
#ifndef TESTCARD_WAVFILE_H
#define TESTCARD_WAVFILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WAV_HEADER_BYTES 44

typedef struct wav_info {
    unsigned format;     /* 1 = PCM */
    unsigned channels;
    unsigned rate;
    unsigned bits;       /* bits per sample */
    long data_offset;    /* file offset of the first sample byte */
    uint32_t data_bytes; /* size of the data chunk as usable (see wav_load) */
} wav_info_t;

/* The canonical 44-byte header of a PCM file with data_bytes bytes of samples. */
void wav_make_header(uint8_t header[WAV_HEADER_BYTES], unsigned rate, unsigned channels,
                     unsigned bits, uint32_t data_bytes);

/* Reads a whole 16-bit PCM file into a malloc'ed array of samples (interleaved,
 * host order). A header whose sizes are stale (a recording still open, or cut
 * by a crash) is tolerated: the data chunk is taken to end where the file ends
 * if its size field is 0 or larger than what the file holds. Returns 0 or a
 * negative errno (-EINVAL for a file that is not 16-bit PCM WAV). */
int wav_load_s16(const char *path, int16_t **samples, size_t *count, wav_info_t *info);

#ifdef __cplusplus
}
#endif

#endif
