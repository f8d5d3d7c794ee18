/*
 * The stream layer under the engine object: opening and closing a stream
 * (the read, decoder and refresh threads) and the few operations that the
 * control functions ask of an open stream.
 *
 * The engine calls the layer installed here: its own by default; tests
 * install another to drive the state machine without real streams.
 */
#ifndef MORVU_PLAYER_FF_STREAM_H
#define MORVU_PLAYER_FF_STREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct FFPlayer;
struct StreamState;
struct AVFormatContext;
struct AVInputFormat;

typedef struct FFStreamLayer {
    /* Opens the stream and starts its threads; null on failure. */
    struct StreamState *(*open)(struct FFPlayer *ffp, const char *filename,
                                const struct AVInputFormat *iformat);
    /* Joins the stream's threads and frees it. */
    void (*close)(struct FFPlayer *ffp, struct StreamState *is);
    /* Sets the abort flag that ends the stream's threads. */
    void (*abort)(struct StreamState *is);
    void (*set_pause)(struct FFPlayer *ffp, struct StreamState *is, int pause_on);
    int (*is_paused)(struct StreamState *is);
    void (*toggle_buffering)(struct FFPlayer *ffp, struct StreamState *is, int on);
    /* Asks the read thread for a seek to pos (microseconds). */
    void (*seek)(struct FFPlayer *ffp, struct StreamState *is, int64_t pos_us);
    /* Seconds; NAN when unknown. */
    double (*master_clock)(struct StreamState *is);
    /* The position (microseconds) recorded by the last seek. */
    int64_t (*seek_pos)(struct StreamState *is);
    struct AVFormatContext *(*input)(struct StreamState *is);
    void (*set_play_cache)(struct StreamState *is, int ms);
    void (*set_force_refresh)(struct StreamState *is);
    /* Clears pending accurate-seek requests and wakes their waiters. */
    void (*cancel_accurate_seek)(struct StreamState *is);
    /* Opens or closes the decoder of one stream (0 or a negative error). */
    int (*component_open)(struct FFPlayer *ffp, int stream_index);
    void (*component_close)(struct FFPlayer *ffp, int stream_index);
} FFStreamLayer;

/* The engine's own layer: stream open and close with the read, decoder
 * and refresh threads. */
const FFStreamLayer *ffp_default_stream_layer(void);

/* Installs a layer (null: the engine's own); returns the previous one. */
const FFStreamLayer *ffp_set_stream_layer(const FFStreamLayer *layer);
const FFStreamLayer *ffp_stream_layer(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_STREAM_H */
