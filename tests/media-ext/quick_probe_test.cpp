// Quick stream probing of MP4 and FLV inputs from their configuration
// records: no decoder opened (avcodec_open2 is wrapped and counted), the
// packets read on the way returned later in order, and the fallback to the
// full analysis whenever something is missing.
#include "ffmpeg_log_capture.hpp"
#include "fixtures.hpp"
#include "h264_bits.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using morvu::test::FFmpegLogCapture;
using morvu::test::fixture;

namespace {
std::atomic<int> g_opens{0};
}

// The framework's internal frame-duration function.
extern "C" void ff_compute_frame_duration(AVFormatContext *s, int *pnum, int *pden, AVStream *st,
                                          AVCodecParserContext *pc, AVPacket *pkt);

extern "C" int __real_avcodec_open2(AVCodecContext *, const AVCodec *, AVDictionary **);
extern "C" int __wrap_avcodec_open2(AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options)
{
    g_opens++;
    return __real_avcodec_open2(avctx, codec, options);
}

namespace {

using PacketKey = std::tuple<int, int>;  // stream, size

std::vector<PacketKey> read_all(AVFormatContext *fc)
{
    std::vector<PacketKey> v;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) == 0) {
        v.emplace_back(pkt->stream_index, pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return v;
}

// The packets of a file as av_read_frame gives them without any analysis.
std::vector<PacketKey> reference_packets(const std::string &name)
{
    AVFormatContext *fc = nullptr;
    EXPECT_EQ(avformat_open_input(&fc, fixture(name).c_str(), nullptr, nullptr), 0);
    std::vector<PacketKey> v = fc ? read_all(fc) : std::vector<PacketKey>{};
    avformat_close_input(&fc);
    return v;
}

struct ProbeRow {
    const char *file;
    bool quick;               // filled without the full analysis
    const char *log;          // expected log line, or null
};

TEST(QuickProbe, DecisionAndPacketsInOrder)
{
    for (const ProbeRow &r : {
             ProbeRow{"av.flv", true, "av_try_find_stream_info: probe streams done , nb_streams = 2"},
             ProbeRow{"av.mp4", true, nullptr},
             ProbeRow{"av_mp3.flv", false, "av_try_find_stream_info: stream 1 extradata fail!\n"},
             ProbeRow{"no_audio.flv", false, "av_try_find_stream_info: nb_packets fail!\n"},
             ProbeRow{"subtitle.mp4", false, "av_try_find_stream_info: stream 2 ignore unsupported type 3!\n"},
             ProbeRow{"six.mp4", false, nullptr},
             ProbeRow{"av.ts", false, nullptr}}) {
        SCOPED_TRACE(r.file);
        std::vector<PacketKey> ref = reference_packets(r.file);
        ASSERT_FALSE(ref.empty());
        FFmpegLogCapture log;
        AVFormatContext *fc = nullptr;
        ASSERT_EQ(avformat_open_input(&fc, fixture(r.file).c_str(), nullptr, nullptr), 0);
        g_opens = 0;
        EXPECT_GE(av_try_find_stream_info(fc, nullptr), 0);
        if (r.quick) {
            EXPECT_EQ(g_opens.load(), 0);
        } else {
            EXPECT_GT(g_opens.load(), 0);
        }
        if (r.log) {
            EXPECT_TRUE(log.contains(r.log));
        }
        if (std::string(r.file) == "subtitle.mp4") {
            EXPECT_TRUE(log.contains("av_try_find_stream_info: stream 2 avctx fail!\n"));
        }
        for (unsigned i = 0; i < fc->nb_streams; i++) {
            AVCodecParameters *par = fc->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                EXPECT_EQ(par->width, 320);
                EXPECT_EQ(par->height, 240);
                EXPECT_EQ(par->format, AV_PIX_FMT_YUV420P);
                if (r.quick) {
                    // from the SPS timing: 25 frames per second
                    EXPECT_EQ(av_cmp_q(fc->streams[i]->r_frame_rate, AVRational{25, 1}), 0);
                }
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_AAC) {
                EXPECT_EQ(par->sample_rate, 44100);
                EXPECT_EQ(par->channels, 2);
            }
        }
        if (r.quick) {
            EXPECT_GT(fc->duration, 0);
        }
        // Whatever the probe read comes back first, in file order.
        EXPECT_EQ(read_all(fc), ref);
        avformat_close_input(&fc);
    }
}

// H.264 sequence and picture parameter sets written bit by bit.
using Bits = morvu::test::H264Bits;

// avcC of a 160x96 baseline stream, with VUI timing when num_units_in_tick
// is not 0.
std::vector<uint8_t> make_avcc(uint32_t num_units_in_tick, uint32_t time_scale)
{
    Bits sps;
    sps.u(8, 0x67);
    sps.u(8, 66); sps.u(8, 0); sps.u(8, 30);
    sps.ue(0);        // sps id
    sps.ue(0);        // log2_max_frame_num - 4
    sps.ue(2);        // pic_order_cnt_type
    sps.ue(1);        // max_num_ref_frames
    sps.u(1, 0);      // gaps
    sps.ue(9);        // 10 macroblocks wide
    sps.ue(5);        // 6 high
    sps.u(1, 1);      // frame_mbs_only
    sps.u(1, 1);      // direct_8x8_inference
    sps.u(1, 0);      // no cropping
    sps.u(1, num_units_in_tick != 0);
    if (num_units_in_tick) {
        sps.u(1, 0); sps.u(1, 0); sps.u(1, 0); sps.u(1, 0);  // aspect, overscan, signal, chroma loc
        sps.u(1, 1);
        sps.u(32, num_units_in_tick);
        sps.u(32, time_scale);
        sps.u(1, 1);                                         // fixed frame rate
        sps.u(1, 0); sps.u(1, 0); sps.u(1, 0); sps.u(1, 0);  // hrd, hrd, pic_struct, restriction
    }
    Bits pps;
    pps.u(8, 0x68);
    pps.ue(0); pps.ue(0); pps.u(1, 0); pps.u(1, 0); pps.ue(0); pps.ue(0); pps.ue(0);
    pps.u(1, 0); pps.u(2, 0);
    pps.ue(0); pps.ue(0); pps.ue(0);  // se(0) is ue(0)
    pps.u(1, 1); pps.u(1, 0); pps.u(1, 0);
    std::vector<uint8_t> s = sps.rbsp(), p = pps.rbsp();
    std::vector<uint8_t> avcc = {1, 66, 0, 30, 0xFF, 0xE1, uint8_t(s.size() >> 8), uint8_t(s.size())};
    avcc.insert(avcc.end(), s.begin(), s.end());
    avcc.push_back(1);
    avcc.push_back(uint8_t(p.size() >> 8));
    avcc.push_back(uint8_t(p.size()));
    avcc.insert(avcc.end(), p.begin(), p.end());
    return avcc;
}

AVCodecContext *video_context(const std::vector<uint8_t> &extradata, AVCodecID id = AV_CODEC_ID_H264)
{
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = id;
    par->extradata = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, extradata.data(), extradata.size());
    par->extradata_size = static_cast<int>(extradata.size());
    AVCodecContext *ctx = create_video_decoder_from_codecpar(par);
    avcodec_parameters_free(&par);
    return ctx;
}

TEST(QuickProbe, VideoContextFromSps)
{
    {
        AVCodecContext *ctx = video_context(make_avcc(1, 50));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->width, 160);
        EXPECT_EQ(ctx->height, 96);
        EXPECT_EQ(av_cmp_q(ctx->framerate, AVRational{25, 1}), 0);
        EXPECT_EQ(ctx->pix_fmt, AV_PIX_FMT_YUV420P);
        avcodec_free_context(&ctx);
    }
    {
        // 2 * num_units_in_tick does not fit in 32 bits
        AVCodecContext *ctx = video_context(make_avcc(0x80000000u, 50));
        ASSERT_NE(ctx, nullptr);
        EXPECT_GT(ctx->framerate.num, 0);
        EXPECT_GT(ctx->framerate.den, 0);
        EXPECT_NEAR(av_q2d(ctx->framerate), 50.0 / 4294967296.0, 1e-12);
        avcodec_free_context(&ctx);
    }
    {
        FFmpegLogCapture log;
        AVCodecContext *ctx = video_context(make_avcc(0, 0));
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(log.contains("timing_info_present_flag not set , use default timing\n"));
        EXPECT_EQ(ctx->framerate.num, 0);
        avcodec_free_context(&ctx);
    }
    {
        FFmpegLogCapture log;
        EXPECT_EQ(video_context({1, 2, 3, 4, 5, 6}), nullptr);
        EXPECT_TRUE(log.contains("Wrong video extradata length\n"));
        EXPECT_EQ(video_context(make_avcc(1, 50), AV_CODEC_ID_MPEG4), nullptr);
        EXPECT_TRUE(log.contains("create_video_decoder_from_codecpar: unsupport codec id"));
    }
    EXPECT_EQ(create_video_decoder_from_codecpar(nullptr), nullptr);
    EXPECT_EQ(create_audio_decoder_from_codecpar(nullptr), nullptr);
}

TEST(QuickProbe, AudioContextFromConfig)
{
    struct Row { std::vector<uint8_t> asc; int rate; int channels; int frame_size; };
    for (const Row &r : {Row{{0x12, 0x10}, 44100, 2, 1024},       // AAC-LC 44.1 kHz stereo
                         Row{{0x12, 0x14}, 44100, 2, 960},        // short frames
                         Row{{0x12, 0x00}, 0, 0, 0},              // channel configuration 0
                         Row{{0x12}, 0, 0, 0}}) {                 // too short
        AVCodecParameters *par = avcodec_parameters_alloc();
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->extradata = static_cast<uint8_t *>(av_mallocz(r.asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(par->extradata, r.asc.data(), r.asc.size());
        par->extradata_size = static_cast<int>(r.asc.size());
        AVCodecContext *ctx = create_audio_decoder_from_codecpar(par);
        if (!r.rate) {
            EXPECT_EQ(ctx, nullptr);
        } else {
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(ctx->sample_rate, r.rate);
            EXPECT_EQ(ctx->channels, r.channels);
            EXPECT_EQ(ctx->frame_size, r.frame_size);
            EXPECT_EQ(ctx->sample_fmt, AV_SAMPLE_FMT_FLTP);
        }
        avcodec_free_context(&ctx);
        avcodec_parameters_free(&par);
    }
}

// The frame rate estimated from successive decoding times (time base
// 1/1000, packets without a duration): the first packet sets 15, and so does
// the second as long as the remembered time is 0; then the step decides,
// clamped to 1 .. 30. A packet without dts changes nothing.
TEST(QuickProbe, FrameRateFromDtsSteps)
{
    struct Row {
        std::vector<int64_t> dts;
        int rate;  // frames per second after the last packet
    };
    for (const Row &r : {Row{{0}, 15}, Row{{0, 40}, 15}, Row{{0, 40, 80}, 25}, Row{{0, 40, 50}, 30},
                         Row{{0, 40, 3040}, 1}, Row{{0, 40, 80, AV_NOPTS_VALUE}, 25},
                         Row{{AV_NOPTS_VALUE, 0, 40}, 15}, Row{{0, 40, 40}, 15}}) {
        AVFormatContext *fc = avformat_alloc_context();
        fc->iformat = av_find_input_format("flv");
        AVStream *st = avformat_new_stream(fc, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->time_base = AVRational{1, 1000};
        AVPacket *pkt = av_packet_alloc();
        int num = 0, den = 0;
        for (int64_t dts : r.dts) {
            pkt->dts = dts;
            pkt->duration = 0;
            ff_compute_frame_duration(fc, &num, &den, st, nullptr, pkt);
        }
        EXPECT_EQ(num, 1) << r.dts.size();
        EXPECT_EQ(den, r.rate) << r.dts.size();
        av_packet_free(&pkt);
        fc->iformat = nullptr;
        avformat_free_context(fc);
    }
}

// An AAC stream without a known frame size gets 1024 samples a frame.
TEST(QuickProbe, AacFrameSize)
{
    AVFormatContext *fc = avformat_alloc_context();
    fc->iformat = av_find_input_format("flv");
    AVStream *st = avformat_new_stream(fc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_AAC;
    st->codecpar->sample_rate = 44100;
    st->codecpar->channels = 2;
    st->time_base = AVRational{1, 1000};
    AVPacket *pkt = av_packet_alloc();
    pkt->dts = 0;
    pkt->size = 300;
    int num = 0, den = 0;
    ff_compute_frame_duration(fc, &num, &den, st, nullptr, pkt);
    EXPECT_EQ(st->codecpar->frame_size, 1024);
    EXPECT_EQ(num, 1024);
    EXPECT_EQ(den, 44100);
    av_packet_free(&pkt);
    fc->iformat = nullptr;
    avformat_free_context(fc);
}

}  // namespace

// "skip-calc-frame-rate" in the input's metadata: the full analysis takes
// the average frame rate as the real one when it is 1 to 120 per second.
// The average is set by hand to tell it from the rate the analysis finds
// (25 per second in av.ts).
TEST(QuickProbe, SkipCalcFrameRate)
{
    struct Row {
        const char *skip;  // metadata value, or null for none
        AVRational avg;
        AVRational want;
    };
    for (const Row &r : {Row{"1", {30, 1}, {30, 1}}, Row{"1", {240, 1}, {25, 1}}, Row{"1", {25, 1}, {25, 1}},
                         Row{"0", {30, 1}, {25, 1}}, Row{nullptr, {30, 1}, {25, 1}},
                         Row{"1", {1, 2}, {25, 1}}}) {
        SCOPED_TRACE(std::string(r.skip ? r.skip : "none") + " " + std::to_string(r.avg.num) + "/" +
                     std::to_string(r.avg.den));
        AVFormatContext *fc = nullptr;
        ASSERT_EQ(avformat_open_input(&fc, fixture("av.ts").c_str(), nullptr, nullptr), 0);
        if (r.skip)
            av_dict_set(&fc->metadata, "skip-calc-frame-rate", r.skip, 0);
        int video = -1;
        for (unsigned i = 0; i < fc->nb_streams; i++)
            if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                video = int(i);
        ASSERT_GE(video, 0);
        fc->streams[video]->avg_frame_rate = r.avg;
        ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
        EXPECT_EQ(av_cmp_q(fc->streams[video]->r_frame_rate, r.want), 0)
            << fc->streams[video]->r_frame_rate.num << "/" << fc->streams[video]->r_frame_rate.den;
        avformat_close_input(&fc);
    }
}

// A demuxer whose packet reader answers "try again" before each packet: the
// non-blocking read gives that answer back at once, the blocking one reads
// on; what either read is returned later in file order.
namespace {
struct AgainFormat {
    AVInputFormat copy;
    int (*real_read)(AVFormatContext *, AVPacket *);
    int calls = 0;
    bool again = true;
};
AgainFormat *g_again = nullptr;
int again_read(AVFormatContext *s, AVPacket *pkt)
{
    g_again->calls++;
    if (g_again->again) {
        g_again->again = false;
        return AVERROR(EAGAIN);
    }
    int ret = g_again->real_read(s, pkt);
    g_again->again = ret >= 0;
    return ret;
}
}  // namespace

TEST(QuickProbe, TryReadFrameBlockingAndNot)
{
    std::vector<PacketKey> ref = reference_packets("av.flv");
    ASSERT_GE(ref.size(), 3u);
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, fixture("av.flv").c_str(), nullptr, nullptr), 0);
    AgainFormat again;
    memcpy(&again.copy, fc->iformat, sizeof(again.copy));
    again.real_read = again.copy.read_packet;
    again.copy.read_packet = again_read;
    AVInputFormat *original = fc->iformat;
    fc->iformat = &again.copy;
    g_again = &again;

    int nb = 0;
    int64_t dts = -7;
    EXPECT_EQ(av_try_read_frame(fc, &nb, &dts, 0), AVERROR(EAGAIN));
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(dts, -7);
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(av_try_read_frame(fc, &nb, &dts, 0), 0);  // the reader gives a packet this time
    EXPECT_EQ(nb, 1);
    EXPECT_EQ(dts, 0);
    // Blocking: past the "try again" to the next packet.
    EXPECT_EQ(av_try_read_frame(fc, &nb, &dts, 1), 0);
    EXPECT_EQ(nb, 2);
    EXPECT_GE(again.calls, 4);

    fc->iformat = original;
    g_again = nullptr;
    std::vector<PacketKey> got = read_all(fc);
    EXPECT_EQ(got, ref);
    avformat_close_input(&fc);
}
