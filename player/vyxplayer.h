/*
 * The player handle through which the host bridge drives one player: a
 * reference-counted object that serialises calls with its mutex, keeps
 * the player state and runs the message thread "ff_msg_loop".
 */
#ifndef MORVU_PLAYER_VYXPLAYER_H
#define MORVU_PLAYER_VYXPLAYER_H

#include <pthread.h>
#include <stdint.h>

#include "player/ff_ffplay.h"
#include "player/sdl/sdl_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MP_STATE_IDLE             0
#define MP_STATE_INITIALIZED      1
#define MP_STATE_ASYNC_PREPARING  2
#define MP_STATE_PREPARED         3
#define MP_STATE_STARTED          4
#define MP_STATE_PAUSED           5
#define MP_STATE_COMPLETED        6
#define MP_STATE_STOPPED          7
#define MP_STATE_ERROR            8
#define MP_STATE_END              9

#define EVYXWRONGSTATE (-3)
#define EVYXNOMEM      (-2)

typedef struct VezArazaPlayer VezArazaPlayer;
typedef int (*vyxmp_msg_loop_fn)(void *mp);

/* Locks: every field below except the reference count (atomic), the state
 * (written under the mutex, read atomically without it) and the weak
 * reference (the host's, set before use) is guarded by `mutex`, the player
 * mutex. Lock order: player mutex, then the engine's locks (play mutex,
 * message queue mutex, see ff_ffplay_def.h). */
struct VezArazaPlayer {
    volatile int32_t ref_count;
    pthread_mutex_t mutex;
    FFPlayer *ffplayer;
    vyxmp_msg_loop_fn msg_loop;
    SDL_Thread *msg_thread;
    SDL_Thread _msg_thread;
    int32_t mp_state;
    char *data_source;
    void *weak_thiz;
    int32_t restart;
    int32_t restart_from_beginning;
    int32_t seek_req;
    int64_t seek_msec;
    /* Seek requests accepted and not yet answered by FFP_MSG_SEEK_COMPLETE;
     * the pending flag clears when the last is answered. */
    int32_t seek_outstanding;
    /* Queued seek requests that a later seek replaced before the message
     * thread took them: each is answered with a copy of the completion of
     * the seek that replaced it. */
    int32_t seek_absorbed;
    /* Set while a prepare joins the stopped session's message thread with
     * the mutex released; no other caller may join it meanwhile. */
    int32_t msg_thread_joining;
};

void vyxmp_global_init(void);
void vyxmp_global_uninit(void);
void vyxmp_global_set_log_report(int use_report);
void vyxmp_global_set_log_level(int log_level);
void vyxmp_global_set_inject_callback(vyx_inject_callback cb);
void vyxmp_global_set_audio_output_callback(VyxAudioOutputCallback cb);
void vyxmp_global_set_video_output_callback(VyxVideoOutputCallback cb);
void vyxmp_io_stat_register(void (*cb)(const char *url, int type, int bytes));
void vyxmp_io_stat_complete_register(void (*cb)(const char *url, int64_t read_bytes, int64_t total_size,
                                                int64_t elapsed_time, int64_t total_duration));

VezArazaPlayer *vyxmp_create(vyxmp_msg_loop_fn msg_loop);
int vyxmp_set_data_source(VezArazaPlayer *mp, const char *url);
int vyxmp_prepare_async(VezArazaPlayer *mp);
int vyxmp_start(VezArazaPlayer *mp);
int vyxmp_pause(VezArazaPlayer *mp);
int vyxmp_stop(VezArazaPlayer *mp);
int vyxmp_seek_to(VezArazaPlayer *mp, long msec);
int vyxmp_seek_to_l(VezArazaPlayer *mp, long msec);
void vyxmp_shutdown(VezArazaPlayer *mp);
void vyxmp_shutdown_l(VezArazaPlayer *mp);

VezArazaPlayer *vyxmp_inc_ref(VezArazaPlayer *mp);
void vyxmp_dec_ref(VezArazaPlayer *mp);
void vyxmp_dec_ref_p(VezArazaPlayer **pmp);

/* 1: a message for the caller in *msg (its payload is the caller's);
 * 0: none queued (non-blocking); -1: the queue was aborted. */
int vyxmp_get_msg(VezArazaPlayer *mp, Message *msg, int block);

void vyxmp_change_state_l(VezArazaPlayer *mp, int new_state);
int vyxmp_get_state(VezArazaPlayer *mp);
int vyxmp_is_playing(VezArazaPlayer *mp);
long vyxmp_get_current_position(VezArazaPlayer *mp);
double vyxmp_get_current_time(VezArazaPlayer *mp);
long vyxmp_get_duration(VezArazaPlayer *mp);
long vyxmp_get_playable_duration(VezArazaPlayer *mp);
void vyxmp_set_loop(VezArazaPlayer *mp, int loop);
int vyxmp_get_loop(VezArazaPlayer *mp);
void vyxmp_set_option(VezArazaPlayer *mp, int opt_category, const char *name, const char *value);
void vyxmp_set_option_int(VezArazaPlayer *mp, int opt_category, const char *name, int64_t value);
int vyxmp_set_play_cache(VezArazaPlayer *mp, int ms);
void vyxmp_set_mute(VezArazaPlayer *mp, int on);
void vyxmp_force_display(VezArazaPlayer *mp);
void vyxmp_set_delay_ms(VezArazaPlayer *mp, int ms, int64_t utc_ms);
int vyxmp_get_stream_url(VezArazaPlayer *mp, char **out);
int vyxmp_get_video_codec_info(VezArazaPlayer *mp, char **out);
int vyxmp_get_audio_codec_info(VezArazaPlayer *mp, char **out);
void vyxmp_set_playback_rate(VezArazaPlayer *mp, float rate);
float vyxmp_get_property_float(VezArazaPlayer *mp, int id, float default_value);
void vyxmp_set_property_float(VezArazaPlayer *mp, int id, float value);
int64_t vyxmp_get_property_int64(VezArazaPlayer *mp, int id, int64_t default_value);
void vyxmp_set_property_int64(VezArazaPlayer *mp, int id, int64_t value);
int vyxmp_set_stream_selected(VezArazaPlayer *mp, int stream, int selected);
void vyxmp_set_playback_volume(VezArazaPlayer *mp, float volume);
MediaMeta *vyxmp_get_meta_l(VezArazaPlayer *mp);
void *vyxmp_set_inject_opaque(VezArazaPlayer *mp, void *opaque);
void *vyxmp_set_vyxio_inject_opaque(VezArazaPlayer *mp, void *opaque);
void vyxmp_set_frame_at_time(VezArazaPlayer *mp, const char *dir, int64_t start_ms, int64_t end_ms, int count,
                             int definition);
void *vyxmp_get_weak_thiz(VezArazaPlayer *mp);
void *vyxmp_set_weak_thiz(VezArazaPlayer *mp, void *weak_thiz);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_VYXPLAYER_H */
