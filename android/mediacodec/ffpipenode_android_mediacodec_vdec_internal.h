/*
 * The private block of the MediaCodec decoder nodes and the shared steps
 * that the surface node and the buffer node both run: creation, the codec
 * set-up, feeding ("amediacodec_input_thread" or, with "mediacodec-sync",
 * "ff_video_dec" alone), draining, the run loops and teardown.
 *
 * The two kinds differ in a few places only; there the shared code tests
 * `kind` or calls one of the buffer node's hooks (AmcNodeHooks, null for
 * the surface node):
 *   - feeding, new codec data: the hook may pick the codec data of the
 *     working copy (the buffer node's SPS scan of SRT streams);
 *   - rebuild: the buffer node takes no Surface and makes no same-Surface
 *     test; its codec is always created by name and configured without one;
 *   - draining: OUTPUT_FORMAT_CHANGED and each output buffer go to hooks
 *     (output format, planes), the picture's pixel format comes from a hook;
 *   - running: the buffer node always runs func_run_sync and queues each
 *     picture with the codec mutex held (the overlay reads the codec's
 *     output buffer while it is queued).
 *
 * Threads and locks:
 *   - read thread: creation, early configuration, the flush slot (sets
 *     flush_request only);
 *   - "ff_video_dec": run_sync, draining, early frame drop, queueing;
 *   - "amediacodec_input_thread": feeding, flushing and rebuilding;
 *   - API thread: Surface changes through the pipeline (its surface mutex
 *     and need-reconfigure flag).
 *   acodec_mutex/acodec_cond: held by the feeding side while it flushes or
 *     rebuilds the codec (acodec, jsurface, input_aformat, frame size,
 *     input_packet_count change only then or before the threads start) and
 *     by the draining side for each drain step (the buffer node's sender
 *     text has a spin lock of its own, below). The teardown takes and
 *     releases it once.
 *   first_output_mutex/first_output_cond: the rebuilt codec has been
 *     drained once ("ff_video_dec" signals, the feeder waits).
 *   input_wait_mutex/input_wait_cond: only the 1000 ms pause after a dequeue
 *     error; nothing signals them.
 *   One-byte atomics (read outside the mutexes as quick tests, re-read under
 *   them): flush_request, rebuild_request, first_output_request,
 *   aformat_need_recreate, abort_request.
 *   Fields of the feeding side alone: the decoder's packets and pending
 *   flag, convert_state, nal_size, aformat rebuilds. codecpar is written by
 *   the feeding side (new codec data) under acodec_mutex, and read by the
 *   draining side (aspect ratio) under it.
 *   Fields of the draining side alone: output_aformat (the buffer node's
 *   hooks also), the buffered-output array, pixel_format, stride,
 *   slice_height, sampler.
 * Lock order: the pipeline's surface mutex is never held with another of
 * these (the feeder takes its Surface reference, lets go, then rebuilds);
 * acodec_mutex before first_output_mutex; acodec_mutex before the video
 * output's mutex (proxies, setAMediaCodec) before the codec's own locks.
 * This agrees with android_vout.h: surface mutex -> vout mutex -> codec.
 */
#ifndef MORVU_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_INTERNAL_H
#define MORVU_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_INTERNAL_H

#include <jni.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "android/mediacodec/amc_codec_data.h"
#include "android/mediacodec/ffpipenode_android_mediacodec_vdec.h"
#include "android/mediacodec/sdl_amediacodec.h"
#include "android/mediacodec/sdl_amediaformat.h"
#include "android/pipeline/ffpipeline_android.h"
#include "player/ff_ffplay_def.h"
#include "player/sdl/sdl_thread.h"
#include "player/sdl/sdl_timer.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

enum AmcNodeKind {
    AMC_NODE_SURFACE = 0,
    AMC_NODE_BUFFER = 1,
};

/* The buffer node's additions to the shared steps (see the top comment). */
struct AmcNodeHooks {
    /* Feeding, new codec data of the working copy (only with
     * "mediacodec-handle-resolution-change" and H.264): sets *data and
     * *size (null and 0 for none); the shared step decodes it when it is
     * longer than 6 bytes. Runs without a lock: sender_text is written
     * under sender_text_lock. */
    void (*select_new_codec_data)(FFPipenode *node, AVPacket *pkt, const uint8_t **data, size_t *size);
    /* Draining, after OUTPUT_FORMAT_CHANGED (codec mutex held): replaces the
     * output format and reads it. */
    void (*output_format_changed)(JNIEnv *env, FFPipenode *node);
    /* Draining, a buffer index >= 0 before the decode-rate tick: describes
     * the buffer's planes in frame. */
    void (*describe_output_buffer)(FFPipenode *node, AVFrame *frame, ssize_t index,
                                   const SDL_AMediaCodecBufferInfo *info);
    /* A picture being filled (its proxy in frame->opaque): may describe its
     * planes; its frame format, or negative when it has nothing to show
     * (the shared step then gives the buffer back unrendered, no picture). */
    int (*picture_format)(FFPipenode *node, AVFrame *frame);
};

#define AMC_CODEC_NAME_SIZE 128

struct FFPipenode_Opaque {
    FFPlayer *ffp;          /* not owned */
    FFPipeline *pipeline;   /* not owned */
    Decoder *decoder;       /* the open stream's video decoder, not owned */
    SDL_Vout *weak_vout;    /* not owned */

    MediaCodecChoice mcc;

    jobject jsurface;               /* global reference, or null (owned) */
    SDL_AMediaFormat *input_aformat; /* owned */
    SDL_AMediaCodec *acodec;        /* one reference owned */
    SDL_AMediaFormat *output_aformat; /* owned (draining side) */
    int pixel_format;               /* buffer node: colour-format table result, -1 unknown */
    char acodec_name[AMC_CODEC_NAME_SIZE];
    /* Buffer node: under sender_text_lock, a spin lock held only to copy
     * the text (never while a picture is queued: the draining side holds
     * acodec_mutex while the picture queue may be full). */
    char sender_text[AMC_SENDER_TEXT_SIZE];
    std::atomic<bool> sender_text_lock;
    int frame_width;
    int frame_height;
    int frame_rotate_degrees;
    int stride;                     /* buffer node */
    int slice_height;               /* buffer node */
    int sps_width;                  /* buffer node */
    int sps_height;                 /* buffer node */

    AVCodecParameters *codecpar;    /* owned */
    size_t nal_size;

    SDL_Thread _enqueue_thread;
    SDL_Thread *enqueue_thread;

    SDL_mutex *acodec_mutex;
    SDL_cond *acodec_cond;
    std::atomic<bool> flush_request;
    std::atomic<bool> rebuild_request;

    SDL_mutex *first_output_mutex;
    SDL_cond *first_output_cond;
    std::atomic<bool> first_output_request;
    std::atomic<bool> aformat_need_recreate;

    SDL_mutex *input_wait_mutex;
    SDL_cond *input_wait_cond;

    int input_packet_count;
    bool quirk_reconfigure_with_new_codec;

    int n_buf_out;
    BufferedOutput *amc_buf_out;
    int off_buf_out;

    SDL_SpeedSampler sampler;
    std::atomic<bool> abort_request;

    H264ConvertState convert_state;

    AmcNodeKind kind;
    const AmcNodeHooks *hooks;      /* null for the surface node */
};

/* The node with its slots (run_sync, flush, destroy) and pointers, or null
 * below API level 16 or without an open stream; its locks come next. */
FFPipenode *amc_node_alloc(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout, const AmcNodeHooks *hooks);
bool amc_create_locks(FFPipenode_Opaque *opaque);

/* Creation of either kind (hooks null: the surface node); func_name names
 * the creating operation in the messages. */
FFPipenode *amc_node_create(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout, const AmcNodeHooks *hooks,
                            const char *func_name);

/* Codec set-up. The _l functions run with acodec_mutex held once the node
 * runs (before that, on the creating thread alone). */
SDL_AMediaCodec *amc_create_codec(JNIEnv *env, FFPipenode *node);
int amc_recreate_format_l(JNIEnv *env, FFPipenode *node);
/* Surface node: with the Surface reference (or null); buffer node: ignored. */
int amc_reconfigure_codec_l(JNIEnv *env, FFPipenode *node, jobject jsurface);

/* Draining: lock (waiting once, up to 100 ms, while a flush or rebuild is
 * asked for) and the step under the lock. */
void amc_drain_lock(FFPipenode *node);
int amc_drain_output_buffer_l(JNIEnv *env, FFPipenode *node, int64_t timeout_us, int *dequeue_count,
                              AVFrame *frame, int *got_frame);
/* One feeding step of "amediacodec_input_thread" (feed_input_buffer): 0 to
 * go on, negative to stop feeding. */
int amc_feed_input_buffer(JNIEnv *env, FFPipenode *node, int64_t timeout_us, int *enqueue_count);
/* Duration, pts, the early frame drop and queueing of a drained picture
 * (the frame is released afterwards, its proxy too when not queued). */
void amc_queue_drained_picture(FFPipenode *node, AVFrame *frame, AVRational tb, AVRational frame_rate);
/* Releases the output format and reads the codec's current one: width,
 * height, color-format, stride, slice-height and the four crop values (0
 * when absent), logged under `title` at `priority`. False (values 0) when
 * the codec gives none. Draining side. */
#define AMC_OUTPUT_FORMAT_VALUES 9
bool amc_replace_output_format_l(FFPipenode_Opaque *opaque, int priority, const char *title,
                                 int32_t values[AMC_OUTPUT_FORMAT_VALUES]);
/* Presentation time of an output buffer in seconds (NaN when negative). */
double amc_output_buffer_pts(FFPipenode *node, const SDL_AMediaCodecBufferInfo *info);
/* Releases the frame's buffer proxy without rendering (clears opaque). */
void amc_release_frame_proxy(FFPipenode *node, AVFrame *frame);

#endif /* MORVU_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_INTERNAL_H */
