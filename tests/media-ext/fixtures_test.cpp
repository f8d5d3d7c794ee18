// The playback fixtures have the properties the engine tests build on:
// their streams, codecs, sizes, pixel formats and durations, the rotation
// and cover-art markings, complete decoding of the intact files, early ends
// and decode errors in the damaged ones, and the A/V markers of sync.mp4 at
// the times make-fixtures.sh documents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

namespace {

// avformat_close_input takes the address of a pointer so that it can null it. The address of the
// by-value parameter is enough, as unique_ptr drops its own copy, and unique_ptr does not call its
// deleter on null.
struct InputCloser {
    void operator()(AVFormatContext *fc) const { avformat_close_input(&fc); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Decoder = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

// Gives null on either failure. avformat_open_input frees the context itself when it fails, so the
// first return has nothing to clean up.
Input open_fixture(const std::string &name) {
    AVFormatContext *fc = nullptr;
    if (avformat_open_input(&fc, morvu::test::fixture(name).c_str(), nullptr, nullptr) < 0)
        return nullptr;
    // Ownership moves to the smart pointer before probing, so a failing avformat_find_stream_info
    // still closes the input.
    Input in(fc);
    if (avformat_find_stream_info(fc, nullptr) < 0)
        return nullptr;
    return in;
}

// Null means no usable decoder: none in the build for this codec, or one that did not open.
// decode_all then only demuxes the stream.
Decoder open_decoder(const AVStream *st) {
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    Decoder ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), st->codecpar);
    // With the packet time base set, the decoder can shift the timestamps of audio frames whose
    // leading priming samples it drops. The beep times in sync.mp4 depend on that.
    ctx->pkt_timebase = st->time_base;
    // One thread avoids the delay of frame threading, where an error can surface several packets
    // after the one that caused it.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

// A missing timestamp becomes NAN, which fails each later range check instead of passing as a huge
// negative time. A ts of 90000 in a 1/90000 time base gives 1.0.
double seconds(int64_t ts, AVRational tb) {
    return ts == AV_NOPTS_VALUE ? NAN : ts * av_q2d(tb);
}

// What decoding one stream of a file gave.
struct StreamResult {
    int packets = 0;
    int corrupt_packets = 0;  // AV_PKT_FLAG_CORRUPT
    // Latest end (timestamp plus duration) seen on any packet, not the end of the packet read
    // last; NAN until a packet has a timestamp.
    double last_packet_time = NAN;
    int frames = 0;
    int damaged_frames = 0;  // decode_error_flags or AV_FRAME_FLAG_CORRUPT
    int decode_errors = 0;   // send or receive calls that failed
    // Counted per channel: one second of 48 kHz audio adds 48000 whether it has one channel or
    // six.
    int64_t samples = 0;
    int sample_rate = 0;
    int channels = 0;
    uint64_t channel_layout = 0;
    int width = 0, height = 0;
    // An AVPixelFormat for video and an AVSampleFormat for audio; -1 is the "none" value of both.
    int format = -1;
    std::vector<int64_t> sign_changes;  // per audio channel
    // Kept between frames so that a sign change falling exactly on a frame boundary is counted
    // too.
    std::vector<float> last_sample;
};

using FrameHook = void (*)(const AVFrame *, AVRational tb, void *user);

struct FileResult {
    // AVERROR_EOF after a normal end, another negative code if reading failed.
    int read_end = 0;  // what av_read_frame returned at the end
    // Indexed like the streams of the format context, including those that are not decoded.
    std::vector<StreamResult> streams;
};

// Splits samples into "above zero" and "zero or below", so a zero sample counts with the negative
// ones. Starting from a last sample of 0, the first positive sample already counts as one change.
void count_sign_changes(const AVFrame *f, StreamResult &r) {
    const int ch = f->channels;
    // True on the first frame, and again if the channel count changes; the counts then start over.
    if ((int)r.sign_changes.size() != ch) {
        r.sign_changes.assign(ch, 0);
        r.last_sample.assign(ch, 0.0f);
    }
    for (int c = 0; c < ch; c++) {
        for (int i = 0; i < f->nb_samples; i++) {
            float v;
            switch (f->format) {
            // Interleaved samples share one plane: in stereo, sample 3 of channel 1 is at index 3
            // * 2 + 1 = 7. The planar formats below have one plane per channel and are indexed by
            // i alone.
            case AV_SAMPLE_FMT_S16: v = ((const int16_t *)f->data[0])[i * ch + c] / 32768.0f; break;
            case AV_SAMPLE_FMT_S16P: v = ((const int16_t *)f->data[c])[i] / 32768.0f; break;
            case AV_SAMPLE_FMT_FLTP: v = ((const float *)f->data[c])[i]; break;
            // A format not listed leaves the counts as they are, so a stream made up of it keeps
            // zeros and fails a comparison with its tones.
            default: return;
            }
            if ((v > 0) != (r.last_sample[c] > 0))
                r.sign_changes[c]++;
            r.last_sample[c] = v;
        }
    }
}

// Takes frames until the decoder wants more input (EAGAIN) or is fully flushed (EOF). Because it
// runs after every packet, the decoder has room for the next one, and a failing
// avcodec_send_packet points to the data and not to a full queue.
void drain(AVCodecContext *dec, AVFrame *f, AVRational tb, StreamResult &r, FrameHook hook, void *user) {
    for (;;) {
        int ret = avcodec_receive_frame(dec, f);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return;
        // An error ends only this round. decode_all goes on with the next packet, which is how
        // damaged files get past their bad spots.
        if (ret < 0) {
            r.decode_errors++;
            return;
        }
        r.frames++;
        if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT))
            r.damaged_frames++;
        // Format, size and audio layout are overwritten by each frame, so the result describes the
        // last one decoded.
        r.format = f->format;
        if (dec->codec_type == AVMEDIA_TYPE_VIDEO) {
            r.width = f->width;
            r.height = f->height;
        } else {
            r.samples += f->nb_samples;
            r.sample_rate = f->sample_rate;
            r.channels = f->channels;
            r.channel_layout = f->channel_layout;
            count_sign_changes(f, r);
        }
        // The frame is unreferenced right after the hook returns, so a hook must copy whatever it
        // wants to keep.
        if (hook)
            hook(f, tb, user);
        av_frame_unref(f);
    }
}

// Demuxes the whole file and decodes every stream that has a decoder in
// this build (attached pictures are skipped).
FileResult decode_all(AVFormatContext *fc, FrameHook hook = nullptr, void *user = nullptr) {
    FileResult out;
    out.streams.resize(fc->nb_streams);
    // A null entry marks a stream that is only demuxed: its packets are counted, its frame and
    // sample counts stay zero.
    std::vector<Decoder> decs(fc->nb_streams);
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        if (!(fc->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            decs[i] = open_decoder(fc->streams[i]);
    }
    Frame f(av_frame_alloc());
    Packet pkt(av_packet_alloc());
    int ret;
    while ((ret = av_read_frame(fc, pkt.get())) == 0) {
        const int si = pkt->stream_index;
        const AVRational tb = fc->streams[si]->time_base;
        StreamResult &r = out.streams[si];
        r.packets++;
        if (pkt->flags & AV_PKT_FLAG_CORRUPT)
            r.corrupt_packets++;
        // The presentation time is preferred; the decoding time stands in where a packet has no
        // pts.
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
            // Adding the duration gives the end of the content: at 25 fps the last of 75 pictures
            // starts at 2.96 s and ends at 3.0 s.
            const double t = seconds(ts + pkt->duration, tb);
            // The isnan test lets the first value in, since no comparison with NAN is true. The
            // maximum is needed because packets come in decoding order, which with B-frames is not
            // the order of their pts.
            if (std::isnan(r.last_packet_time) || t > r.last_packet_time)
                r.last_packet_time = t;
        }
        if (decs[si]) {
            // After a refused packet the drain still runs, so frames already finished are not
            // lost.
            if (avcodec_send_packet(decs[si].get(), pkt.get()) < 0)
                r.decode_errors++;
            drain(decs[si].get(), f.get(), tb, r, hook, user);
        }
        av_packet_unref(pkt.get());
    }
    out.read_end = ret;
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        if (!decs[i])
            continue;
        // A null packet starts the flush. Without it the pictures held back for reordering would
        // never come out and the exact frame counts in the tests would fall short.
        avcodec_send_packet(decs[i].get(), nullptr);
        drain(decs[i].get(), f.get(), fc->streams[i]->time_base, out.streams[i], hook, user);
    }
    return out;
}

// FFmpeg gives the whole MP4 family one demuxer with this comma-separated name, so the tests
// compare the full string.
const char *const kMov = "mov,mp4,m4a,3gp,3g2,mj2";

struct IntactCase {
    const char *file;
    const char *demuxer;
    AVCodecID video;  // AV_CODEC_ID_NONE: no video stream
    int width, height;
    AVPixelFormat pix_fmt;
    int video_frames;  // 25 fps
    AVCodecID audio;   // AV_CODEC_ID_NONE: no audio stream
    int sample_rate, channels;
    double duration;  // seconds of content
};

// Frames and durations belong together: 50 pictures at 25 fps are 2.0 s, 75 are 3.0 s. Where a
// codec is NONE the other fields of that stream are not compared. cover.mp3 has no video here
// because stream_of passes over its picture.
const IntactCase kIntact[] = {
    {"av_mp3.flv", "flv", AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUV420P, 50, AV_CODEC_ID_MP3, 44100, 2, 2.0},
    {"video_only.mp4", kMov, AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUV420P, 50, AV_CODEC_ID_NONE, 0, 0, 2.0},
    {"mpeg4.mp4", kMov, AV_CODEC_ID_MPEG4, 320, 240, AV_PIX_FMT_YUV420P, 50, AV_CODEC_ID_AAC, 44100, 2, 2.0},
    {"h263.3gp", kMov, AV_CODEC_ID_H263, 176, 144, AV_PIX_FMT_YUV420P, 50, AV_CODEC_ID_AAC, 44100, 2, 2.0},
    {"rotated.mp4", kMov, AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUV420P, 75, AV_CODEC_ID_AAC, 44100, 2, 3.0},
    {"odd.mp4", kMov, AV_CODEC_ID_H264, 321, 241, AV_PIX_FMT_YUV444P, 50, AV_CODEC_ID_NONE, 0, 0, 2.0},
    {"yuvj420p.mp4", kMov, AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUVJ420P, 50, AV_CODEC_ID_NONE, 0, 0, 2.0},
    {"yuv422p.mp4", kMov, AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUV422P, 50, AV_CODEC_ID_NONE, 0, 0, 2.0},
    {"cover.mp3", "mp3", AV_CODEC_ID_NONE, 0, 0, AV_PIX_FMT_NONE, 0, AV_CODEC_ID_MP3, 44100, 2, 3.0},
    {"mono48k.flac", "flac", AV_CODEC_ID_NONE, 0, 0, AV_PIX_FMT_NONE, 0, AV_CODEC_ID_FLAC, 48000, 1, 2.0},
    {"six.flac", "flac", AV_CODEC_ID_NONE, 0, 0, AV_PIX_FMT_NONE, 0, AV_CODEC_ID_FLAC, 48000, 6, 2.0},
    {"sync.mp4", kMov, AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUV420P, 75, AV_CODEC_ID_AAC, 48000, 2, 3.0},
    {"hls/index.m3u8", "hls", AV_CODEC_ID_H264, 320, 240, AV_PIX_FMT_YUV420P, 75, AV_CODEC_ID_AAC, 44100, 2, 3.0},
};

// The first stream of a type that is not an attached picture.
int stream_of(const AVFormatContext *fc, AVMediaType type) {
    // FFmpeg exposes cover art as a video stream, so the type alone would report video in an audio
    // file. Gives -1 if nothing matches.
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        const AVStream *st = fc->streams[i];
        if (st->codecpar->codec_type == type && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return (int)i;
    }
    return -1;
}

TEST(Fixtures, IntactFilesHaveTheirStreamsAndDecodeCompletely) {
    for (const auto &c : kIntact) {
        SCOPED_TRACE(c.file);
        Input in = open_fixture(c.file);
        // ASSERT leaves the whole test, so the rows after a file that does not open are not
        // checked.
        ASSERT_TRUE(in);
        EXPECT_STREQ(in->iformat->name, c.demuxer);
        // The container duration is in microseconds: 2000000 / 1000000 = 2.0. The tolerance leaves
        // room for a few codec frames of padding; one AAC frame of 1024 samples lasts about 23 ms
        // at 44.1 kHz.
        EXPECT_NEAR(in->duration / (double)AV_TIME_BASE, c.duration, 0.1);
        const int vi = stream_of(in.get(), AVMEDIA_TYPE_VIDEO);
        const int ai = stream_of(in.get(), AVMEDIA_TYPE_AUDIO);
        // Compares presence in both directions, so an unexpected stream fails just like a missing
        // one.
        EXPECT_EQ(vi >= 0, c.video != AV_CODEC_ID_NONE);
        EXPECT_EQ(ai >= 0, c.audio != AV_CODEC_ID_NONE);
        if (vi >= 0) {
            const AVCodecParameters *par = in->streams[vi]->codecpar;
            EXPECT_EQ(par->codec_id, c.video);
            EXPECT_EQ(par->width, c.width);
            EXPECT_EQ(par->height, c.height);
            EXPECT_EQ(par->format, c.pix_fmt) << av_get_pix_fmt_name((AVPixelFormat)par->format);
        }
        if (ai >= 0) {
            const AVCodecParameters *par = in->streams[ai]->codecpar;
            EXPECT_EQ(par->codec_id, c.audio);
            EXPECT_EQ(par->sample_rate, c.sample_rate);
            EXPECT_EQ(par->channels, c.channels);
        }

        const FileResult res = decode_all(in.get());
        // The read loop also stops on an error, so only this value tells a complete read from a
        // broken one.
        EXPECT_EQ(res.read_end, AVERROR_EOF);
        for (unsigned i = 0; i < res.streams.size(); i++) {
            if (in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
                continue;
            SCOPED_TRACE("stream " + std::to_string(i));
            const StreamResult &r = res.streams[i];
            // A stream without a decoder has zero errors too; the frame and sample checks below
            // are what catch that case.
            EXPECT_EQ(r.decode_errors, 0);
            EXPECT_EQ(r.damaged_frames, 0);
            EXPECT_EQ(r.corrupt_packets, 0);
        }
        // Size and format are compared again on decoded frames, because the checks above saw only
        // what opening and probing put into codecpar.
        if (vi >= 0) {
            const StreamResult &v = res.streams[vi];
            EXPECT_EQ(v.frames, c.video_frames);
            EXPECT_EQ(v.width, c.width);
            EXPECT_EQ(v.height, c.height);
            EXPECT_EQ(v.format, c.pix_fmt) << av_get_pix_fmt_name((AVPixelFormat)v.format);
        }
        // Samples are per channel, so a 2 s FLAC file at 48 kHz must give exactly 96000, with six
        // channels as well as with one.
        if (ai >= 0) {
            const StreamResult &a = res.streams[ai];
            EXPECT_EQ(a.sample_rate, c.sample_rate);
            EXPECT_EQ(a.channels, c.channels);
            // Lossy codecs add priming and padding; FLAC keeps every sample.
            if (c.audio == AV_CODEC_ID_FLAC)
                EXPECT_EQ(a.samples, (int64_t)std::lround(c.duration * c.sample_rate));
            else
                EXPECT_NEAR((double)a.samples / a.sample_rate, c.duration, 0.1);
        }
    }
}

TEST(Fixtures, FlacChannelsCarryTheirOwnTones) {
    // mono48k: 440 Hz; six: channel i has 200 + 100 * i Hz. Over 2 s a tone
    // of f Hz changes sign 4 * f times.
    struct Case {
        const char *file;
        uint64_t layout;
        std::vector<int> tones;
    };
    const Case cases[] = {
        {"mono48k.flac", AV_CH_LAYOUT_MONO, {440}},
        {"six.flac", AV_CH_LAYOUT_5POINT1, {200, 300, 400, 500, 600, 700}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Input in = open_fixture(c.file);
        ASSERT_TRUE(in);
        const FileResult res = decode_all(in.get());
        ASSERT_EQ(res.streams.size(), 1u);
        const StreamResult &a = res.streams[0];
        EXPECT_EQ(a.channel_layout, c.layout);
        ASSERT_EQ(a.sign_changes.size(), c.tones.size());
        // A sine changes sign twice per cycle: 440 Hz for 2 s is 880 cycles or 1760 changes.
        // Neighbouring channels of six.flac differ by 400 changes, so a tolerance of 2 still
        // exposes swapped channels.
        for (size_t ch = 0; ch < c.tones.size(); ch++)
            EXPECT_NEAR(a.sign_changes[ch], 4 * c.tones[ch], 2) << "channel " << ch;
    }
}

TEST(Fixtures, RotatedHasNinetyDegreeDisplayMatrixAndOthersNone) {
    struct Case {
        const char *file;
        bool rotated;
    };
    const Case cases[] = {{"rotated.mp4", true}, {"av.mp4", false}, {"video_only.mp4", false}, {"odd.mp4", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Input in = open_fixture(c.file);
        ASSERT_TRUE(in);
        const int vi = stream_of(in.get(), AVMEDIA_TYPE_VIDEO);
        ASSERT_GE(vi, 0);
        AVStream *st = in->streams[vi];
        int size = 0;
        // The rotation appears twice, as side data and as a "rotate" tag. Both pointers refer to
        // memory of the stream, so nothing is freed here.
        const uint8_t *sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
        const AVDictionaryEntry *tag = av_dict_get(st->metadata, "rotate", nullptr, 0);
        if (!c.rotated) {
            EXPECT_EQ(sd, nullptr);
            EXPECT_EQ(tag, nullptr);
            continue;
        }
        ASSERT_NE(sd, nullptr);
        // A display matrix is 3 x 3 values of 32 bits, 36 bytes in all. The size has to be settled
        // before av_display_rotation_get reads them.
        ASSERT_EQ(size, 9 * (int)sizeof(int32_t));
        // Counter-clockwise degrees: -90 is a quarter turn clockwise.
        EXPECT_DOUBLE_EQ(av_display_rotation_get((const int32_t *)sd), -90.0);
        // The tag counts clockwise, so its 90 and the matrix's -90 describe the same turn.
        ASSERT_NE(tag, nullptr);
        EXPECT_STREQ(tag->value, "90");
        // The coded picture keeps its landscape size.
        EXPECT_EQ(st->codecpar->width, 320);
        EXPECT_EQ(st->codecpar->height, 240);
    }
}

TEST(Fixtures, CoverMp3CarriesPngAttachedPicture) {
    Input in = open_fixture("cover.mp3");
    ASSERT_TRUE(in);
    ASSERT_EQ(in->nb_streams, 2u);
    int pics = 0;
    for (unsigned i = 0; i < in->nb_streams; i++) {
        AVStream *st = in->streams[i];
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
            continue;
        }
        pics++;
        EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_PNG);
        // No PNG decoder here: the size comes from the IHDR chunk.
        const AVPacket &pic = st->attached_pic;
        // This must come before the reads below, which reach byte 23: an 8-byte signature, the
        // chunk length at 8, its type at 12, the width at 16 and the height at 20.
        ASSERT_GT(pic.size, 24);
        EXPECT_EQ(std::memcmp(pic.data, "\x89PNG\r\n\x1a\n", 8), 0);
        EXPECT_EQ(std::memcmp(pic.data + 12, "IHDR", 4), 0);
        // PNG stores numbers in big-endian order, so the bytes 00 00 00 40 read as 64.
        EXPECT_EQ(AV_RB32(pic.data + 16), 64u);
        EXPECT_EQ(AV_RB32(pic.data + 20), 64u);
        EXPECT_EQ(pic.stream_index, (int)i);
    }
    EXPECT_EQ(pics, 1);
    // audio.mp3 is the same audio without a picture.
    Input plain = open_fixture("audio.mp3");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->nb_streams, 1u);
}

TEST(Fixtures, HlsPlaylistListsTwoSecondSegments) {
    std::ifstream m3u8(morvu::test::fixture("hls/index.m3u8"));
    ASSERT_TRUE(m3u8);
    std::vector<std::string> durations, segments;
    bool endlist = false;
    for (std::string line; std::getline(m3u8, line);) {
        // rfind with position 0 is a starts-with test. The tag is 8 characters long, so
        // "#EXTINF:2.000000," leaves "2.000000,", comma included, as expected below.
        if (line.rfind("#EXTINF:", 0) == 0)
            durations.push_back(line.substr(8));
        else if (line == "#EXT-X-ENDLIST")
            endlist = true;
        else if (!line.empty() && line[0] != '#')
            segments.push_back(line);
    }
    // 2 s and 1 s add up to the 3.0 s and 75 pictures that the table of intact files expects from
    // this playlist.
    EXPECT_EQ(durations, (std::vector<std::string>{"2.000000,", "1.000000,"}));
    EXPECT_EQ(segments, (std::vector<std::string>{"seg0.ts", "seg1.ts"}));
    EXPECT_TRUE(endlist);
    for (const auto &s : segments) {
        Input seg = open_fixture("hls/" + s);
        ASSERT_TRUE(seg) << s;
        EXPECT_STREQ(seg->iformat->name, "mpegts");
        EXPECT_EQ(seg->nb_streams, 2u);
    }
}

// Damaged files: each opens, and ends early or decodes with errors.
TEST(Fixtures, TruncatedFilesEndEarly) {
    struct Case {
        const char *file;
        const char *demuxer;
    };
    const Case cases[] = {{"truncated.mp4", kMov}, {"truncated.flv", "flv"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Input in = open_fixture(c.file);
        ASSERT_TRUE(in);
        EXPECT_STREQ(in->iformat->name, c.demuxer);
        const int vi = stream_of(in.get(), AVMEDIA_TYPE_VIDEO);
        const int ai = stream_of(in.get(), AVMEDIA_TYPE_AUDIO);
        ASSERT_GE(vi, 0);
        ASSERT_GE(ai, 0);
        // How reading ended is not compared, so an ordinary end of file and a read error are both
        // accepted.
        const FileResult res = decode_all(in.get());
        const StreamResult &v = res.streams[vi];
        const StreamResult &a = res.streams[ai];
        // 60 % of the bytes of a 3 s file: some of it plays, not all.
        EXPECT_GT(v.frames, 10);
        // At 25 fps, 70 pictures are 2.8 s, the same upper limit the time checks below use.
        EXPECT_LT(v.frames, 70);
        EXPECT_GT(v.last_packet_time, 0.5);
        EXPECT_LT(v.last_packet_time, 2.8);
        // If no audio was decoded this is 0.0 / 0, which is NaN and fails the comparison, so some
        // audio has to decode as well.
        EXPECT_LT((double)a.samples / a.sample_rate, 2.8);
    }
}

TEST(Fixtures, CorruptedTsDemuxesToTheEndWithDecodeDamage) {
    Input in = open_fixture("corrupted.ts");
    ASSERT_TRUE(in);
    EXPECT_STREQ(in->iformat->name, "mpegts");
    const int vi = stream_of(in.get(), AVMEDIA_TYPE_VIDEO);
    const int ai = stream_of(in.get(), AVMEDIA_TYPE_AUDIO);
    ASSERT_GE(vi, 0);
    ASSERT_GE(ai, 0);
    // MPEG-TS timestamps need not begin at zero, so times are measured from the start: a start of
    // 1.4 s and a last packet end of 4.4 s give 3.0 s.
    const double start = in->start_time / (double)AV_TIME_BASE;
    const FileResult res = decode_all(in.get());
    EXPECT_EQ(res.read_end, AVERROR_EOF);
    const StreamResult &v = res.streams[vi];
    // The damage sits in the middle: the last packets are intact.
    EXPECT_NEAR(v.last_packet_time - start, 3.0, 0.1);
    // Pictures are lost or concealed, and the decoder keeps going.
    EXPECT_GT(v.frames, 60);
    // Damage can show in three ways: a lost picture lowers the count, a concealed one is flagged,
    // a rejected one raises the error count. Any of them is enough.
    EXPECT_TRUE(v.frames < 75 || v.damaged_frames > 0 || v.decode_errors > 0)
        << "all 75 pictures decoded cleanly: the damage did not reach the video";
}

// sync.mp4's markers: white video frames and the onsets and ends of the beeps.
struct SyncMarks {
    int video_stream = -1;
    std::vector<double> flashes;
    std::vector<double> dark_max_luma;  // brightest non-flash frame (one entry)
    std::vector<double> beep_starts, beep_ends;
    double loudest_gap_sample = 0;  // outside the beeps
    // Time of the latest sample at or above the beep threshold; find_marks uses it to date the end
    // of a beep afterwards.
    double last_loud = -1;
    double quiet_since = -1;
    bool in_beep = false;
};

double mean_luma(const AVFrame *f) {
    double sum = 0;
    for (int y = 0; y < f->height; y++) {
        // Rows are linesize bytes apart, which may be more than the width, and the padding must
        // stay out of the mean. The cast makes the offset a pointer-sized product.
        const uint8_t *row = f->data[0] + (ptrdiff_t)y * f->linesize[0];
        for (int x = 0; x < f->width; x++)
            sum += row[x];
    }
    return sum / ((double)f->width * f->height);
}

// Runs for the frames of both streams and gets no stream index. Audio frames have a width of 0,
// which is how the two kinds are told apart.
void find_marks(const AVFrame *f, AVRational tb, void *user) {
    auto &m = *static_cast<SyncMarks *>(user);
    const double t0 = seconds(f->best_effort_timestamp, tb);
    if (f->width > 0) {
        const double y = mean_luma(f);
        // The test wants the brightest other picture below 160, so there is a clear gap on either
        // side of this limit.
        if (y > 200)
            m.flashes.push_back(t0);
        else if (m.dark_max_luma.empty() || y > m.dark_max_luma[0])
            m.dark_max_luma.assign(1, y);
        return;
    }
    // A beep starts at the first sample at a quarter of full scale (the
    // 1 kHz half-scale sine gets there 4 samples after its start) and ends
    // after its last such sample.
    const double step = 1.0 / f->sample_rate;
    for (int i = 0; i < f->nb_samples; i++) {
        const double t = t0 + i * step;
        float peak = 0;
        // Reads one plane of floats per channel, which is what FFmpeg's AAC decoder puts out.
        // Interleaved or integer samples would be misread here.
        for (int c = 0; c < f->channels; c++)
            peak = std::fmax(peak, std::fabs(((const float *)f->data[c])[i]));
        // At 48 kHz a 1 kHz sine advances 7.5 degrees per sample, so 0.5 * sin(30 degrees) = 0.25
        // is reached at sample 4, about 0.08 ms late and well within the 1 ms tolerance.
        if (peak >= 0.25f) {
            if (!m.in_beep) {
                m.beep_starts.push_back(t);
                m.in_beep = true;
            }
            m.last_loud = t;
        } else if (m.in_beep && t - m.last_loud > 0.01) {
            // The sine falls below the threshold around each zero crossing, about 200 times in a
            // 0.1 s beep. Waiting for 10 ms of quiet keeps the beep in one piece, and the end is
            // then dated back to just after the last loud sample.
            m.beep_ends.push_back(m.last_loud + step);
            m.in_beep = false;
        }
        // Away from the beeps (20 ms margins for the codec's spreading) the
        // track is silent.
        const double in_second = t - std::floor(t);
        if (in_second > 0.12 && in_second < 0.98)
            m.loudest_gap_sample = std::fmax(m.loudest_gap_sample, peak);
    }
}

TEST(Fixtures, SyncMarkersSitAtTheDocumentedTimes) {
    Input in = open_fixture("sync.mp4");
    ASSERT_TRUE(in);
    const int vi = stream_of(in.get(), AVMEDIA_TYPE_VIDEO);
    const int ai = stream_of(in.get(), AVMEDIA_TYPE_AUDIO);
    ASSERT_GE(vi, 0);
    ASSERT_GE(ai, 0);
    ASSERT_EQ(in->streams[ai]->codecpar->sample_rate, 48000);
    SyncMarks m;
    const FileResult res = decode_all(in.get(), find_marks, &m);
    EXPECT_EQ(res.streams[vi].frames, 75);
    // Closes a beep that the end of the track cut off before 10 ms of quiet; otherwise it would
    // have a start but no end.
    if (m.in_beep)
        m.beep_ends.push_back(m.last_loud);

    const std::vector<double> marks = {0.0, 1.0, 2.0};
    // Far below one picture (40 ms) or one AAC frame (1024 / 48000, about 21 ms), so a shift by a
    // single frame fails.
    constexpr double kTolerance = 0.001;
    // The three sizes are asserted first because the loop indexes all the vectors by mark.
    ASSERT_EQ(m.flashes.size(), marks.size());
    ASSERT_EQ(m.beep_starts.size(), marks.size());
    ASSERT_EQ(m.beep_ends.size(), marks.size());
    for (size_t i = 0; i < marks.size(); i++) {
        SCOPED_TRACE("mark at " + std::to_string(marks[i]) + " s");
        EXPECT_NEAR(m.flashes[i], marks[i], kTolerance);
        EXPECT_NEAR(m.beep_starts[i], marks[i], kTolerance);
        EXPECT_NEAR(m.beep_ends[i], marks[i] + 0.1, kTolerance);
        // Two values each within 1 ms of the mark could still be nearly 2 ms apart; this limits
        // the offset between sound and picture itself.
        EXPECT_NEAR(m.beep_starts[i], m.flashes[i], kTolerance);
    }
    ASSERT_EQ(m.dark_max_luma.size(), 1u);
    EXPECT_LT(m.dark_max_luma[0], 160);
    EXPECT_LT(m.loudest_gap_sample, 0.01);
}

}  // namespace
