/* Tiny WAV reader and writer helpers; see wavfile.h. */
#include "wavfile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Builds the 44-byte header of a PCM file and loads 16-bit PCM files into memory, going through
   byte-wise little-endian helpers so that neither direction depends on the host's byte order or
   alignment. The loader walks the chunks, takes the format from "fmt " and stops at "data", so the
   format has to come first. The samples reach the caller only once all of them are read; a failure
   leaves a null array and a zero count. */
static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void put_le16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static unsigned get_le16(const uint8_t *p)
{
    return (unsigned)p[0] | ((unsigned)p[1] << 8);
}

void wav_make_header(uint8_t h[WAV_HEADER_BYTES], unsigned rate, unsigned channels,
                     unsigned bits, uint32_t data_bytes)
{
    const unsigned block = channels * (bits / 8);
    memcpy(h, "RIFF", 4);
    /* The RIFF size leaves out the 8 bytes up to its own end: 44 - 8 = 36, plus the samples. */
    put_le32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);
    put_le16(h + 22, channels);
    put_le32(h + 24, rate);
    /* Bytes per second: 8000 Hz, mono, 16 bits give a block of 2 and 16000 here. */
    put_le32(h + 28, rate * block);
    put_le16(h + 32, block);
    put_le16(h + 34, bits);
    memcpy(h + 36, "data", 4);
    put_le32(h + 40, data_bytes);
}

int wav_load_s16(const char *path, int16_t **samples, size_t *count, wav_info_t *info)
{
    FILE *f = fopen(path, "rb");
    uint8_t hdr[12], ck[8], fmt[16];
    wav_info_t wi;
    long file_size, pos;
    int have_fmt = 0;
    int err = -EINVAL;

    *samples = NULL;
    *count = 0;
    if (!f)
        return -errno;
    memset(&wi, 0, sizeof(wi));
    if (fseek(f, 0, SEEK_END) != 0 || (file_size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
        goto out;
    if (fread(hdr, 1, 12, f) != 12 || memcmp(hdr, "RIFF", 4) || memcmp(hdr + 8, "WAVE", 4))
        goto out;
    pos = 12;
    for (;;) {
        uint32_t size;
        if (fread(ck, 1, 8, f) != 8)
            goto out;
        pos += 8;
        size = get_le32(ck + 4);
        if (!memcmp(ck, "fmt ", 4)) {
            if (size < 16 || fread(fmt, 1, 16, f) != 16)
                goto out;
            wi.format = get_le16(fmt);
            wi.channels = get_le16(fmt + 2);
            wi.rate = get_le32(fmt + 4);
            wi.bits = get_le16(fmt + 14);
            have_fmt = 1;
            pos += 16;
            /* What remains is the unread tail of a longer chunk: a size of 18 leaves 2 to skip. */
            size -= 16;
        } else if (!memcmp(ck, "data", 4)) {
            long left = file_size - pos;
            if (!have_fmt || wi.format != 1 || wi.bits != 16 || wi.channels == 0)
                goto out;
            /* With 1044 bytes in the file and pos at 44, a size of 0 becomes 1000. */
            if (size == 0 || (long)size > left)
                size = (uint32_t)left;
            wi.data_offset = pos;
            /* Drops a trailing half sample: 1001 bytes become 1000. */
            wi.data_bytes = size & ~1u;
            break;
        }
        /* Chunks are padded to even length and size does not count the pad byte: a size of 5 moves
           pos by 6. */
        pos += (long)size + (size & 1);
        if (fseek(f, pos, SEEK_SET) != 0)
            goto out;
    }
    {
        size_t n = wi.data_bytes / 2, i;
        /* Asks for at least one byte, since malloc(0) may return NULL and would pass for a lack of
           memory. */
        uint8_t *raw = (uint8_t *)malloc(wi.data_bytes ? wi.data_bytes : 1);
        int16_t *out = (int16_t *)malloc((n ? n : 1) * sizeof(int16_t));
        if (!raw || !out) {
            free(raw);
            free(out);
            err = -ENOMEM;
            goto out;
        }
        if (fread(raw, 1, wi.data_bytes, f) != wi.data_bytes) {
            free(raw);
            free(out);
            err = -EIO;
            goto out;
        }
        for (i = 0; i < n; i++)
            out[i] = (int16_t)get_le16(raw + 2 * i);
        free(raw);
        *samples = out;
        *count = n;
    }
    if (info)
        *info = wi;
    err = 0;
out:
    fclose(f);
    return err;
}
