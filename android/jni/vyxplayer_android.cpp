/*
 * Builds a player whose FFPlayer carries an Android video output and pipeline, and forwards to
 * those parts the calls that the Java natives make. Creation attaches the output first, then the
 * pipeline, and links the two before the player is handed out. Later calls do their work under the
 * player's mutex and print their trace lines outside it; vyxmp_android_set_surface_l leaves the
 * locking to its caller.
 */
#include "android/jni/vyxplayer_android.h"

#include <android/log.h>

#include "player/ff_ffplay.h"
#include "player/ff_ffplay_def.h"
#include "player/sdl/sdl_vout.h"
#include "android/video/android_vout.h"

#include "android/vyx_log.h"
#define MPTRACE(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)

extern "C" {

// The caller owns the returned player and gives it up with vyxmp_dec_ref_p. Null means that the
// player, its video output or its pipeline could not be made.
VezArazaPlayer *vyxmp_android_create(vyxmp_msg_loop_fn msg_loop)
{
    VezArazaPlayer *mp = vyxmp_create(msg_loop);
    if (!mp)
        return nullptr;
    FFPlayer *ffp = mp->ffplayer;
    ffp->vout = SDL_VoutAndroid_CreateForAndroidSurface();
    if (!ffp->vout)
        goto fail;
    ffp->pipeline = ffpipeline_create_from_android(ffp);
    if (!ffp->pipeline)
        goto fail;
    ffpipeline_set_vout(ffp->pipeline, ffp->vout);
    return mp;
fail:
    // Nobody else has seen the player yet, so dropping this reference is all the cleanup done
    // here; an output already made stays attached to the FFPlayer.
    vyxmp_dec_ref_p(&mp);
    return nullptr;
}

// The caller must hold mp->mutex. A null surface is passed on to both parts, which is how a
// release takes the window away.
void vyxmp_android_set_surface_l(JNIEnv *env, VezArazaPlayer *mp, jobject android_surface)
{
    if (!mp || !mp->ffplayer || !mp->ffplayer->vout)
        return;
    SDL_VoutAndroid_SetAndroidSurface(env, mp->ffplayer->vout, android_surface);
    ffpipeline_set_surface(env, mp->ffplayer->pipeline, android_surface);
}

void vyxmp_android_set_surface(JNIEnv *env, VezArazaPlayer *mp, jobject android_surface)
{
    if (!mp)
        return;
    MPTRACE("vyxmp_set_android_surface(surface=%p)", (void *)android_surface);
    pthread_mutex_lock(&mp->mutex);
    vyxmp_android_set_surface_l(env, mp, android_surface);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_set_android_surface(surface=%p)=void", (void *)android_surface);
}

void vyxmp_android_set_volume(JNIEnv *env, VezArazaPlayer *mp, float left, float right)
{
    if (!mp)
        return;
    MPTRACE("vyxmp_android_set_volume(%f, %f)", (double)left, (double)right);
    pthread_mutex_lock(&mp->mutex);
    // Without a pipeline the volume is dropped, not kept for later.
    if (mp->ffplayer && mp->ffplayer->pipeline)
        ffpipeline_set_volume(mp->ffplayer->pipeline, left, right);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_android_set_volume(%f, %f)=void", (double)left, (double)right);
}

int vyxmp_android_get_audio_session_id(JNIEnv *env, VezArazaPlayer *mp)
{
    if (!mp)
        return 0;
    MPTRACE("%s()", "vyxmp_android_get_audio_session_id");
    // Stays 0 while the player has no audio output.
    int id = 0;
    pthread_mutex_lock(&mp->mutex);
    if (mp->ffplayer && mp->ffplayer->aout)
        id = SDL_AoutGetAudioSessionId(mp->ffplayer->aout);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("%s()=%d", "vyxmp_android_get_audio_session_id", id);
    return id;
}

void vyxmp_android_set_mediacodec_select_callback(VezArazaPlayer *mp, ffpipeline_select_codec_fn callback,
                                                  void *opaque)
{
    if (!mp)
        return;
    MPTRACE("vyxmp_android_set_mediacodec_select_callback()");
    pthread_mutex_lock(&mp->mutex);
    if (mp->ffplayer && mp->ffplayer->pipeline)
        ffpipeline_set_mediacodec_select_callback(mp->ffplayer->pipeline, callback, opaque);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_android_set_mediacodec_select_callback()=void");
}

// The buffer is filled under the mutex and must have room for capacity bytes.
int vyxmp_android_get_last_frame(VezArazaPlayer *mp, uint8_t *buffer, int capacity)
{
    if (!mp || !buffer || capacity <= 0)
        return 0;
    pthread_mutex_lock(&mp->mutex);
    int n = ffp_get_last_frame(mp->ffplayer, buffer, capacity);
    pthread_mutex_unlock(&mp->mutex);
    return n;
}

void vyxmp_android_set_force_display(VezArazaPlayer *mp)
{
    if (!mp)
        return;
    pthread_mutex_lock(&mp->mutex);
    ffp_set_force_display(mp->ffplayer);
    pthread_mutex_unlock(&mp->mutex);
}

}  // extern "C"
