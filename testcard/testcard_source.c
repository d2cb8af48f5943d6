/*
 * The card's capture sources: silence, a tone, or a WAV file (mono, at the
 * card's rate), played once or in a loop.
 */
#include "testcard_card.h"

#include <stdlib.h>
#include <string.h>

#include "wavfile.h"

/* Returns 0 or a negative errno. In the WAV case the source is switched only once the file has
   loaded and proved mono. */
int parse_capture(testcard_t *tc, const char *s)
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
            /* strtod leaves end at its start when it finds no number, so "tone:" and "tone::500"
               are refused, while "tone:440" keeps amplitude 8000. */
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
        /* The prefix is optional, but "wav:tone" is the way to reach a file named tone. */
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

int16_t source_sample(const testcard_t *tc, unsigned long long idx)
{
    switch (tc->source) {
    case SOURCE_TONE: {
        /* Dropping whole cycles keeps the sine's argument small at large idx: 440 Hz at rate 8000,
           idx 25 gives 1.375, so 0.375. */
        double cycles = fmod(tc->tone_freq * (double)idx / (double)tc->rate, 1.0);
        double v = tc->tone_amp * sin(2.0 * M_PI * cycles);
        /* The parsed amplitude has no limit, so clip before narrowing. */
        if (v > 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        return (int16_t)lrint(v);
    }
    case SOURCE_WAV:
        /* Also keeps the modulo below from dividing by zero. */
        if (tc->wav_len == 0)
            return 0;
        if (idx >= tc->wav_len) {
            if (!tc->loop)
                return 0;
            /* With 100 samples, idx 250 reads sample 50. */
            idx %= tc->wav_len;
        }
        return tc->wav[idx];
    default:
        return 0;
    }
}
