/*
 * Frame-at-time snapshots: a player in "get-frame-mode" writes chosen
 * decoded pictures as PNG files into a requested directory and reports each
 * one with FFP_MSG_FRAME_IMAGE.
 *
 * Locking: the request block (FFPlayer.get_img_info) and everything in it
 * are guarded by FFPlayer.frame_at_time_mutex. The API thread changes the
 * request under it; the video decoder thread holds it while it selects and
 * converts a picture (so a new request cannot free the directory it writes
 * into). The mutex is taken before the message queue's.
 */
#ifndef MORVU_PLAYER_FF_FRAME_AT_TIME_H
#define MORVU_PLAYER_FF_FRAME_AT_TIME_H

#include <stdint.h>

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SwsContext;

typedef struct FrameAtTimeRequest {
    char *directory;
    int64_t start_time_ms;
    int64_t end_time_ms;
    int64_t reserved;
    int images_requested;
    int images_remaining;
    int width;   /* of the images; adjusted once to the display aspect ratio */
    int height;
    AVCodecContext *encoder;
    struct SwsContext *scaler;
    /* What the scaler and encoder were made for; they are remade when the
     * picture or the requested size changes. */
    int scaler_src_width, scaler_src_height, scaler_src_format;
    int scaler_dst_width, scaler_dst_height;
    int encoder_width, encoder_height;
} FrameAtTimeRequest;

/* The selection state of one run of the video decoding loop. */
typedef struct FrameAtTimeLoop {
    int have_wanted;          /* a picture was taken; previous_wanted_ms holds its time */
    int64_t previous_wanted_ms;
    int convert_frame_count;  /* images written */
} FrameAtTimeLoop;

/* Sets or replaces the request (directory, times in ms, image count, size
 * definition: 2 = 640x360, 1 = 320x180, else 160x90). A refused request
 * posts FFP_MSG_FRAME_IMAGE (0, -1). */
void ffp_set_frame_at_time(FFPlayer *ffp, const char *directory, int64_t start_ms, int64_t end_ms,
                           int count, int definition);

/* Video decoder thread, "get-frame-mode": considers one decoded picture;
 * returns 1 when snapshotting has ended (all written, or a picture failed
 * four times), else 0. */
int ffp_frame_at_time_select(FFPlayer *ffp, AVFrame *frame, FrameAtTimeLoop *loop);

/* Writes one picture of time ms as a PNG file; 0 when a file was written,
 * else a negative value. The caller holds frame_at_time_mutex. */
int ffp_frame_at_time_convert_image(FFPlayer *ffp, AVFrame *frame, int64_t ms, int width, int height);

/* Frees the request with its scaler, encoder and directory (stream close,
 * player reset). */
void ffp_frame_at_time_free(FFPlayer *ffp);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FRAME_AT_TIME_H */
