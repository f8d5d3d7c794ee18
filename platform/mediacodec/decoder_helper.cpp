// The decoding helper of the MediaCodec stand-in: a JNI library over its own
// FFmpeg build (pristine source, video decoders and parsers only) that the
// Java class com.morvu.platform.DecoderHelper drives. It is linked with
// hidden symbols and exports only JNI_OnLoad, so its FFmpeg never meets the
// player library's in one process.
//
// A decoder handle is used by one thread at a time (the stand-in's decoding
// worker, or the codec's flush and stop under the stand-in's decode lock);
// a frame handle belongs to whoever holds it until it is freed.
//
// In surface mode a released picture is drawn into the Surface's native
// window (the libandroid stand-in) as its codec producer, converted with
// libyuv as the player's software overlays are.
#include <android/native_window.h>
#include <android/native_window_jni.h>
#include <jni.h>
#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <libyuv.h>

#include "morvu_native_window_host.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int kFlagKeyFrame = 1;
constexpr int kFlagEndOfStream = 4;
constexpr int kColorI420 = 19;
constexpr int kColorNV12 = 21;

struct Decoder {
    AVCodecContext *ctx = nullptr;
    AVCodecParserContext *parser = nullptr;
    AVPacket *pkt = nullptr;
    std::deque<AVFrame *> frames;  // decoded, not yet taken
    bool draining = false;
};

void throw_java(JNIEnv *env, const char *cls, const std::string &msg)
{
    jclass c = env->FindClass(cls);
    if (c) {
        env->ThrowNew(c, msg.c_str());
        env->DeleteLocalRef(c);
    }
}

std::vector<uint8_t> java_bytes(JNIEnv *env, jbyteArray a)
{
    std::vector<uint8_t> v;
    if (!a)
        return v;
    jsize n = env->GetArrayLength(a);
    v.resize((size_t)n);
    if (n)
        env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte *>(v.data()));
    return v;
}

// Reads an MPEG-4 descriptor header (tag, then a size in up to four bytes of
// seven bits each, high bit = more): the payload's position and size, or false.
bool descriptor(const std::vector<uint8_t> &b, size_t pos, uint8_t tag, size_t *body, size_t *len)
{
    if (pos >= b.size() || b[pos] != tag)
        return false;
    size_t p = pos + 1, size = 0;
    for (int i = 0; i < 4; i++) {
        if (p >= b.size())
            return false;
        uint8_t c = b[p++];
        size = (size << 7) | (c & 0x7F);
        if (!(c & 0x80))
            break;
        if (i == 3)
            return false;
    }
    if (size > b.size() - p)
        return false;
    *body = p;
    *len = size;
    return true;
}

// The decoder configuration inside an ES descriptor (ES_Descriptor →
// DecoderConfigDescriptor → DecoderSpecificInfo); a buffer that is no
// descriptor is taken as the raw configuration.
std::vector<uint8_t> mpeg4_config(const std::vector<uint8_t> &csd)
{
    size_t body = 0, len = 0;
    if (!descriptor(csd, 0, 0x03, &body, &len))
        return csd;
    size_t end = body + len, p = body + 2;  // ES_ID
    if (p >= end)
        return {};
    uint8_t flags = csd[p++];
    if (flags & 0x80)
        p += 2;  // dependsOn_ES_ID
    if (flags & 0x40) {
        if (p >= end)
            return {};
        p += 1 + csd[p];  // URL
    }
    if (flags & 0x20)
        p += 2;  // OCR_ES_Id
    if (p >= end || !descriptor(csd, p, 0x04, &body, &len))
        return {};
    p = body + 13;  // objectType, streamType, bufferSize, max and average bitrate
    if (p >= body + len || !descriptor(csd, p, 0x05, &body, &len))
        return {};
    return std::vector<uint8_t>(csd.begin() + (long)body, csd.begin() + (long)(body + len));
}

AVCodecID codec_of(const std::string &mime)
{
    if (mime == "video/avc")
        return AV_CODEC_ID_H264;
    if (mime == "video/hevc")
        return AV_CODEC_ID_HEVC;
    if (mime == "video/mpeg2")
        return AV_CODEC_ID_MPEG2VIDEO;
    if (mime == "video/mp4v-es")
        return AV_CODEC_ID_MPEG4;
    return AV_CODEC_ID_NONE;
}

void free_decoder(Decoder *d)
{
    if (!d)
        return;
    for (AVFrame *f : d->frames)
        av_frame_free(&f);
    av_packet_free(&d->pkt);
    if (d->parser)
        av_parser_close(d->parser);
    avcodec_free_context(&d->ctx);
    delete d;
}

void receive_all(Decoder *d)
{
    for (;;) {
        AVFrame *f = av_frame_alloc();
        if (!f)
            return;
        if (avcodec_receive_frame(d->ctx, f) < 0) {
            av_frame_free(&f);
            return;
        }
        d->frames.push_back(f);
    }
}

jlong JNICALL native_open(JNIEnv *env, jclass, jstring jmime, jbyteArray jcsd0, jbyteArray jcsd1)
{
    const char *m = jmime ? env->GetStringUTFChars(jmime, nullptr) : nullptr;
    std::string mime = m ? m : "";
    if (m)
        env->ReleaseStringUTFChars(jmime, m);
    AVCodecID id = codec_of(mime);
    const AVCodec *codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec) {
        throw_java(env, "java/lang/IllegalArgumentException", "no decoder for " + mime);
        return 0;
    }
    std::vector<uint8_t> extra = java_bytes(env, jcsd0);
    std::vector<uint8_t> csd1 = java_bytes(env, jcsd1);
    if (id == AV_CODEC_ID_MPEG4)
        extra = mpeg4_config(extra);
    extra.insert(extra.end(), csd1.begin(), csd1.end());

    Decoder *d = new Decoder;
    d->ctx = avcodec_alloc_context3(codec);
    d->parser = av_parser_init(id);
    d->pkt = av_packet_alloc();
    if (!d->ctx || !d->parser || !d->pkt) {
        free_decoder(d);
        throw_java(env, "java/lang/OutOfMemoryError", "decoder");
        return 0;
    }
    d->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    d->ctx->pkt_timebase = AVRational{1, 1000000};
    d->ctx->thread_count = 1;
    if (!extra.empty()) {
        d->ctx->extradata = (uint8_t *)av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        if (d->ctx->extradata) {
            memcpy(d->ctx->extradata, extra.data(), extra.size());
            d->ctx->extradata_size = (int)extra.size();
        }
    }
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
        free_decoder(d);
        throw_java(env, "java/lang/IllegalArgumentException", "cannot open decoder for " + mime);
        return 0;
    }
    return reinterpret_cast<jlong>(d);
}

// Decodes one input buffer (bytes [offset, offset + size) of a direct
// buffer or an array): 0, or a negative FFmpeg error. End of stream drains.
jint JNICALL native_decode(JNIEnv *env, jclass, jlong handle, jbyteArray jdata, jint size, jlong pts, jint flags)
{
    Decoder *d = reinterpret_cast<Decoder *>(handle);
    if (!d || d->draining)
        return AVERROR_EOF;
    std::vector<uint8_t> data = java_bytes(env, jdata);
    if (size < 0 || (size_t)size > data.size())
        return AVERROR(EINVAL);
    data.resize((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t *p = data.data();
    int left = size;
    int ret = 0;
    while (left > 0) {
        uint8_t *out = nullptr;
        int out_size = 0;
        int used = av_parser_parse2(d->parser, d->ctx, &out, &out_size, p, left, pts, pts, 0);
        if (used < 0)
            return used;
        p += used;
        left -= used;
        if (out_size > 0) {
            av_packet_unref(d->pkt);
            d->pkt->data = out;
            d->pkt->size = out_size;
            d->pkt->pts = d->parser->pts;
            d->pkt->dts = d->parser->dts;
            if (flags & kFlagKeyFrame)
                d->pkt->flags |= AV_PKT_FLAG_KEY;
            int r = avcodec_send_packet(d->ctx, d->pkt);
            d->pkt->data = nullptr;
            d->pkt->size = 0;
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA)
                ret = r;
            receive_all(d);
        }
        if (used == 0 && out_size == 0)
            break;
    }
    if (flags & kFlagEndOfStream) {
        avcodec_send_packet(d->ctx, nullptr);
        receive_all(d);
        d->draining = true;
    }
    return ret;
}

// The next decoded picture: a frame handle with info = {pts, width, height,
// key frame}, or 0 when none waits.
jlong JNICALL native_next_frame(JNIEnv *env, jclass, jlong handle, jlongArray jinfo)
{
    Decoder *d = reinterpret_cast<Decoder *>(handle);
    if (!d || d->frames.empty())
        return 0;
    AVFrame *f = d->frames.front();
    d->frames.pop_front();
    int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    jlong info[4] = {pts, f->width, f->height, f->key_frame ? 1 : 0};
    if (jinfo && env->GetArrayLength(jinfo) >= 4)
        env->SetLongArrayRegion(jinfo, 0, 4, info);
    return reinterpret_cast<jlong>(f);
}

// Writes a picture into a direct buffer as I420 (19) or NV12 (21): luma
// rows of `pitch` bytes, `rows` rows before the chroma; the bytes written,
// or -1 when the picture's format, the layout or the buffer does not fit.
jint JNICALL native_write(JNIEnv *env, jclass, jlong frame, jobject out, jint color, jint pitch, jint rows)
{
    const AVFrame *f = reinterpret_cast<const AVFrame *>(frame);
    if (!f || !out)
        return -1;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P)
        return -1;
    const int w = f->width, h = f->height;
    if (pitch < w || rows < h || (color != kColorI420 && color != kColorNV12))
        return -1;
    uint8_t *dst = static_cast<uint8_t *>(env->GetDirectBufferAddress(out));
    const jlong capacity = env->GetDirectBufferCapacity(out);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int64_t luma = (int64_t)pitch * rows;
    const int cpitch = color == kColorI420 ? (pitch + 1) / 2 : pitch;
    const int crows = (rows + 1) / 2;
    const int64_t total = color == kColorI420 ? luma + 2 * (int64_t)cpitch * crows : luma + (int64_t)cpitch * crows;
    if (!dst || capacity < total || total > INT32_MAX)
        return -1;
    memset(dst, 0, (size_t)total);
    for (int y = 0; y < h; y++)
        memcpy(dst + (int64_t)y * pitch, f->data[0] + (int64_t)y * f->linesize[0], (size_t)w);
    uint8_t *chroma = dst + luma;
    for (int y = 0; y < ch; y++) {
        const uint8_t *u = f->data[1] + (int64_t)y * f->linesize[1];
        const uint8_t *v = f->data[2] + (int64_t)y * f->linesize[2];
        if (color == kColorI420) {
            memcpy(chroma + (int64_t)y * cpitch, u, (size_t)cw);
            memcpy(chroma + (int64_t)cpitch * crows + (int64_t)y * cpitch, v, (size_t)cw);
        } else {
            uint8_t *row = chroma + (int64_t)y * cpitch;
            for (int x = 0; x < cw; x++) {
                row[2 * x] = u[x];
                row[2 * x + 1] = v[x];
            }
        }
    }
    return (jint)total;
}

// The picture's planes as tightly packed I420 (for drawing and checks).
jbyteArray JNICALL native_planes(JNIEnv *env, jclass, jlong frame)
{
    const AVFrame *f = reinterpret_cast<const AVFrame *>(frame);
    if (!f || (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P))
        return nullptr;
    const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const jsize n = (jsize)((int64_t)w * h + 2 * (int64_t)cw * ch);
    jbyteArray a = env->NewByteArray(n);
    if (!a)
        return nullptr;
    std::vector<uint8_t> buf((size_t)n);
    uint8_t *p = buf.data();
    for (int y = 0; y < h; y++, p += w)
        memcpy(p, f->data[0] + (int64_t)y * f->linesize[0], (size_t)w);
    for (int plane = 1; plane <= 2; plane++)
        for (int y = 0; y < ch; y++, p += cw)
            memcpy(p, f->data[plane] + (int64_t)y * f->linesize[plane], (size_t)cw);
    env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(buf.data()));
    return a;
}

// Draws a picture, turned by 0, 90, 180 or 270 degrees, into the Surface's
// window: one buffer of the picture's (turned) size in the window's format
// (RGBX/RGBA/BGRA 32-bit, RGB565 or YV12), posted by the codec producer.
// 0, or a negative value when the window, the picture or the post fails.
jint JNICALL native_render(JNIEnv *env, jclass, jlong frame, jobject surface, jint rotation)
{
    const AVFrame *f = reinterpret_cast<const AVFrame *>(frame);
    if (!f || !surface || (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P))
        return -1;
    libyuv::RotationMode mode;
    switch (((rotation % 360) + 360) % 360) {
    case 0: mode = libyuv::kRotate0; break;
    case 90: mode = libyuv::kRotate90; break;
    case 180: mode = libyuv::kRotate180; break;
    case 270: mode = libyuv::kRotate270; break;
    default: return -1;
    }
    const bool swap = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
    const int w = swap ? f->height : f->width, h = swap ? f->width : f->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // The turned picture as I420.
    std::vector<uint8_t> yuv((size_t)w * h + 2 * (size_t)cw * ch);
    uint8_t *y = yuv.data(), *u = y + (size_t)w * h, *v = u + (size_t)cw * ch;
    if (libyuv::I420Rotate(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2], y, w,
                           u, cw, v, cw, f->width, f->height, mode) != 0)
        return -1;

    ANativeWindow *window = ANativeWindow_fromSurface(env, surface);
    if (!window)
        return -1;
    int ret = ANativeWindow_setBuffersGeometry(window, w, h, 0);
    int32_t bw = 0, bh = 0, format = 0;
    if (ret == 0)
        morvu_native_window_dequeue_geometry(window, &bw, &bh, &format);
    const int bpp = morvu_native_window_bytes_per_pixel(format);
    if (ret == 0 && (bw != w || bh != h || bpp <= 0))
        ret = -1;
    std::vector<uint8_t> pixels;
    int32_t stride = w;
    if (ret == 0) {
        if (format == MORVU_HAL_PIXEL_FORMAT_YV12)
            stride = (w + 15) & ~15;
        pixels.assign(morvu_native_window_buffer_size(h, stride, format), 0);
        uint8_t *dst = pixels.data();
        switch (format) {
        case WINDOW_FORMAT_RGBA_8888:
        case WINDOW_FORMAT_RGBX_8888:
            ret = libyuv::I420ToABGR(y, w, u, cw, v, cw, dst, stride * 4, w, h);
            break;
        case 5:  // HAL_PIXEL_FORMAT_BGRA_8888
            ret = libyuv::I420ToARGB(y, w, u, cw, v, cw, dst, stride * 4, w, h);
            break;
        case WINDOW_FORMAT_RGB_565:
            ret = libyuv::I420ToRGB565(y, w, u, cw, v, cw, dst, stride * 2, w, h);
            break;
        case MORVU_HAL_PIXEL_FORMAT_YV12: {
            // Android's layout: Y, then V, then U, chroma rows 16-aligned.
            const int cstride = ((stride / 2) + 15) & ~15;
            uint8_t *dv = dst + (size_t)stride * h, *du = dv + (size_t)cstride * ch;
            libyuv::CopyPlane(y, w, dst, stride, w, h);
            libyuv::CopyPlane(v, cw, dv, cstride, cw, ch);
            libyuv::CopyPlane(u, cw, du, cstride, cw, ch);
            break;
        }
        default:
            ret = -1;
            break;
        }
    }
    if (ret == 0) {
        ret = morvu_native_window_connect(window, MORVU_PRODUCER_MEDIA);
        if (ret == 0) {
            ret = morvu_native_window_post(window, MORVU_PRODUCER_MEDIA, pixels.data(), w, h, stride, format);
            morvu_native_window_disconnect(window, MORVU_PRODUCER_MEDIA);
        }
    }
    ANativeWindow_release(window);
    return ret;
}

void JNICALL native_free_frame(JNIEnv *, jclass, jlong frame)
{
    AVFrame *f = reinterpret_cast<AVFrame *>(frame);
    av_frame_free(&f);
}

// Drops every waiting picture and everything the decoder and parser hold.
void JNICALL native_reset(JNIEnv *, jclass, jlong handle)
{
    Decoder *d = reinterpret_cast<Decoder *>(handle);
    if (!d)
        return;
    for (AVFrame *f : d->frames)
        av_frame_free(&f);
    d->frames.clear();
    avcodec_flush_buffers(d->ctx);
    AVCodecParserContext *fresh = av_parser_init(d->ctx->codec_id);
    if (fresh) {
        fresh->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        av_parser_close(d->parser);
        d->parser = fresh;
    }
    d->draining = false;
}

void JNICALL native_close(JNIEnv *, jclass, jlong handle)
{
    free_decoder(reinterpret_cast<Decoder *>(handle));
}

const JNINativeMethod kMethods[] = {
    {const_cast<char *>("open"), const_cast<char *>("(Ljava/lang/String;[B[B)J"), (void *)native_open},
    {const_cast<char *>("decode"), const_cast<char *>("(J[BIJI)I"), (void *)native_decode},
    {const_cast<char *>("nextFrame"), const_cast<char *>("(J[J)J"), (void *)native_next_frame},
    {const_cast<char *>("write"), const_cast<char *>("(JLjava/nio/ByteBuffer;III)I"), (void *)native_write},
    {const_cast<char *>("planes"), const_cast<char *>("(J)[B"), (void *)native_planes},
    {const_cast<char *>("render"), const_cast<char *>("(JLandroid/view/Surface;I)I"), (void *)native_render},
    {const_cast<char *>("freeFrame"), const_cast<char *>("(J)V"), (void *)native_free_frame},
    {const_cast<char *>("reset"), const_cast<char *>("(J)V"), (void *)native_reset},
    {const_cast<char *>("close"), const_cast<char *>("(J)V"), (void *)native_close},
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *)
{
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK)
        return JNI_ERR;
    jclass c = env->FindClass("com/morvu/platform/DecoderHelper");
    if (!c)
        return JNI_ERR;
    jint rc = env->RegisterNatives(c, kMethods, sizeof(kMethods) / sizeof(kMethods[0]));
    env->DeleteLocalRef(c);
    return rc == 0 ? JNI_VERSION_1_6 : JNI_ERR;
}
