// The MediaCodec buffer node: the codec decodes into output ByteBuffers
// (no Surface), each picture's frame describes the planes of the buffer it
// is filled from, and the video output's buffer overlay converts them to
// RGB while the picture is queued (with the codec mutex held) and gives
// the buffer back. On SRT sources it also reads the sender text of SEI
// payload type 243 and the picture size of the sequence parameter sets
// from key packets. Everything else is the shared node code
// (ffpipenode_android_mediacodec_vdec.cpp) driven through these hooks.
//
// Threads: select_new_codec_data runs on the feeding thread; the others on
// "ff_video_dec" inside a drain step, with the codec mutex held. The
// sender text is written and taken (and cleared) under its own spin lock,
// held for the copies only; stride, slice height and pixel format belong
// to the draining side.
#include <sched.h>
#include <string.h>

#include <atomic>

#include <android/log.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "android/jni/sdl_jni.h"
#include "android/mediacodec/ffpipenode_android_mediacodec_vdec_internal.h"
#include "android/video/android_vout.h"
#include "player/ff_video.h"

#include "android/vyx_log.h"

namespace {

constexpr const char *kCreateName = "ffpipenode_create_video_decoder_from_android_mediacodec_buffer";
// MediaCodec.getOutputBuffer, through which the node reads pictures, exists
// from this API level on (its binding is not loaded below it).
constexpr int kMinApiLevel = 21;
// The longest parameter-set header taken as new codec data.
constexpr size_t kMaxHeaderLength = 268435391;

/* The sender text is written by the feeding side and taken by the
 * draining side; neither may wait long for it (the draining side queues
 * pictures with the codec mutex held). */
class SenderTextLock {
public:
    explicit SenderTextLock(FFPipenode_Opaque *opaque) : lock_(opaque->sender_text_lock)
    {
        while (lock_.exchange(true, std::memory_order_acquire))
            sched_yield();
    }
    ~SenderTextLock() { lock_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> &lock_;
};

/* The codec data of a key packet of an SRT stream whose sequence parameter
 * set names another size than the stream's: the parameter sets leading the
 * packet. Other packets: their "new extradata" side data. */
void select_new_codec_data(FFPipenode *node, AVPacket *pkt, const uint8_t **data, size_t *size)
{
    FFPipenode_Opaque *opaque = node->opaque;
    *data = nullptr;
    *size = 0;
    const bool srt = __atomic_load_n(&opaque->ffp->srt_timestamp, __ATOMIC_RELAXED) > 0;
    if (pkt->flags && srt && pkt->data && pkt->size > 0) {
        int width = opaque->sps_width, height = opaque->sps_height;
        char text[AMC_SENDER_TEXT_SIZE] = {};
        amc_scan_h264_units(pkt->data, (size_t)pkt->size, text, &width, &height);
        if (text[0]) {
            SenderTextLock lock(opaque);
            memcpy(opaque->sender_text, text, sizeof(text));
        }
        opaque->sps_width = width;
        opaque->sps_height = height;
        if (width != opaque->codecpar->width || height != opaque->codecpar->height) {
            size_t header = h264_parameter_set_length(pkt->data, (size_t)pkt->size);
            if (header > 0 && header <= kMaxHeaderLength) {
                *data = pkt->data;
                *size = header;
                return;
            }
        }
    }
    int side_size = 0;
    const uint8_t *side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &side_size);
    if (side && side_size > 0) {
        *data = side;
        *size = (size_t)side_size;
    }
}

/* Replaces the node's output format by the codec's: stride, slice height
 * and the pixel format of the colour-format table (-1 when unknown). -1
 * when the codec gives no format. */
int read_output_format(FFPipenode *node)
{
    FFPipenode_Opaque *opaque = node->opaque;
    int32_t v[AMC_OUTPUT_FORMAT_VALUES];
    if (!amc_replace_output_format_l(opaque, ANDROID_LOG_ERROR, "vyx_AMediaCodec_getOutputFormat", v))
        return -1;
    opaque->stride = v[3];
    opaque->slice_height = v[4];
    opaque->pixel_format = amc_color_format_to_pixel_format(v[2]);
    return opaque->pixel_format;
}

void output_format_changed(JNIEnv *, FFPipenode *node) { read_output_format(node); }

/* The picture about to be made from the buffer its proxy names (after a
 * reorder that may be an older held one, not the one just dequeued): its
 * planes, key-frame mark and sender text. A fake frame, a missing or empty
 * buffer, or one smaller than its planes gives no picture (-1). */
int picture_format(FFPipenode *node, AVFrame *frame)
{
    FFPipenode_Opaque *opaque = node->opaque;
    const SDL_AMediaCodecBufferProxy *proxy = static_cast<const SDL_AMediaCodecBufferProxy *>(frame->opaque);
    if (!proxy || (proxy->buffer_info.flags & AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME)) {
        av_log(nullptr, AV_LOG_ERROR, "amc buffer: no codec buffer behind the picture\n");
        return -1;
    }
    size_t size = 0;
    uint8_t *buffer = SDL_AMediaCodec_getOutputBuffer(opaque->acodec, (size_t)proxy->buffer_index, &size);
    if (!buffer || size == 0) {
        av_log(nullptr, AV_LOG_ERROR, "amc buffer: output buffer %d missing or empty\n", proxy->buffer_index);
        return -1;
    }
    uint8_t *data[3] = {};
    int linesize[3] = {};
    if (amc_buffer_planes(opaque->pixel_format, buffer, size, opaque->stride, opaque->slice_height, frame->width,
                          frame->height, data, linesize) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "amc buffer: %zu bytes hold no %dx%d picture at stride %d, slice height %d\n",
               size, frame->width, frame->height, opaque->stride, opaque->slice_height);
        return -1;
    }
    for (int i = 0; i < 3; i++) {
        frame->data[i] = data[i];
        frame->linesize[i] = linesize[i];
    }
    frame->key_frame = proxy->buffer_info.flags != 0;
    if (frame->key_frame) {
        char text[AMC_SENDER_TEXT_SIZE];
        {
            SenderTextLock lock(opaque);
            memcpy(text, opaque->sender_text, sizeof(text));
            memset(opaque->sender_text, 0, sizeof(opaque->sender_text));
        }
        text[sizeof(text) - 1] = '\0';
        if (text[0])
            av_dict_set(&frame->metadata, FFP_SENDER_TEXT_KEY, text, 0);
    }
    return opaque->pixel_format == 24 ? PIX_FMT_AMC_BUFFER_SEMIPLANAR : PIX_FMT_AMC_BUFFER_PLANAR;
}

const AmcNodeHooks kBufferHooks = {
    select_new_codec_data,
    output_format_changed,
    nullptr,  // the planes are described at the picture, not at the dequeue
    picture_format,
};

}  // namespace

extern "C" FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec_buffer(FFPlayer *ffp,
                                                                                      FFPipeline *pipeline,
                                                                                      SDL_Vout *vout)
{
    int level = SDL_Android_GetApiLevel();
    if (level < kMinApiLevel) {
        ALOGW("%s: API level %d has no MediaCodec output buffers\n", kCreateName, level);
        return nullptr;
    }
    FFPipenode *node = amc_node_create(ffp, pipeline, vout, &kBufferHooks, kCreateName);
    if (!node)
        return nullptr;
    node->opaque->pixel_format = -1;
    // A Surface set before prepare found "mediacodec" not yet applied and
    // asked for a rebuild; this node draws no Surface and its codec is new.
    ffpipeline_lock_surface(pipeline);
    ffpipeline_set_surface_need_reconfigure_l(pipeline, false);
    ffpipeline_unlock_surface(pipeline);
    return node;
}
