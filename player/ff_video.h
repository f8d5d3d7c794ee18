/*
 * Video decoding, refresh and display of an open stream.
 *
 * Three threads: the video decoder thread "ff_video_dec" runs the decoder
 * node, whose software form (ffp_video_thread) decodes with FFmpeg and
 * queues every picture through ffp_queue_picture; the subtitle decoder
 * thread "ff_subtitle_dec" fills the subtitle queue; the refresh thread
 * "ff_vout" times the queued pictures against the master clock, drops late
 * ones, expires subtitles and shows pictures through the video output (or
 * the host's video output callback in multi-player mode).
 *
 * The picture queue's consumer side belongs to the refresh thread alone.
 */
#ifndef MORVU_PLAYER_FF_VIDEO_H
#define MORVU_PLAYER_FF_VIDEO_H

#include <stddef.h>
#include <stdint.h>

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SHOW_MODE_NONE
#define SHOW_MODE_NONE  (-1)
#define SHOW_MODE_VIDEO 0
#endif

/* Refresh period of the refresh thread, seconds. */
#define FFP_REFRESH_RATE 0.01
/* Bounds of the A/V synchronisation threshold, seconds. */
#define FFP_AV_SYNC_THRESHOLD_MIN 0.04
#define FFP_AV_SYNC_THRESHOLD_MAX 0.1
/* Pictures longer than this are repeated rather than their delay doubled. */
#define FFP_AV_SYNC_FRAMEDUP_THRESHOLD 0.15
/* Accurate seek: a picture this close to the target (us) counts as there. */
#define FFP_ACCURATE_SEEK_TOLERANCE_US 1200000
/* Sender wall-clock times (ms) at or below this are not used. */
#define FFP_SENDER_TIME_MIN_MS 1550819068LL
/* Metadata key of the sender's text on key frames. */
#define FFP_SENDER_TEXT_KEY "quor_info"
/* The sender time: 13 decimal characters after the first 7. */
#define FFP_SENDER_TIME_OFFSET 7
#define FFP_SENDER_TIME_DIGITS 13
/* Latency probe: tolerated distance from the latency target, seconds. */
#define FFP_LATENCY_TOLERANCE 0.3
/* Bytes of a subtitle text posted with FFP_MSG_SUBTITLE_TEXT. */
#define FFP_SUBTITLE_TEXT_SIZE 4096

/* Thread "ff_video_dec" (SDL_ThreadFunction on the FFPlayer): runs the
 * player's decoder node; 0 without a node. */
int video_decoder_thread(void *arg);
/* The software decoding loop run by the software decoder node: 0, or
 * AVERROR(ENOMEM) when no frame can be allocated. */
int ffp_video_thread(FFPlayer *ffp);
/* One decoded picture to queue: 1, 0 for none (dropped early or nothing
 * decoded), -1 at abort. */
int video_get_frame(FFPlayer *ffp, AVFrame *frame);
/* Queues a picture into the picture queue, taking over the frame's
 * reference: 0 queued (or not queued when no overlay could be made),
 * 1 dropped by accurate seek, -1 aborted. */
int ffp_queue_picture(FFPlayer *ffp, AVFrame *src_frame, int64_t pos, int serial, double pts,
                      double duration);
/* (Re)creates the overlay of the picture-queue slot being written. */
void picture_overlay_alloc(FFPlayer *ffp, int frame_format);

/* Thread "ff_vout" (SDL_ThreadFunction on the FFPlayer). */
int video_refresh_thread(void *arg);
/* One refresh; lowers *remaining_time (seconds) to the time until the next
 * picture is due. */
void video_refresh_step(FFPlayer *ffp, double *remaining_time);
/* The delay before the next picture, from the nominal delay and the
 * distance of the video clock from the master clock. */
double picture_target_delay(FFPlayer *ffp, StreamState *is, double delay);
/* How long picture a is shown before b. */
double picture_duration(StreamState *is, Frame *a, Frame *b);
/* Sets the video clock and syncs the external clock to it. */
void video_clock_update(StreamState *is, double pts, int serial);

/* Shows the last shown picture with its side work (subtitle text, latency
 * probe, statistics, messages). */
void display_picture(FFPlayer *ffp);
/* display_picture when there is a video stream. */
void video_show_current(FFPlayer *ffp);
/* Shows the last shown picture again, nothing else. */
void video_redisplay_last(FFPlayer *ffp);
/* Calls the registered video output callback with the host opaque: its
 * result, or -1 when the player, the pixels, a positive size, the opaque
 * or the callback is missing. */
int video_output_callback_call(FFPlayer *ffp, int width, int height, int pitch, uint8_t *pixels,
                               int size);

/* The latency probe of a shown key frame's sender text: reads the sender's
 * wall-clock time and moves the latency target. Texts too short or not
 * decimal are ignored (but still reported to the hook context). */
void video_latency_probe(FFPlayer *ffp, const char *sender_text);
/* The sender time (ms) in the text: the decimal number in the 13
 * characters after the first 7; 0 when the text is too short or holds no
 * number there. Reads at most 20 bytes of text. */
int64_t video_sender_time_ms(const char *sender_text);

/* Thread "ff_subtitle_dec" (SDL_ThreadFunction on the FFPlayer). */
int subtitle_decoder_thread(void *arg);
/* The text of an ASS dialogue line (after the first ':' and nine ','), with
 * each "\N" turned into a newline and a final newline dropped, written into
 * text (text_size bytes, always terminated when text_size > 0). The length
 * written + 1, or 0 when the line has no text part. */
int subtitle_text_from_ass(const char *ass, char *text, size_t text_size);

/* Asks the read thread for a seek (ignored while one is pending). */
void stream_seek(StreamState *is, int64_t pos, int64_t rel, int seek_by_bytes);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_VIDEO_H */
