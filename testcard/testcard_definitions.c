/*
 * The definitions seen in this process: what the devices of one definition
 * share across opens and closes (the default timeline origin, whether the
 * recording was started, the echo ring).
 */
#include "testcard_card.h"

#include <stdlib.h>
#include <string.h>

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
struct definition *definition_of(const char *name, snd_config_t *conf, long long now)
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
struct echo_ring *echo_ring_of(struct definition *d, size_t frames)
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
int recording_started_before(struct definition *d)
{
    int before;
    pthread_mutex_lock(&definitions_lock);
    before = d->recording_started;
    d->recording_started = 1;
    pthread_mutex_unlock(&definitions_lock);
    return before;
}
