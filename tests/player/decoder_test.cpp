// The decoder's one-frame step on a real H.264/AAC file: serials, flushes,
// end of stream, the audio pts rule and the late-video-packet rule.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffplay.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/sdl/sdl_timer.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Demultiplexed packets of the fixture, read once.
struct Media {
    AVFormatContext *ic = nullptr;
    int video = -1, audio = -1;
    std::vector<AVPacket *> video_packets, audio_packets;

    Media()
    {
        std::string path = morvu::test::fixture("av.mp4");
        if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(ic, nullptr) < 0)
            return;
        video = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        audio = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        AVPacket pkt;
        while (av_read_frame(ic, &pkt) >= 0) {
            AVPacket *copy = av_packet_clone(&pkt);
            if (pkt.stream_index == video)
                video_packets.push_back(copy);
            else if (pkt.stream_index == audio)
                audio_packets.push_back(copy);
            else
                av_packet_free(&copy);
            av_packet_unref(&pkt);
        }
    }
    ~Media()
    {
        for (AVPacket *p : video_packets)
            av_packet_free(&p);
        for (AVPacket *p : audio_packets)
            av_packet_free(&p);
        avformat_close_input(&ic);
    }
    AVCodecContext *open_codec(int index) const
    {
        AVStream *st = ic->streams[index];
        AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext *avctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(avctx, st->codecpar);
        avctx->pkt_timebase = st->time_base;
        avctx->thread_count = 1;
        if (avcodec_open2(avctx, codec, nullptr) < 0)
            avcodec_free_context(&avctx);
        return avctx;
    }
};

const Media &media()
{
    static Media *m = new Media;
    return *m;
}

// A player with one open stream whose decoder reads the stream's queue.
struct DecoderFixture : testing::Test {
    std::unique_ptr<FFPlayer> ffp{new FFPlayer{}};
    std::unique_ptr<StreamState> is{new StreamState{}};
    SDL_cond *empty_cond = SDL_CreateCond();
    PacketQueue *q = nullptr;
    Decoder *d = nullptr;
    AVFrame *frame = av_frame_alloc();

    static void SetUpTestSuite() { ffp_global_init(); }

    void SetUp() override
    {
        ASSERT_GE(media().video, 0) << "fixture " << morvu::test::fixture("av.mp4");
        ASSERT_GE(media().audio, 0);
        ffp->is = is.get();
        SDL_SpeedSamplerReset(&ffp->vdps_sampler);
        SDL_SpeedSamplerReset(&ffp->adps_sampler);
        is->audio_stream = is->video_stream = is->subtitle_stream = -1;
        is->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
        clock_init(&is->extclk, &is->extclk.serial);
        ASSERT_EQ(ffp_packet_queue_init(&is->videoq), 0);
        ASSERT_EQ(ffp_packet_queue_init(&is->audioq), 0);
    }
    void TearDown() override
    {
        if (d)
            decoder_destroy(d);
        ffp_packet_queue_destroy(&is->videoq);
        ffp_packet_queue_destroy(&is->audioq);
        SDL_DestroyCond(empty_cond);
        av_frame_free(&frame);
    }

    void use_video()
    {
        q = &is->videoq;
        d = &is->viddec;
        decoder_init(d, media().open_codec(media().video), q, empty_cond);
        ASSERT_NE(d->avctx, nullptr);
    }
    void use_audio()
    {
        q = &is->audioq;
        d = &is->auddec;
        decoder_init(d, media().open_codec(media().audio), q, empty_cond);
        ASSERT_NE(d->avctx, nullptr);
    }
    // Puts packets [from, to) of the stream, with their references.
    void put(const std::vector<AVPacket *> &packets, size_t from, size_t to)
    {
        for (size_t i = from; i < to && i < packets.size(); i++) {
            AVPacket copy;
            ASSERT_EQ(av_packet_ref(&copy, packets[i]), 0);
            ASSERT_EQ(ffp_packet_queue_put(q, &copy), 0);
        }
    }
    void put_flush() { ASSERT_EQ(ffp_packet_queue_put(q, &flush_pkt), 0); }
    void put_end() { ASSERT_EQ(packet_queue_put_empty(q, 0), 0); }

    // Decodes until end of stream; the pts of every frame.
    std::vector<int64_t> decode_to_end(int *result = nullptr)
    {
        std::vector<int64_t> pts;
        int ret;
        while ((ret = decode_one_frame(ffp.get(), d, frame, nullptr)) == 1) {
            pts.push_back(frame->pts);
            av_frame_unref(frame);
        }
        if (result)
            *result = ret;
        return pts;
    }
    size_t key_frames_before(size_t n) const
    {
        size_t keys = 0;
        for (size_t i = 0; i < n; i++)
            keys += media().video_packets[i]->flags == AV_PKT_FLAG_KEY;
        return keys;
    }
};

using DecoderTest = DecoderFixture;

TEST_F(DecoderTest, DecodesEveryPictureThenReportsEndOfStream)
{
    use_video();
    const auto &packets = media().video_packets;
    ASSERT_EQ(packets.size(), 75u);
    ffp_packet_queue_start(q);
    put(packets, 0, packets.size());
    put_end();

    int ret = 1;
    std::vector<int64_t> pts = decode_to_end(&ret);
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(pts.size(), packets.size());
    for (size_t i = 1; i < pts.size(); i++)
        EXPECT_LT(pts[i - 1], pts[i]) << "pictures in presentation order, frame " << i;
    EXPECT_EQ(d->pkt_serial, q->serial);
    EXPECT_EQ(d->finished, q->serial);
    EXPECT_EQ(ffp->stat.drop_frame_count, 0);
    EXPECT_GT(ffp->vdps_sampler.count, 1) << "decode rate sampled";
}

// Packets queued before a flush packet belong to an old serial: the
// decoder discards them and decodes the new serial from its flush on.
TEST_F(DecoderTest, DiscardsPacketsOfAnOldSerial)
{
    use_video();
    const auto &packets = media().video_packets;
    ffp_packet_queue_start(q);  // serial 1
    put(packets, 30, 45);       // mid-GOP: would decode to garbage
    put_flush();                // serial 2, as a seek does
    put(packets, 0, packets.size());
    put_end();

    std::vector<int64_t> pts = decode_to_end();
    EXPECT_EQ(d->pkt_serial, 2);
    ASSERT_EQ(pts.size(), packets.size()) << "only the new serial's pictures";
    EXPECT_EQ(pts.front(), packets.front()->pts);
}

// A seek while the decoder is in the middle of a serial: what is left of
// the old serial, and the decoder's delayed pictures, never come out.
TEST_F(DecoderTest, FlushInTheMiddleDropsTheOldSerial)
{
    use_video();
    const auto &packets = media().video_packets;
    ffp_packet_queue_start(q);
    put(packets, 0, 40);
    ASSERT_EQ(decode_one_frame(ffp.get(), d, frame, nullptr), 1);
    EXPECT_EQ(frame->pts, packets[0]->pts);
    av_frame_unref(frame);

    put_flush();
    put(packets, 50, packets.size());  // the key frame at 2 s onwards
    put_end();
    std::vector<int64_t> pts = decode_to_end();
    ASSERT_EQ(pts.size(), packets.size() - 50);
    int64_t first = packets[50]->pts;
    for (int64_t p : pts)
        EXPECT_GE(p, first) << "no picture of the old serial";
}

// End of stream leaves the decoder finished for that serial; a flush
// packet (a seek after the end) resets it and decoding starts again.
TEST_F(DecoderTest, FlushAfterEndRestartsDecoding)
{
    use_video();
    ffp->packet_buffering = 1;
    const auto &packets = media().video_packets;
    ffp_packet_queue_start(q);
    put(packets, 0, 30);
    put_end();
    EXPECT_EQ(decode_to_end().size(), 30u);
    EXPECT_EQ(d->finished, 1);

    put_flush();
    put(packets, 0, packets.size());
    put_end();
    ASSERT_EQ(decode_one_frame(ffp.get(), d, frame, nullptr), 1);
    EXPECT_EQ(d->finished, 0);
    EXPECT_EQ(frame->pts, packets[0]->pts);
    av_frame_unref(frame);
    int ret = 1;
    EXPECT_EQ(decode_to_end(&ret).size(), packets.size() - 1);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(d->finished, 2);
}

// Audio frames carry pts in 1/sample rate. A packet without a pts gets the
// pts predicted from the previous frame; without any the decoder's start
// pts (set by the flush packet) starts the count.
TEST_F(DecoderTest, AudioPtsFollowTheNextPtsRule)
{
    const auto &packets = media().audio_packets;
    ASSERT_GT(packets.size(), 40u);

    auto decode_audio = [&](auto &&strip, int64_t start_pts) {
        use_audio();
        d->start_pts = start_pts;
        d->start_pts_tb = media().ic->streams[media().audio]->time_base;
        ffp_packet_queue_start(q);
        for (size_t i = 0; i < 40; i++) {
            AVPacket copy;
            EXPECT_EQ(av_packet_ref(&copy, packets[i]), 0);
            if (strip(i))
                copy.pts = copy.dts = AV_NOPTS_VALUE;
            EXPECT_EQ(ffp_packet_queue_put(q, &copy), 0);
        }
        put_end();
        std::vector<int64_t> pts;
        std::vector<int> samples;
        while (decode_one_frame(ffp.get(), d, frame, nullptr) == 1) {
            EXPECT_EQ(frame->sample_rate, d->avctx->sample_rate);
            pts.push_back(frame->pts);
            samples.push_back(frame->nb_samples);
            av_frame_unref(frame);
        }
        decoder_destroy(d);
        d = nullptr;
        ffp_packet_queue_flush(q);
        return std::make_pair(pts, samples);
    };

    auto [reference, samples] = decode_audio([](size_t) { return false; }, AV_NOPTS_VALUE);
    ASSERT_GE(reference.size(), 38u);
    int rate = media().ic->streams[media().audio]->codecpar->sample_rate;
    AVRational tb = media().ic->streams[media().audio]->time_base;
    EXPECT_NE(reference.front(), AV_NOPTS_VALUE);
    for (size_t i = 1; i < reference.size(); i++)
        EXPECT_EQ(reference[i], reference[i - 1] + samples[i - 1]) << "frame " << i;

    // Packets 10 to 19 without pts: the same timeline.
    auto gap = decode_audio([](size_t i) { return i >= 10 && i < 20; }, AV_NOPTS_VALUE);
    EXPECT_EQ(gap.first, reference);

    // No pts at all: counted from the start pts (0.5 s in the stream's
    // time base).
    int64_t start = av_rescale_q(rate / 2, AVRational{1, rate}, tb);
    auto none = decode_audio([](size_t) { return true; }, start);
    ASSERT_EQ(none.first.size(), reference.size());
    int64_t expected = rate / 2;
    for (size_t i = 0; i < none.first.size(); i++) {
        EXPECT_EQ(none.first[i], expected) << "frame " << i;
        expected += none.second[i];
    }

    // No pts and no start pts: nothing to count from.
    auto unknown = decode_audio([](size_t) { return true; }, AV_NOPTS_VALUE);
    ASSERT_FALSE(unknown.first.empty());
    for (int64_t p : unknown.first)
        EXPECT_EQ(p, AV_NOPTS_VALUE);
    EXPECT_GT(ffp->adps_sampler.count, 0) << "decode rate sampled";
}

// The late-packet rule starts skipping only when every condition holds.
TEST_F(DecoderTest, LatePacketSkipNeedsEveryCondition)
{
    struct Case {
        const char *name;
        int framedrop;
        float avdiff;
        int64_t video_cache_ms;
        double behind;  // seconds the first packet lags the master clock
        bool skips;
    } cases[] = {
        {"all conditions", 1, -2.0f, 4000, 1.5, true},
        {"negative framedrop is set", -1, -2.0f, 4000, 1.5, true},
        {"framedrop off", 0, -2.0f, 4000, 1.5, false},
        {"small A/V difference", 1, -1.0f, 4000, 1.5, false},
        {"little video cached", 1, -2.0f, 3000, 1.5, false},
        {"packet 0.9 s behind", 1, -2.0f, 4000, 0.9, false},
    };
    const auto &packets = media().video_packets;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        use_video();
        ffp->framedrop = k.framedrop;
        ffp->stat.avdiff = k.avdiff;
        ffp->stat.video_cache.duration = k.video_cache_ms;
        ffp->stat.drop_frame_count = 0;
        double first_pts = packets[0]->pts * av_q2d(d->avctx->pkt_timebase);
        clock_set(&is->extclk, first_pts + k.behind, is->extclk.serial);
        ffp_packet_queue_start(q);
        put(packets, 0, 25);  // one GOP: a key frame and 24 others
        put_end();
        size_t frames = decode_to_end().size();
        EXPECT_EQ(ffp->stat.drop_frame_count, k.skips ? 24 : 0);
        EXPECT_EQ(frames, k.skips ? 1u : 25u);
        decoder_destroy(d);
        d = nullptr;
    }
}

// Once a late packet starts skipping, every later non-key packet of the same
// call is dropped and counted; packets flagged exactly as key frames are
// sent. The next call starts without skipping. The decoder holds back two
// pictures for reordering, so every sent packet gives a picture.
TEST_F(DecoderTest, LatePacketSkipLastsForOneCall)
{
    use_video();
    const auto &packets = media().video_packets;
    ASSERT_EQ(key_frames_before(75), 3u);
    ASSERT_EQ(packets[25]->flags, AV_PKT_FLAG_KEY);
    ffp->framedrop = 1;
    ffp->stat.avdiff = -2.0f;
    ffp->stat.video_cache.duration = 4000;
    auto seconds = [&](int i) {
        i = std::min<int>(std::max(i, 0), (int)packets.size() - 1);
        return packets[i]->pts * av_q2d(d->avctx->pkt_timebase);
    };
    // A paused master clock reads exactly what was set, however slow the
    // machine is between setting it and decoding.
    clock_set_paused(&is->extclk, 1);

    ffp_packet_queue_start(q);
    put(packets, 0, 25);
    // A key frame with another flag too is not exactly a key frame.
    AVPacket marked;
    ASSERT_EQ(av_packet_ref(&marked, packets[25]), 0);
    marked.flags |= AV_PKT_FLAG_DISCONTINUITY;
    ASSERT_EQ(ffp_packet_queue_put(q, &marked), 0);
    put(packets, 26, 75);
    put_end();
    const int queued = 1 + 75 + 1;  // flush, packets, end
    auto next_packet = [&] { return std::max(0, queued - q->nb_packets - 1); };

    // In time: nothing dropped.
    for (int i = 0; i < 10; i++) {
        clock_set(&is->extclk, seconds(next_packet()), is->extclk.serial);
        ASSERT_EQ(decode_one_frame(ffp.get(), d, frame, nullptr), 1);
        av_frame_unref(frame);
    }
    EXPECT_EQ(ffp->stat.drop_frame_count, 0);

    // The next packet is 1.5 s behind: it and everything up to the next
    // exact key frame (packet 50) is dropped within this one call; packet
    // 50 is sent and gives the call its picture.
    int first_late = next_packet();
    ASSERT_LT(first_late, 25);
    clock_set(&is->extclk, seconds(first_late) + 1.5, is->extclk.serial);
    ASSERT_EQ(decode_one_frame(ffp.get(), d, frame, nullptr), 1);
    av_frame_unref(frame);
    EXPECT_EQ(ffp->stat.drop_frame_count, 50 - first_late);
    EXPECT_EQ(next_packet(), 51);

    // Back in time: the next call sends packet 51.
    clock_set(&is->extclk, seconds(51), is->extclk.serial);
    ASSERT_EQ(decode_one_frame(ffp.get(), d, frame, nullptr), 1);
    av_frame_unref(frame);
    EXPECT_EQ(ffp->stat.drop_frame_count, 50 - first_late);
    EXPECT_EQ(next_packet(), 52);

    // Late again: packets 52 to 74 are dropped, the end packet drains.
    ffp->stat.drop_frame_count = 0;
    clock_set(&is->extclk, seconds(52) + 5.0, is->extclk.serial);
    int ret = 1;
    decode_to_end(&ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(ffp->stat.drop_frame_count, 75 - 52);
}

// ---- the decoder thread ----

std::atomic<int> g_thread_frames{0};

int count_frames_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    Decoder *d = &ffp->is->viddec;
    AVFrame *frame = av_frame_alloc();
    int ret;
    while ((ret = decode_one_frame(ffp, d, frame, nullptr)) >= 0) {
        if (ret == 1)
            g_thread_frames++;
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    return ret;
}

TEST_F(DecoderTest, ThreadDecodesUntilAborted)
{
    use_video();
    FrameQueue pictq;
    ASSERT_EQ(frame_queue_init(&pictq, q, 3, 1), 0);
    g_thread_frames = 0;
    ASSERT_EQ(decoder_start(d, count_frames_thread, ffp.get(), "ff_video_dec"), 0);
    EXPECT_EQ(q->serial, 1) << "starting the decoder starts its queue";

    const auto &packets = media().video_packets;
    put(packets, 0, packets.size());
    put_end();
    uint64_t deadline = SDL_GetTickHR() + 30000;
    while (g_thread_frames.load() < 75 && SDL_GetTickHR() < deadline)
        SDL_Delay(5);
    EXPECT_EQ(g_thread_frames.load(), 75);

    // The thread now blocks in the queue; abort ends it with -1.
    put(packets, 0, 10);
    decoder_abort(d, &pictq);
    EXPECT_EQ(d->decoder_tid, nullptr);
    EXPECT_EQ(d->_decoder_tid.retval, -1);
    EXPECT_EQ(q->nb_packets, 0) << "abort flushes the queue";
    frame_queue_destroy(&pictq);
}

}  // namespace
