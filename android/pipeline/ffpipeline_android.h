/*
 * The Android pipeline (class "ffpipeline_android_media"): chooses the
 * video decoder node, opens the audio output (AudioTrack), keeps the
 * host's Surface for hardware decoder nodes and the stereo volume of the
 * audio output, and the codec-selection callback.
 *
 * Locking: the surface mutex guards jsurface and the need-reconfigure
 * flag. The volumes are written under the player mutex (API thread) and
 * read when the audio output opens. The callback and its opaque are set
 * under the player mutex before prepare.
 */
#ifndef MORVU_ANDROID_FFPIPELINE_ANDROID_H
#define MORVU_ANDROID_FFPIPELINE_ANDROID_H

#include <jni.h>
#include <stdbool.h>

#include "player/ff_ffpipeline.h"
#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MediaCodecChoice {
    char mime_type[128];
    int profile;
    int level;
    char codec_name[128];
} MediaCodecChoice;

typedef bool (*ffpipeline_select_codec_fn)(void *opaque, MediaCodecChoice *mcc);

FFPipeline *ffpipeline_create_from_android(struct FFPlayer *ffp);

void ffpipeline_lock_surface(FFPipeline *pipeline);
void ffpipeline_unlock_surface(FFPipeline *pipeline);
jobject ffpipeline_get_surface_as_global_ref_l(JNIEnv *env, FFPipeline *pipeline);
jobject ffpipeline_get_surface_as_global_ref(JNIEnv *env, FFPipeline *pipeline);

void ffpipeline_set_vout(FFPipeline *pipeline, SDL_Vout *vout);
int ffpipeline_set_surface(JNIEnv *env, FFPipeline *pipeline, jobject surface);

bool ffpipeline_is_surface_need_reconfigure_l(FFPipeline *pipeline);
void ffpipeline_set_surface_need_reconfigure_l(FFPipeline *pipeline, bool need_reconfigure);

void ffpipeline_set_mediacodec_select_callback(FFPipeline *pipeline, ffpipeline_select_codec_fn callback,
                                               void *opaque);
bool ffpipeline_select_mediacodec_l(FFPipeline *pipeline, MediaCodecChoice *mcc);

void ffpipeline_set_volume(FFPipeline *pipeline, float left, float right);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_FFPIPELINE_ANDROID_H */
