/*
 * Supplies the player with video decoder nodes and an audio output on Android, and holds the Java
 * Surface that hardware decoding draws into. Creation fills a function table through which the
 * open, init and configure steps are reached, while the exported functions feed the state those
 * steps use: Surface, video output, volumes and codec-selection callback. A new Surface is
 * announced by a flag: ffpipeline_set_surface stores it and raises need-reconfigure under the
 * surface mutex, for the decoder side to pick up. Functions ending in _l leave locking to the
 * caller.
 */
#include "android/pipeline/ffpipeline_android.h"

#include <android/log.h>

#include <atomic>

#include "android/audio/android_audiotrack.h"
#include "android/audio/android_opensles.h"
#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"
#include "android/mediacodec/ffpipenode_android_mediacodec_vdec.h"
#include "android/video/android_vout.h"
#include "player/ff_ffplay_def.h"
#include "player/sdl/sdl_mutex.h"

#include "android/vyx_log.h"

struct FFPipeline_Opaque {
    FFPlayer *ffp;
    SDL_mutex *surface_mutex;
    // Global reference owned here: made in ffpipeline_set_surface, deleted there on replacement or
    // in func_destroy.
    jobject jsurface;
    std::atomic<bool> is_surface_need_reconfigure; /* written under surface_mutex, read without it as a quick test */
    ffpipeline_select_codec_fn mediacodec_select_callback;
    void *mediacodec_select_callback_opaque;
    // Borrowed: stored as given, neither referenced nor freed by the pipeline.
    SDL_Vout *weak_vout;
    // Kept even while no audio output is open, so that func_open_audio_output can start the next
    // one at this level.
    float left_volume;
    float right_volume;
};

namespace {

const SDL_Class kPipelineClass = {"ffpipeline_android_media"};

// Guards the exported functions that take a pipeline: one of another class would have a different
// structure behind opaque. It compares the address of the class, not its name.
bool check_ffpipeline(FFPipeline *pipeline, const char *func_name)
{
    if (!pipeline || !pipeline->opaque || !pipeline->opaque_class) {
        ALOGE("%s.%s: invalid pipeline\n", pipeline && pipeline->opaque_class ? pipeline->opaque_class->name
                                                                                : "null",
              func_name);
        return false;
    }
    if (pipeline->opaque_class != &kPipelineClass) {
        ALOGE("%s.%s: unsupported method\n", pipeline->opaque_class->name, func_name);
        return false;
    }
    return true;
}

void func_destroy(FFPipeline *pipeline)
{
    FFPipeline_Opaque *opaque = pipeline->opaque;
    SDL_DestroyMutexP(&opaque->surface_mutex);
    // Deleting a global reference needs a JNIEnv that belongs to the calling thread, so one is set
    // up for whichever thread tears the pipeline down.
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("amediacodec-pipeline:destroy: SetupThreadEnv failed\n");
        return;
    }
    Z2B_DeleteGlobalRef__p(env, &opaque->jsurface);
}

/* 0 exactly while some player of the process creates a MediaCodec node in
 * open_video_decoder: a second player finds it 0 and decodes in software. */
std::atomic<int32_t> g_mediacodec_node_creation_free{1};

bool any_mediacodec_option(const FFPlayer *ffp)
{
    return ffp->mediacodec_all_videos || ffp->mediacodec_avc || ffp->mediacodec_hevc || ffp->mediacodec_mpeg2;
}

// Falls back to the ffplay node whenever no MediaCodec node results: no option set, another player
// busy creating one, or creation failing.
FFPipenode *func_open_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    FFPipeline_Opaque *opaque = pipeline->opaque;
    FFPipenode *node = nullptr;
    // The value 2 picks the buffer node; with any other value, a set option leads to the Surface
    // node.
    const bool buffer_node = ffp->mediacodec_avc == 2;
    if (buffer_node || any_mediacodec_option(ffp)) {
        int32_t expected = 1;
        // A try, not a wait: the first player swaps 1 for 0 and goes on, while a second one
        // arriving meanwhile fails the exchange and leaves node null.
        if (g_mediacodec_node_creation_free.compare_exchange_strong(expected, 0)) {
            node = buffer_node
                       ? ffpipenode_create_video_decoder_from_android_mediacodec_buffer(ffp, pipeline, opaque->weak_vout)
                       : ffpipenode_create_video_decoder_from_android_mediacodec(ffp, pipeline, opaque->weak_vout);
            // Given back as soon as creation ends, not when the node dies, so a player opening
            // later can still get a MediaCodec node.
            g_mediacodec_node_creation_free.store(1);
        }
    }
    if (!node)
        node = ffpipenode_create_video_decoder_from_ffplay(ffp);
    return node;
}

SDL_Aout *func_open_audio_output(FFPipeline *pipeline, FFPlayer *ffp)
{
    SDL_Aout *aout = ffp->opensles ? SDL_AoutAndroid_CreateForOpenSLES() : SDL_AoutAndroid_CreateForAudioTrack();
    // A volume set before this point was only stored, so it has to be applied to the new output
    // here.
    if (aout)
        SDL_AoutSetStereoVolume(aout, pipeline->opaque->left_volume, pipeline->opaque->right_volume);
    return aout;
}

// Has no software fallback, unlike func_open_video_decoder: with no MediaCodec option set the
// caller gets null.
FFPipenode *func_init_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!any_mediacodec_option(ffp))
        return nullptr;
    return ffpipenode_init_decoder_from_android_mediacodec(ffp, pipeline, pipeline->opaque->weak_vout);
}

int func_config_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    // Without a node there is nothing to configure, which counts as success.
    if (!ffp->node_vdec)
        return 0;
    int ret = ffpipenode_config_from_android_mediacodec(ffp, pipeline, pipeline->opaque->weak_vout, ffp->node_vdec);
    // A failed configuration has freed the node.
    if (ret != 0)
        ffp->node_vdec = nullptr;
    return ret;
}

}  // namespace

extern "C" {

FFPipeline *ffpipeline_create_from_android(FFPlayer *ffp)
{
    ALOGD("ffpipeline_create_from_android()\n");
    FFPipeline *pipeline = ffpipeline_alloc(&kPipelineClass, sizeof(FFPipeline_Opaque));
    if (!pipeline)
        return nullptr;
    FFPipeline_Opaque *opaque = pipeline->opaque;
    opaque->ffp = ffp;
    opaque->surface_mutex = SDL_CreateMutex();
    opaque->left_volume = 1.0f;
    opaque->right_volume = 1.0f;
    // func_destroy is not installed yet at this point, so freeing the pipeline here does not run
    // it.
    if (!opaque->surface_mutex) {
        ALOGE("ffpipeline-android:create SDL_CreateMutex failed\n");
        ffpipeline_free_p(&pipeline);
        return nullptr;
    }
    pipeline->func_destroy = func_destroy;
    pipeline->func_open_video_decoder = func_open_video_decoder;
    pipeline->func_open_audio_output = func_open_audio_output;
    pipeline->func_init_video_decoder = func_init_video_decoder;
    pipeline->func_config_video_decoder = func_config_video_decoder;
    return pipeline;
}

// Lets a caller put several _l calls into one critical section, so that the Surface and its flag
// are seen as one state. Each lock needs its matching unlock.
void ffpipeline_lock_surface(FFPipeline *pipeline)
{
    if (check_ffpipeline(pipeline, __func__))
        SDL_LockMutex(pipeline->opaque->surface_mutex);
}

void ffpipeline_unlock_surface(FFPipeline *pipeline)
{
    if (check_ffpipeline(pipeline, __func__))
        SDL_UnlockMutex(pipeline->opaque->surface_mutex);
}

// Expects the surface mutex held. The caller owns the returned reference and must delete it; it
// stays valid after ffpipeline_set_surface drops the pipeline's own.
jobject ffpipeline_get_surface_as_global_ref_l(JNIEnv *env, FFPipeline *pipeline)
{
    if (!check_ffpipeline(pipeline, __func__))
        return nullptr;
    FFPipeline_Opaque *opaque = pipeline->opaque;
    if (!opaque->surface_mutex || !opaque->jsurface)
        return nullptr;
    return env->NewGlobalRef(opaque->jsurface);
}

jobject ffpipeline_get_surface_as_global_ref(JNIEnv *env, FFPipeline *pipeline)
{
    if (!check_ffpipeline(pipeline, __func__) || !pipeline->opaque->surface_mutex)
        return nullptr;
    // Without the lock, ffpipeline_set_surface could delete jsurface between the read and
    // NewGlobalRef.
    SDL_LockMutex(pipeline->opaque->surface_mutex);
    jobject ref = ffpipeline_get_surface_as_global_ref_l(env, pipeline);
    SDL_UnlockMutex(pipeline->opaque->surface_mutex);
    return ref;
}

void ffpipeline_set_vout(FFPipeline *pipeline, SDL_Vout *vout)
{
    if (check_ffpipeline(pipeline, __func__))
        pipeline->opaque->weak_vout = vout;
}

int ffpipeline_set_surface(JNIEnv *env, FFPipeline *pipeline, jobject surface)
{
    ALOGD("%s()\n", __func__);
    if (!check_ffpipeline(pipeline, __func__))
        return -1;
    FFPipeline_Opaque *opaque = pipeline->opaque;
    if (!opaque->surface_mutex)
        return -1;
    SDL_LockMutex(opaque->surface_mutex);
    jobject prev = opaque->jsurface;
    // Two references to one Java object can differ as pointers, hence IsSameObject. Setting the
    // same Surface again, or null over null, must not force a codec rebuild.
    if (prev == surface || (prev && surface && env->IsSameObject(prev, surface))) {
        SDL_UnlockMutex(opaque->surface_mutex);
        return 0;
    }
    // Buffers of a codec drawing into the old Surface must not go back to it.
    // The buffer node's codec draws into no Surface and is not rebuilt: it
    // stays, or none of its output buffers would ever go back to it.
    const bool draws_surface = !opaque->ffp || opaque->ffp->mediacodec_avc != 2;
    if (opaque->weak_vout && draws_surface)
        SDL_VoutAndroid_setAMediaCodec(opaque->weak_vout, nullptr);
    // The reference passed in may be local to the JNI call, so the pipeline makes its own.
    opaque->jsurface = surface ? env->NewGlobalRef(surface) : nullptr;
    // Raised after jsurface is replaced, so whoever sees the flag and then takes the mutex finds
    // the new Surface.
    if (draws_surface)
        opaque->is_surface_need_reconfigure = true;
    if (prev)
        env->DeleteGlobalRef(prev);
    SDL_UnlockMutex(opaque->surface_mutex);
    return 0;
}

bool ffpipeline_is_surface_need_reconfigure_l(FFPipeline *pipeline)
{
    if (!check_ffpipeline(pipeline, __func__))
        return false;
    return pipeline->opaque->is_surface_need_reconfigure;
}

// ffpipeline_set_surface only raises the flag; lowering it after a reconfiguration is left to
// callers of this function.
void ffpipeline_set_surface_need_reconfigure_l(FFPipeline *pipeline, bool need_reconfigure)
{
    ALOGD("%s(%d)\n", __func__, (int)need_reconfigure);
    if (check_ffpipeline(pipeline, __func__))
        pipeline->opaque->is_surface_need_reconfigure = need_reconfigure;
}

// A null callback switches selection off: ffpipeline_select_mediacodec_l then returns false.
void ffpipeline_set_mediacodec_select_callback(FFPipeline *pipeline, ffpipeline_select_codec_fn callback,
                                               void *opaque)
{
    ALOGD("%s\n", __func__);
    if (!check_ffpipeline(pipeline, __func__))
        return;
    pipeline->opaque->mediacodec_select_callback = callback;
    pipeline->opaque->mediacodec_select_callback_opaque = opaque;
}

bool ffpipeline_select_mediacodec_l(FFPipeline *pipeline, MediaCodecChoice *mcc)
{
    ALOGD("%s\n", __func__);
    if (!check_ffpipeline(pipeline, __func__) || !mcc || !pipeline->opaque->mediacodec_select_callback)
        return false;
    return pipeline->opaque->mediacodec_select_callback(pipeline->opaque->mediacodec_select_callback_opaque, mcc);
}

void ffpipeline_set_volume(FFPipeline *pipeline, float left, float right)
{
    ALOGD("%s\n", __func__);
    if (!check_ffpipeline(pipeline, __func__))
        return;
    // Stored first, so the values also reach an output opened later; the call below covers one
    // that is already open.
    pipeline->opaque->left_volume = left;
    pipeline->opaque->right_volume = right;
    if (pipeline->opaque->ffp && pipeline->opaque->ffp->aout)
        SDL_AoutSetStereoVolume(pipeline->opaque->ffp->aout, left, right);
}

}  // extern "C"
