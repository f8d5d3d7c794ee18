/*
 * The playback engine object: global set-up, options, control operations
 * and the hooks it installs in the media framework's hook context.
 */
#ifndef MORVU_PLAYER_FF_FFPLAY_H
#define MORVU_PLAYER_FF_FFPLAY_H

#include <stdint.h>

#include <stddef.h>

#include "player/ff_ffplay_def.h"
#include "player/vyx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FFP_OPT_CATEGORY_FORMAT 1
#define FFP_OPT_CATEGORY_CODEC  2
#define FFP_OPT_CATEGORY_SWS    3
#define FFP_OPT_CATEGORY_PLAYER 4
#define FFP_OPT_CATEGORY_SWR    5

/* Results of the control operations besides 0 and the media framework's. */
#define EVYXNOSTREAM (-4)

extern const struct AVClass ffp_context_class;

const char *vyxmp_version(void);

/* Posting into the player's message queue, from any thread. A post the
 * queue refuses (aborted, out of memory) is dropped without notice. */
void ffp_post_msg1(FFPlayer *ffp, int what);
void ffp_post_msg2(FFPlayer *ffp, int what, int arg1);
void ffp_post_msg3(FFPlayer *ffp, int what, int arg1, int arg2);
/* Posts a private copy of length bytes of data (the caller keeps data). */
void ffp_post_msg_payload(FFPlayer *ffp, int what, int arg1, int arg2, const void *data, size_t length);
/* Drops every queued message of that kind. */
int ffp_remove_msg(FFPlayer *ffp, int what);

void ffp_global_init(void);
void ffp_global_uninit(void);
void ffp_global_set_log_report(int use_report);
void ffp_global_set_log_level(int android_priority);
int ffp_log_level_to_android_priority(int av_level);
int ffp_android_priority_to_log_level(int android_priority);

typedef int (*vyx_inject_callback)(void *opaque, int what, void *data, size_t data_size);
void ffp_global_set_inject_callback(vyx_inject_callback cb);
int inject_callback(void *opaque, int what, void *data, size_t data_size);
void ffp_io_stat_register(void (*cb)(const char *url, int type, int bytes));
void ffp_io_stat_complete_register(void (*cb)(const char *url, int64_t read_bytes, int64_t total_size,
                                              int64_t elapsed_time, int64_t total_duration));

FFPlayer *ffp_create(void);
void ffp_destroy(FFPlayer *ffp);
void ffp_destroy_p(FFPlayer **pffp);
void ffp_reset(FFPlayer *ffp);

void ffp_set_option(FFPlayer *ffp, int opt_category, const char *name, const char *value);
void ffp_set_option_int(FFPlayer *ffp, int opt_category, const char *name, int64_t value);
void ffp_set_overlay_format(FFPlayer *ffp, int chroma_fourcc);
const char *ffp_error_text(int errnum);

void *ffp_set_inject_opaque(FFPlayer *ffp, void *opaque);
void *ffp_set_vyxio_inject_opaque(FFPlayer *ffp, void *opaque);

int ffp_prepare_async_l(FFPlayer *ffp, const char *file_name);
int ffp_start_from_l(FFPlayer *ffp, long msec);
int ffp_start_l(FFPlayer *ffp);
int ffp_pause_l(FFPlayer *ffp);
int ffp_is_paused_l(FFPlayer *ffp);
int ffp_stop_l(FFPlayer *ffp);
int ffp_wait_stop_l(FFPlayer *ffp);
int ffp_seek_to_l(FFPlayer *ffp, long msec);
long ffp_get_current_position_l(FFPlayer *ffp);
long ffp_get_duration_l(FFPlayer *ffp);
long ffp_get_playable_duration_l(FFPlayer *ffp);
void ffp_set_loop(FFPlayer *ffp, int loop);
int ffp_get_loop(FFPlayer *ffp);
/* The master clock of the open stream (seconds; NAN without one). */
double ffp_stream_master_clock(FFPlayer *ffp);

void ffp_set_stream_url(FFPlayer *ffp, const char *url);
/* The same for a URL decoded from the private scheme, never logged. */
void ffp_set_stream_url_private(FFPlayer *ffp, const char *url);
void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec);
void ffp_set_audio_codec_info(FFPlayer *ffp, const char *module, const char *codec);
void ffp_set_subtitle_codec_info(FFPlayer *ffp, const char *module, const char *codec);
/* A new heap copy (av_free) of the description, null when there is none;
 * -1 for a null out pointer. */
int ffp_get_video_codec_info(FFPlayer *ffp, char **out);
int ffp_get_audio_codec_info(FFPlayer *ffp, char **out);
void ffp_set_playback_rate(FFPlayer *ffp, float rate);
void ffp_set_playback_volume(FFPlayer *ffp, float volume);
MediaMeta *ffp_get_meta_l(FFPlayer *ffp);
/* A new heap copy (av_free) of the stream URL, or of url decoded when no
 * stream URL is set yet; -1 for a null argument. */
int ffp_get_stream_url(FFPlayer *ffp, char **out, const char *url);
void ffp_set_play_cache(FFPlayer *ffp, int ms);
void ffp_set_force_display(FFPlayer *ffp);

/* Process-wide data-output callbacks (stored by the utility registry). */
void ffp_global_set_audio_output_callback(VyxAudioOutputCallback cb);
void ffp_global_set_video_output_callback(VyxVideoOutputCallback cb);

/* Copies url into out for logging: a private URL (or any when hide_all)
 * as its scheme and length only; otherwise with the values of secret
 * query parameters (passphrase, token, ...) masked. */
const char *ffp_loggable_url(const char *url, int hide_all, char *out, size_t out_size);
/* 1 when an option of this name carries a secret (passphrase, cookies,
 * headers, keys, ...), whose value is never logged. */
int ffp_is_secret_option(const char *name);

/* The process-wide flush packet that marks discontinuities in the packet
 * queues: an empty packet whose data points at the packet itself. */
extern struct AVPacket flush_pkt;

/* Properties and statistics. */
float ffp_get_property_float(FFPlayer *ffp, int id, float default_value);
void ffp_set_property_float(FFPlayer *ffp, int id, float value);
int64_t ffp_get_property_int64(FFPlayer *ffp, int id, int64_t default_value);
void ffp_set_property_int64(FFPlayer *ffp, int id, int64_t value);
void ffp_track_statistic_l(FFPlayer *ffp, AVStream *st, PacketQueue *q, FFTrackCacheStatistic *cache);
void ffp_audio_statistic_l(FFPlayer *ffp);
void ffp_video_statistic_l(FFPlayer *ffp);
void ffp_statistic_l(FFPlayer *ffp);
int ffp_get_rotation(AVStream *st);
int ffp_get_video_rotate_degrees(FFPlayer *ffp);
/* Selects or deselects a stream: a request that the read thread carries out
 * between two reads (the caller waits for its result, up to a bound). */
int ffp_set_stream_selected(FFPlayer *ffp, int stream, int selected);
/* Read thread: carries out a pending selection request; 1 when it did. */
int ffp_stream_select_serve(FFPlayer *ffp);
/* Read thread: 1 when its loop starts taking requests, 2 when it ends. */
void ffp_stream_select_set_state(FFPlayer *ffp, int state);
/* Copies the last shown RV32 picture (height x pitch bytes) when the
 * buffer holds it; the byte count, or 0. */
int ffp_get_last_frame(FFPlayer *ffp, uint8_t *buffer, int length);

/* Buffering control: the caller of the _l form holds the stream's play
 * mutex. */
void ffp_toggle_buffering_l(FFPlayer *ffp, int start_buffering);
void ffp_toggle_buffering(FFPlayer *ffp, int start_buffering);
void ffp_check_buffering_l(FFPlayer *ffp);

/* Pause and step of the open stream; the caller of the _l forms holds the
 * stream's play mutex. */
void pause_clocks_l(FFPlayer *ffp, int pause_on);
void update_effective_pause_l(FFPlayer *ffp);
void set_pause_request_l(FFPlayer *ffp, int pause_on);
void set_pause_request(FFPlayer *ffp, int pause_on);
void step_one_picture_l(FFPlayer *ffp);

/* The software video decoding loop run by the software decoder node. */
int ffp_video_thread(FFPlayer *ffp);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FFPLAY_H */
