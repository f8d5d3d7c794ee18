// The library's FFmpeg build carries the components playback needs:
// every fixture demuxes, its streams are analysed and decode in full,
// audio resamples, pictures scale and encode as PNG, and MP4 H.264
// converts to Annex B for concatenation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// Runs media fixtures through the FFmpeg calls that playback relies on and checks the results
// against a table of expected demuxers and codecs. For a table row, packets go from the demuxer to
// the decoder of their stream, and a shared helper collects the decoded frames into running totals
// and keeps the latest picture. After the decoders are flushed the totals are checked, and the
// kept picture is scaled and encoded. Resampling and the Annex B conversion are tested separately,
// without a decoder.
struct MediaCase {
    const char *file;
    const char *demuxer;
    AVCodecID video;  // AV_CODEC_ID_NONE: no video
    AVCodecID audio;
};

// The demuxer string is compared whole with the name FFmpeg reports, so the MP4 and M4A rows both
// carry the full comma-separated list.
const MediaCase kCases[] = {
    {"av.mp4", "mov,mp4,m4a,3gp,3g2,mj2", AV_CODEC_ID_H264, AV_CODEC_ID_AAC},
    {"av.flv", "flv", AV_CODEC_ID_H264, AV_CODEC_ID_AAC},
    {"av.ts", "mpegts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC},
    {"audio.m4a", "mov,mp4,m4a,3gp,3g2,mj2", AV_CODEC_ID_NONE, AV_CODEC_ID_AAC},
    {"audio.aac", "aac", AV_CODEC_ID_NONE, AV_CODEC_ID_AAC},
    {"audio.mp3", "mp3", AV_CODEC_ID_NONE, AV_CODEC_ID_MP3},
};

// The caller allocates last_picture before the first drain and frees it at the end; the totals add
// up over both decoders of one file.
struct Decoded {
    int video_frames = 0;
    int64_t audio_samples = 0;
    int sample_rate = 0;
    AVFrame *last_picture = nullptr;
};

// Takes frames until the decoder returns anything but 0. Needing more input, end of stream and a
// decoding error all end the loop alike, so a failure shows only in the totals.
void drain(AVCodecContext *ctx, AVFrame *frame, Decoded &out) {
    while (avcodec_receive_frame(ctx, frame) == 0) {
        if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            out.video_frames++;
            // av_frame_ref expects an empty destination; without this the buffers of the previous
            // picture would leak. The new reference keeps the picture alive after frame is
            // released below.
            av_frame_unref(out.last_picture);
            av_frame_ref(out.last_picture, frame);
        } else {
            // nb_samples counts samples per channel, so the total divided by the sample rate is a
            // duration whatever the channel count.
            out.audio_samples += frame->nb_samples;
            out.sample_rate = frame->sample_rate;
        }
        av_frame_unref(frame);
    }
}

// Returns null both when no decoder exists and when opening fails, since avcodec_free_context
// resets the pointer. Otherwise the caller owns the context.
AVCodecContext *open_decoder(AVStream *st) {
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    // Must come before opening: MP4 and FLV keep the H.264 parameter sets in the stream's
    // extradata, not in the packets.
    avcodec_parameters_to_context(ctx, st->codecpar);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

TEST(MediaStack, EveryFixtureDemuxesAndDecodesCompletely) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.file);
        AVFormatContext *fc = nullptr;
        ASSERT_EQ(avformat_open_input(&fc, morvu::test::fixture(c.file).c_str(), nullptr, nullptr), 0);
        EXPECT_STREQ(fc->iformat->name, c.demuxer);
        ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);

        // A negative result means there is no such stream. It also never equals a packet's
        // stream_index, so the routing below needs no extra check for audio-only files.
        int vi = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        int ai = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (c.video != AV_CODEC_ID_NONE) {
            ASSERT_GE(vi, 0);
            EXPECT_EQ(fc->streams[vi]->codecpar->codec_id, c.video);
            EXPECT_EQ(fc->streams[vi]->codecpar->width, 320);
            EXPECT_EQ(fc->streams[vi]->codecpar->height, 240);
        } else {
            EXPECT_LT(vi, 0);
        }
        ASSERT_GE(ai, 0);
        EXPECT_EQ(fc->streams[ai]->codecpar->codec_id, c.audio);

        AVCodecContext *vdec = vi >= 0 ? open_decoder(fc->streams[vi]) : nullptr;
        AVCodecContext *adec = open_decoder(fc->streams[ai]);
        ASSERT_NE(adec, nullptr);
        if (vi >= 0) {
            ASSERT_NE(vdec, nullptr);
        }

        Decoded out;
        out.last_picture = av_frame_alloc();
        AVFrame *frame = av_frame_alloc();
        AVPacket *pkt = av_packet_alloc();
        while (av_read_frame(fc, pkt) == 0) {
            // Demuxers other than MP4 leave the added packet fields at 0.
            if (std::strcmp(c.demuxer, "flv") == 0 || std::strcmp(c.demuxer, "mpegts") == 0) {
                EXPECT_EQ(pkt->stream_codec_id, 0);
                EXPECT_EQ(pkt->frag_index, 0);
            }
            AVCodecContext *dec = pkt->stream_index == vi ? vdec : pkt->stream_index == ai ? adec : nullptr;
            if (dec) {
                // Draining after each send keeps room in the decoder; otherwise a later send could
                // return EAGAIN and fail this check.
                EXPECT_EQ(avcodec_send_packet(dec, pkt), 0);
                drain(dec, frame, out);
            }
            av_packet_unref(pkt);
        }
        for (AVCodecContext *dec : {vdec, adec}) {
            if (!dec)
                continue;
            // A null packet starts the flush. Frames still held back, for instance for reordering,
            // come out only now, and without them the frame count could fall short of 75.
            avcodec_send_packet(dec, nullptr);
            drain(dec, frame, out);
        }
        if (vi >= 0) {
            EXPECT_EQ(out.video_frames, 75);  // 3 s at 25 fps
        }
        EXPECT_EQ(out.sample_rate, 44100);
        // About 3 s of audio (encoder priming and padding aside).
        EXPECT_NEAR((double)out.audio_samples / out.sample_rate, 3.0, 0.1);

        if (vdec) {
            // Scale the last picture to RGB and encode it as PNG.
            AVFrame *pic = out.last_picture;
            ASSERT_EQ(pic->format, AV_PIX_FMT_YUV420P);
            SwsContext *sws = sws_getContext(pic->width, pic->height, (AVPixelFormat)pic->format,
                                             pic->width, pic->height, AV_PIX_FMT_RGB24,
                                             SWS_BILINEAR, nullptr, nullptr, nullptr);
            ASSERT_NE(sws, nullptr);
            AVFrame *rgb = av_frame_alloc();
            rgb->format = AV_PIX_FMT_RGB24;
            rgb->width = pic->width;
            rgb->height = pic->height;
            // Format, width and height must be set first, because the buffer size is worked out
            // from them.
            ASSERT_EQ(av_frame_get_buffer(rgb, 0), 0);
            sws_scale(sws, pic->data, pic->linesize, 0, pic->height, rgb->data, rgb->linesize);
            const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
            ASSERT_NE(png, nullptr);
            AVCodecContext *enc = avcodec_alloc_context3(png);
            enc->width = rgb->width;
            enc->height = rgb->height;
            enc->pix_fmt = AV_PIX_FMT_RGB24;
            enc->time_base = AVRational{1, 25};
            ASSERT_EQ(avcodec_open2(enc, png, nullptr), 0);
            ASSERT_EQ(avcodec_send_frame(enc, rgb), 0);
            AVPacket *out_pkt = av_packet_alloc();
            // PNG codes a picture on its own, so one frame yields its packet at once and no flush
            // is needed.
            ASSERT_EQ(avcodec_receive_packet(enc, out_pkt), 0);
            ASSERT_GT(out_pkt->size, 8);
            EXPECT_EQ(std::memcmp(out_pkt->data, "\x89PNG\r\n\x1a\n", 8), 0);
            av_packet_free(&out_pkt);
            avcodec_free_context(&enc);
            av_frame_free(&rgb);
            sws_freeContext(sws);
        }

        av_packet_free(&pkt);
        av_frame_free(&frame);
        av_frame_free(&out.last_picture);
        avcodec_free_context(&vdec);
        avcodec_free_context(&adec);
        avformat_close_input(&fc);
    }
}

TEST(MediaStack, AudioResamplesToStereoS16) {
    SwrContext *swr = swr_alloc_set_opts(nullptr, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000,
                                         AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 44100, 0, nullptr);
    ASSERT_NE(swr, nullptr);
    ASSERT_EQ(swr_init(swr), 0);
    float left[1024], right[1024];
    for (int i = 0; i < 1024; i++)
        left[i] = right[i] = 0.5f;
    // Planar float input needs one pointer per channel, while interleaved S16 output uses a single
    // buffer of 2 * 2048 values.
    const uint8_t *in[2] = {(const uint8_t *)left, (const uint8_t *)right};
    int16_t outbuf[2 * 2048];
    uint8_t *out[1] = {(uint8_t *)outbuf};
    // The counts are per channel. 1024 samples at 44100 Hz make about 1115 at 48000 Hz, which fits
    // in 2048; the resampler may hold some back, so only a positive count is expected.
    int n = swr_convert(swr, out, 2048, in, 1024);
    EXPECT_GT(n, 0);
    swr_free(&swr);
}

TEST(MediaStack, Mp4H264ConvertsToAnnexB) {
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, morvu::test::fixture("av.mp4").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
    int vi = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(vi, 0);
    const AVBitStreamFilter *f = av_bsf_get_by_name("h264_mp4toannexb");
    ASSERT_NE(f, nullptr);
    AVBSFContext *bsf = nullptr;
    ASSERT_EQ(av_bsf_alloc(f, &bsf), 0);
    // The filter reads its input parameters during av_bsf_init, including the avcC extradata with
    // the NAL length size, so they must be set before it.
    avcodec_parameters_copy(bsf->par_in, fc->streams[vi]->codecpar);
    bsf->time_base_in = fc->streams[vi]->time_base;
    ASSERT_EQ(av_bsf_init(bsf), 0);
    AVPacket *pkt = av_packet_alloc();
    bool converted = false;
    while (!converted && av_read_frame(fc, pkt) == 0) {
        if (pkt->stream_index != vi) {
            av_packet_unref(pkt);
            continue;
        }
        // On success the filter takes over the packet's reference and leaves pkt blank, so the
        // same packet can receive the output.
        ASSERT_EQ(av_bsf_send_packet(bsf, pkt), 0);
        if (av_bsf_receive_packet(bsf, pkt) == 0) {
            ASSERT_GT(pkt->size, 4);
            // The four-byte start code replaces the MP4 length prefix. memcmp is needed because
            // the pattern contains zero bytes.
            EXPECT_EQ(std::memcmp(pkt->data, "\0\0\0\1", 4), 0);
            converted = true;
        }
        av_packet_unref(pkt);
    }
    // Catches a loop that ended without any output from the filter, in which case the start code
    // check never ran.
    EXPECT_TRUE(converted);
    av_packet_free(&pkt);
    av_bsf_free(&bsf);
    avformat_close_input(&fc);
}

}  // namespace
