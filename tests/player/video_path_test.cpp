// The video path on a stream state built here: software decoding into the
// picture queue, the refresh step's timing, drops, forced redisplay and
// stepping, subtitles, the sender-text latency probe and the refresh
// thread's end at abort. Pictures go to the recording host video output.
#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "platform/host/host_vout.h"
#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/ff_video.h"
#include "player/sdl/sdl_thread.h"
#include "player/sdl/sdl_timer.h"
#include "wait.hpp"

extern "C" {
#include <libavformat/application.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

using morvu::test::eventually;

struct Shown {
    double pts;
    double master;
    int serial;
};

// Every picture the output is asked to show, with the picture queue's view
// of it (read on the refresh side, where the display call runs).
struct DisplayLog {
    std::mutex mutex;
    std::vector<Shown> shown;
    StreamState *is = nullptr;
    int (*display)(SDL_Vout *, SDL_VoutOverlay *) = nullptr;
};
DisplayLog *g_log = nullptr;

int recording_display(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    Frame *p = frame_queue_last_shown(&g_log->is->pictq);
    {
        std::lock_guard<std::mutex> lock(g_log->mutex);
        g_log->shown.push_back({p->pts, ffp_get_master_clock(g_log->is), p->serial});
    }
    return g_log->display(vout, overlay);
}

struct Msg {
    int what, arg1, arg2;
    std::string text;
};

struct VideoPathTest : testing::Test {
    FFPlayer *ffp = nullptr;
    StreamState *is = new StreamState{};
    AVFormatContext *ic = nullptr;
    SDL_cond *empty_cond = SDL_CreateCond();
    DisplayLog log;
    bool decoder_started = false;
    SDL_Thread refresh_thread{};
    SDL_Thread *refresh_tid = nullptr;
    AVStream subtitle_stream{};

    static void SetUpTestSuite() { ffp_global_init(); }

    void SetUp() override
    {
        ffp = ffp_create();
        ASSERT_NE(ffp, nullptr);
        message_queue_start(&ffp->msg_queue);
        ffp->packet_buffering = 0;
        ffp->overlay_format = SDL_FCC_I420;
        HostVoutConfig vcfg;
        SDL_VoutHost_DefaultConfig(&vcfg);
        vcfg.checksums = 1;
        ffp->vout = SDL_VoutHost_Create(&vcfg);
        ASSERT_NE(ffp->vout, nullptr);
        log.is = is;
        log.display = ffp->vout->display_overlay;
        ffp->vout->display_overlay = recording_display;
        g_log = &log;

        std::string path = morvu::test::fixture("av.mp4");
        ASSERT_GE(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0) << path;
        ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
        int video = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        ASSERT_GE(video, 0);

        ffp->is = is;
        is->ic = ic;
        is->video_stream = video;
        is->video_st = ic->streams[video];
        is->audio_stream = is->subtitle_stream = -1;
        is->max_frame_duration = 10.0;
        is->show_mode = SHOW_MODE_VIDEO;
        is->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
        is->latest_video_seek_load_serial = -1;
        is->play_mutex = SDL_CreateMutex();
        is->continue_read_thread = SDL_CreateCond();
        ASSERT_EQ(ffp_packet_queue_init(&is->videoq), 0);
        ASSERT_EQ(ffp_packet_queue_init(&is->audioq), 0);
        ASSERT_EQ(ffp_packet_queue_init(&is->subtitleq), 0);
        clock_init(&is->vidclk, &is->videoq.serial);
        clock_init(&is->audclk, &is->audioq.serial);
        clock_init(&is->extclk, &is->extclk.serial);
    }

    void TearDown() override
    {
        if (refresh_tid) {
            __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
            SDL_WaitThread(refresh_tid, nullptr);
        }
        if (decoder_started)
            decoder_abort(&is->viddec, &is->pictq);
        if (is->viddec.avctx)
            decoder_destroy(&is->viddec);
        frame_queue_destroy(&is->pictq);
        frame_queue_destroy(&is->subpq);
        ffp_packet_queue_destroy(&is->videoq);
        ffp_packet_queue_destroy(&is->audioq);
        ffp_packet_queue_destroy(&is->subtitleq);
        SDL_DestroyMutex(is->play_mutex);
        SDL_DestroyCond(is->continue_read_thread);
        SDL_DestroyCond(empty_cond);
        avformat_close_input(&ic);
        ffp->is = nullptr;
        delete is;
        ffp_destroy(ffp);
        g_log = nullptr;
    }

    void init_queues(int pictures)
    {
        ASSERT_EQ(frame_queue_init(&is->pictq, &is->videoq, pictures, 1), 0);
        ASSERT_EQ(frame_queue_init(&is->subpq, &is->subtitleq, SUBPICTURE_QUEUE_SIZE, 0), 0);
    }

    // Starts the software decoder node on "ff_video_dec" over the first n
    // packets of the fixture, followed by an end-of-stream packet.
    void start_decoding(size_t n)
    {
        AVCodecParameters *par = is->video_st->codecpar;
        AVCodec *codec = avcodec_find_decoder(par->codec_id);
        AVCodecContext *avctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(avctx, par);
        avctx->pkt_timebase = is->video_st->time_base;
        avctx->thread_count = 1;
        ASSERT_EQ(avcodec_open2(avctx, codec, nullptr), 0);
        decoder_init(&is->viddec, avctx, &is->videoq, empty_cond);
        ffp->node_vdec = ffpipenode_create_video_decoder_from_ffplay(ffp);
        ASSERT_NE(ffp->node_vdec, nullptr);

        // Everything is queued before the thread runs, so that what the
        // decoder sees does not depend on how fast this thread puts.
        ffp_packet_queue_start(&is->videoq);
        AVPacket pkt;
        size_t put = 0;
        while (put < n && av_read_frame(ic, &pkt) >= 0) {
            if (pkt.stream_index == is->video_stream) {
                ASSERT_EQ(ffp_packet_queue_put(&is->videoq, &pkt), 0);
                put++;
            } else {
                av_packet_unref(&pkt);
            }
        }
        ASSERT_EQ(put, n);
        ASSERT_EQ(packet_queue_put_empty(&is->videoq, is->video_stream), 0);
        is->viddec.decoder_tid =
            SDL_CreateThreadEx(&is->viddec._decoder_tid, video_decoder_thread, ffp, "ff_video_dec");
        ASSERT_NE(is->viddec.decoder_tid, nullptr);
        decoder_started = true;
    }

    void start_refresh_thread()
    {
        refresh_tid = SDL_CreateThreadEx(&refresh_thread, video_refresh_thread, ffp, "ff_vout");
        ASSERT_NE(refresh_tid, nullptr);
    }

    // Queues a 32x32 picture whose luma is `shade`, as a decoder would.
    int queue_picture(double pts, double duration, int shade, const char *sender_text = nullptr)
    {
        AVFrame *f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = f->height = 32;
        av_frame_get_buffer(f, 0);
        for (int plane = 0; plane < 3; plane++)
            memset(f->data[plane], plane ? 128 : shade, f->linesize[plane] * (plane ? 16 : 32));
        f->key_frame = 1;
        if (sender_text)
            av_dict_set(&f->metadata, FFP_SENDER_TEXT_KEY, sender_text, 0);
        int ret = ffp_queue_picture(ffp, f, -1, is->videoq.serial, pts, duration);
        av_frame_free(&f);
        return ret;
    }

    // Refresh steps on this thread until the output has shown n pictures.
    bool refresh_until_shown(size_t n)
    {
        return eventually([&] {
            double remaining = FFP_REFRESH_RATE;
            video_refresh_step(ffp, &remaining);
            return shown().size() >= n;
        });
    }

    std::vector<Shown> shown()
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.shown;
    }

    std::vector<Msg> messages()
    {
        std::vector<Msg> out;
        Message m;
        while (message_queue_get(&ffp->msg_queue, &m, 0) == 1) {
            Msg r{m.what, m.arg1, m.arg2, m.payload ? static_cast<const char *>(m.payload) : ""};
            out.push_back(r);
            message_release_payload(&m);
        }
        return out;
    }
    static int count(const std::vector<Msg> &msgs, int what)
    {
        int n = 0;
        for (const Msg &m : msgs)
            n += m.what == what;
        return n;
    }

    void set_master(double pts)
    {
        clock_set(&is->extclk, pts, is->extclk.serial);
        clock_set_paused(&is->extclk, 1);
    }
};

TEST_F(VideoPathTest, DecodesAndQueuesEveryPictureWithItsPts)
{
    init_queues(VIDEO_PICTURE_QUEUE_SIZE_DEFAULT);
    const size_t n = 40;
    start_decoding(n);

    std::vector<double> pts;
    while (pts.size() < n) {
        Frame *vp = frame_queue_wait_readable(&is->pictq);
        ASSERT_NE(vp, nullptr);
        ASSERT_NE(vp->bmp, nullptr);
        EXPECT_EQ(vp->serial, is->videoq.serial);
        EXPECT_EQ(vp->width, is->video_st->codecpar->width);
        EXPECT_NEAR(vp->duration, 1.0 / av_q2d(av_guess_frame_rate(ic, is->video_st, nullptr)), 1e-9);
        pts.push_back(vp->pts);
        frame_queue_advance(&is->pictq);
    }
    for (size_t i = 0; i < n; i++) {
        ASSERT_FALSE(isnan(pts[i])) << i;
        if (i) {
            EXPECT_GT(pts[i], pts[i - 1]) << "presentation order, picture " << i;
        }
    }
    EXPECT_DOUBLE_EQ(pts[0], 0.0);

    std::vector<Msg> msgs = messages();
    EXPECT_EQ(count(msgs, FFP_MSG_VIDEO_ROTATION_CHANGED), 1);
    EXPECT_EQ(count(msgs, FFP_MSG_VIDEO_DECODED_START), 1);
    // Each slot's first picture changes the slot's geometry.
    ASSERT_EQ(count(msgs, FFP_MSG_VIDEO_SIZE_CHANGED), VIDEO_PICTURE_QUEUE_SIZE_DEFAULT);
    for (const Msg &m : msgs) {
        if (m.what == FFP_MSG_VIDEO_SIZE_CHANGED) {
            EXPECT_EQ(m.arg1, is->video_st->codecpar->width);
            EXPECT_EQ(m.arg2, is->video_st->codecpar->height);
        }
    }
    EXPECT_EQ(SDL_VoutHost_GetOverlayCount(ffp->vout), VIDEO_PICTURE_QUEUE_SIZE_DEFAULT)
        << "one overlay per slot, reused while the geometry stays";
}

// Decoder and refresh threads together, the external clock as master
// running from the first picture's time: every picture is shown once, in
// order, not before its time.
TEST_F(VideoPathTest, RefreshThreadShowsPicturesInOrderAtTheirTimes)
{
    init_queues(VIDEO_PICTURE_QUEUE_SIZE_DEFAULT);
    const size_t n = 25;
    start_decoding(n);
    ASSERT_TRUE(eventually([&] { return frame_queue_remaining(&is->pictq) == VIDEO_PICTURE_QUEUE_SIZE_DEFAULT; }));
    clock_set(&is->extclk, 0.0, is->extclk.serial);
    start_refresh_thread();

    ASSERT_TRUE(SDL_VoutHost_WaitDisplayed(ffp->vout, n, 20000));
    __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
    SDL_WaitThread(refresh_tid, nullptr);
    refresh_tid = nullptr;
    std::vector<Shown> s = shown();
    ASSERT_GE(s.size(), n);
    for (size_t i = 0; i < n; i++) {
        if (i) {
            EXPECT_GT(s[i].pts, s[i - 1].pts) << "picture " << i;
            EXPECT_NEAR(s[i].pts - s[i - 1].pts, 0.04, 1e-6) << "none skipped, picture " << i;
        }
        EXPECT_GE(s[i].master, s[i].pts - FFP_AV_SYNC_THRESHOLD_MIN - 0.01) << "shown early, picture " << i;
        EXPECT_LE(s[i].master, s[i].pts + 1.0) << "generous lateness bound, picture " << i;
    }
    EXPECT_EQ(is->frame_drops_late, 0);
    EXPECT_EQ(ffp->stat.drop_frame_count, 0);
    std::vector<Msg> msgs = messages();
    EXPECT_EQ(count(msgs, FFP_MSG_VIDEO_RENDERING_START), 1);
    EXPECT_EQ(ffp->first_video_frame_rendered, 1);
}

// With the master clock far ahead, the late-drop rule skips every picture
// but the last one queued, depending on "framedrop", the master and
// stepping.
TEST_F(VideoPathTest, LatePicturesAreDroppedOnlyWhenFramedropApplies)
{
    struct Case {
        int framedrop;
        int sync_type;
        int stepping;
        double expected_offset;  // of the picture shown, from the first
        int expected_drops;
    } cases[] = {
        {0, AV_SYNC_EXTERNAL_CLOCK, 0, 0.04, 0},
        {1, AV_SYNC_EXTERNAL_CLOCK, 0, 0.12, 2},
        {-1, AV_SYNC_EXTERNAL_CLOCK, 0, 0.12, 2},
        {-1, AV_SYNC_VIDEO_MASTER, 0, 0.04, 0},
        // A late video master resets the frame timer: nothing is late.
        {1, AV_SYNC_VIDEO_MASTER, 0, 0.04, 0},
        {1, AV_SYNC_EXTERNAL_CLOCK, 1, 0.04, 0},
    };
    init_queues(8);
    ffp_packet_queue_start(&is->videoq);
    double base = 1.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "framedrop " << c.framedrop << " sync " << c.sync_type
                                        << " stepping " << c.stepping);
        // The first picture, shown before the rule applies.
        ffp->framedrop = 0;
        is->av_sync_type = c.sync_type;
        set_master(base);
        size_t before = shown().size();
        while (frame_queue_remaining(&is->pictq) > 0)
            frame_queue_advance(&is->pictq);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(queue_picture(base + i * 0.04, 0.04, 10 * i), 0);
        is->frame_timer = clock_now() - 2.0;
        ASSERT_TRUE(refresh_until_shown(before + 1));
        ASSERT_NEAR(shown().back().pts, base, 1e-9);

        ffp->framedrop = c.framedrop;
        is->frame_drops_late = 0;
        is->step = c.stepping;
        set_master(base + 5.0);
        is->frame_timer = clock_now() - 1.0;  // the next picture is overdue
        double remaining = FFP_REFRESH_RATE;
        video_refresh_step(ffp, &remaining);
        std::vector<Shown> s = shown();
        ASSERT_EQ(s.size(), before + 2);
        EXPECT_NEAR(s.back().pts, base + c.expected_offset, 1e-9);
        EXPECT_EQ(is->frame_drops_late, c.expected_drops);
        EXPECT_EQ(is->step, 0);
        base += 1.0;
    }
}

// Early drop in the decoder loop: with "framedrop" 1 and video far behind
// the master, at most one picture in a row is dropped; drops are counted.
// Picture times are media time: at playback rate r a picture of 40 ms is
// on screen 40 / r ms, and the video clock runs at r. The rate is the
// playback rate with video as the master, the audio clock's speed (the rate
// its audio plays at) with audio as the master.
TEST_F(VideoPathTest, PictureTimesFollowThePlayedRate)
{
    struct Case {
        const char *name;
        bool audio_master;
        float playback_rate;
        double audio_speed;
        double rate;  // expected
    } cases[] = {
        {"video_master_x2", false, 2.0f, 1.0, 2.0},
        {"video_master_x05", false, 0.5f, 1.0, 0.5},
        {"audio_master_x15", true, 1.0f, 1.5, 1.5},
    };
    AVStream audio{};
    init_queues(8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ffp->pf_playback_rate = c.playback_rate;
        is->av_sync_type = c.audio_master ? AV_SYNC_AUDIO_MASTER : AV_SYNC_VIDEO_MASTER;
        is->audio_st = c.audio_master ? &audio : nullptr;
        // A new serial for each case: a fresh start of the frame timer.
        ffp_packet_queue_start(&is->videoq);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(queue_picture(0.04 * i, 0.04, 60 + 40 * i), 0);
        if (c.audio_master) {
            clock_set(&is->audclk, 0.0, is->audioq.serial);
            clock_set_speed(&is->audclk, c.audio_speed);
        }
        size_t before = shown().size();
        double remaining = 1.0;
        while (shown().size() == before) {
            remaining = 1.0;
            video_refresh_step(ffp, &remaining);
        }
        EXPECT_DOUBLE_EQ(clock_speed(&is->vidclk), c.rate);
        // The wait for the next picture, right after the first was shown.
        remaining = 1.0;
        video_refresh_step(ffp, &remaining);
        ASSERT_EQ(shown().size(), before + 1) << "the next picture is not due yet";
        EXPECT_LE(remaining, 0.04 / c.rate + 1e-9);
        EXPECT_GT(remaining, 0.04 / c.rate - 0.01);
        // Leave the queue empty for the next case.
        while (frame_queue_remaining(&is->pictq) > 0)
            frame_queue_advance(&is->pictq);
    }
}

// A picture at 0 that follows pictures of its own serial is not shown; the
// first picture after a seek or a loop restart (a new serial) is, at 0 too.
TEST_F(VideoPathTest, PictureAtZeroIsShownOnlyAtTheStartOfItsSerial)
{
    init_queues(8);
    is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    ffp_packet_queue_start(&is->videoq);
    const int first_serial = is->videoq.serial;
    ASSERT_EQ(queue_picture(0.0, 0.04, 20), 0);
    ASSERT_EQ(queue_picture(0.04, 0.04, 40), 0);
    ASSERT_EQ(queue_picture(0.0, 0.04, 60), 0);
    ASSERT_TRUE(eventually([&] {
        double remaining = FFP_REFRESH_RATE;
        video_refresh_step(ffp, &remaining);
        return frame_queue_remaining(&is->pictq) == 0;
    }));
    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 2u) << "the second picture at 0 is not shown";
    EXPECT_EQ(s[0].pts, 0.0);
    EXPECT_EQ(s[1].pts, 0.04);

    ffp_packet_queue_start(&is->videoq);  // as a seek to the start does
    ASSERT_EQ(queue_picture(0.0, 0.04, 80), 0);
    ASSERT_TRUE(refresh_until_shown(3));
    s = shown();
    EXPECT_EQ(s[2].pts, 0.0);
    EXPECT_EQ(s[2].serial, first_serial + 1);
}

TEST_F(VideoPathTest, EarlyDropSkipsAtMostFramedropPicturesInARow)
{
    init_queues(FRAME_QUEUE_SIZE);
    ffp->framedrop = 1;
    is->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
    set_master(50.0);  // far ahead, but within the no-sync threshold
    // A valid video clock of the serial that starting the queue gives.
    clock_set(&is->vidclk, 0.0, is->videoq.serial + 1);
    const int n = 12;
    start_decoding(n);

    // A picture is counted as decoded before it is queued or dropped: wait
    // until every one of them has gone one way or the other.
    ASSERT_TRUE(eventually([&] {
        return FFP_STAT_GET(ffp->stat.decode_frame_count) >= n &&
               FFP_STAT_GET(ffp->stat.drop_frame_count) + frame_queue_remaining(&is->pictq) == n;
    }));
    int dropped = FFP_STAT_GET(ffp->stat.drop_frame_count);
    int queued = frame_queue_remaining(&is->pictq);
    EXPECT_EQ(dropped + queued, n);
    EXPECT_GE(dropped, 1) << "the first picture is behind the master";
    EXPECT_GE(is->frame_drops_early, dropped);
    // The rate is taken at each drop: dropped so far over considered so far.
    EXPECT_GE(ffp_stat_get_float(&ffp->stat.drop_frame_rate), (float)dropped / n - 1e-6);
    EXPECT_LE(ffp_stat_get_float(&ffp->stat.drop_frame_rate), 1.0f);

    std::vector<double> pts;
    while (frame_queue_remaining(&is->pictq) > 0) {
        pts.push_back(frame_queue_current(&is->pictq)->pts);
        frame_queue_advance(&is->pictq);
    }
    ASSERT_FALSE(pts.empty());
    EXPECT_LE(pts[0], 0.04 + 1e-6);
    for (size_t i = 1; i < pts.size(); i++)
        EXPECT_LE(pts[i] - pts[i - 1], 0.08 + 1e-6) << "two pictures in a row dropped before " << pts[i];
}

TEST_F(VideoPathTest, ForcedRefreshRedisplaysTheLastPicture)
{
    init_queues(4);
    ffp_packet_queue_start(&is->videoq);
    set_master(0.0);
    ASSERT_EQ(queue_picture(0.0, 0.04, 50), 0);
    ASSERT_EQ(queue_picture(0.04, 0.04, 90), 0);
    ASSERT_TRUE(refresh_until_shown(1));
    int remaining_before = frame_queue_remaining(&is->pictq);

    is->force_refresh = 1;
    is->frame_timer = clock_now() - 1.0;  // the next picture would be due
    double remaining = FFP_REFRESH_RATE;
    video_refresh_step(ffp, &remaining);

    std::vector<Shown> s = shown();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].pts, s[0].pts) << "the same picture again";
    HostVoutPicture pics[2];
    ASSERT_EQ(SDL_VoutHost_GetPictures(ffp->vout, 0, pics, 2), 2u);
    EXPECT_EQ(pics[0].checksum, pics[1].checksum);
    EXPECT_EQ(frame_queue_remaining(&is->pictq), remaining_before) << "queue not advanced";
    EXPECT_EQ(is->force_refresh, 0);
    EXPECT_EQ(count(messages(), FFP_MSG_VIDEO_RENDERING_START), 1) << "redisplay is not a new first picture";
}

TEST_F(VideoPathTest, StepShowsOnePictureThenPauses)
{
    init_queues(8);
    ffp_packet_queue_start(&is->videoq);
    is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(queue_picture(i * 0.04, 0.04, 20 * i), 0);
    ASSERT_TRUE(refresh_until_shown(1));
    set_pause_request(ffp, 1);
    ASSERT_EQ(is->paused, 1);

    SDL_LockMutex(is->play_mutex);
    step_one_picture_l(ffp);
    SDL_UnlockMutex(is->play_mutex);
    ASSERT_EQ(is->paused, 0);
    ASSERT_TRUE(refresh_until_shown(2));
    EXPECT_NEAR(shown()[1].pts, 0.04, 1e-9);
    EXPECT_EQ(is->step, 0);
    EXPECT_EQ(is->paused, 1);
    EXPECT_EQ(clock_paused(&is->vidclk), 1);

    for (int i = 0; i < 3; i++) {
        is->frame_timer = clock_now() - 1.0;
        double remaining = FFP_REFRESH_RATE;
        video_refresh_step(ffp, &remaining);
    }
    EXPECT_EQ(shown().size(), 2u) << "paused again after one picture";
    EXPECT_EQ(frame_queue_remaining(&is->pictq), 3);
}

// Two subtitles in a row: the first is shown with its picture and cleared
// once the video clock reaches the second's start.
TEST_F(VideoPathTest, SubtitleTextIsPostedAndClearedByTheNext)
{
    init_queues(4);
    ffp_packet_queue_start(&is->videoq);
    ffp_packet_queue_start(&is->subtitleq);
    is->subtitle_st = &subtitle_stream;
    is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    struct Item {
        double pts;
        uint32_t start_ms, end_ms;
        const char *text;
        const char *ass;
    } items[] = {{0.0, 0, 10000, "first", nullptr},
                 {0.1, 0, 10000, nullptr, "Dialogue: 0,0:00:00.10,0:00:10.10,Default,,0,0,0,,second\\Nline"}};
    for (const Item &it : items) {
        Frame *sp = ffp_frame_queue_peek_writable(&is->subpq);
        ASSERT_NE(sp, nullptr);
        sp->pts = it.pts;
        sp->serial = is->subtitleq.serial;
        sp->uploaded = 0;
        sp->sub.start_display_time = it.start_ms;
        sp->sub.end_display_time = it.end_ms;
        sp->sub.num_rects = 1;
        sp->sub.rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
        sp->sub.rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
        sp->sub.rects[0]->text = it.text ? av_strdup(it.text) : nullptr;
        sp->sub.rects[0]->ass = it.ass ? av_strdup(it.ass) : nullptr;
        ffp_frame_queue_push(&is->subpq);
    }
    ASSERT_EQ(queue_picture(0.0, 0.12, 10), 0);
    ASSERT_EQ(queue_picture(0.12, 0.12, 20), 0);
    ASSERT_TRUE(refresh_until_shown(2));

    std::vector<std::string> texts;
    for (const Msg &m : messages())
        if (m.what == FFP_MSG_SUBTITLE_TEXT)
            texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "", "second\nline"}));
    EXPECT_EQ(frame_queue_remaining(&is->subpq), 1);
}

TEST(SubtitleTextFromAss, CutsTheDialogueText)
{
    struct Case {
        const char *line;
        const char *text;
        int result;
    } cases[] = {
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello", "Hello", 6},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a\\Nb\\Nc", "a\nb\nc", 6},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x, y", "x, y", 5},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,line\\N", "line", 5},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,", "", 1},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0", "", 0},
        {"no colon, at, all, , , , , , , ,", "", 0},
    };
    for (const Case &c : cases) {
        char out[64];
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(subtitle_text_from_ass(c.line, out, sizeof(out)), c.result) << c.line;
        if (c.result) {
            EXPECT_STREQ(out, c.text) << c.line;
        }
    }
    // A text longer than the buffer is cut and terminated.
    std::string line = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," + std::string(100, 'q');
    char small[8];
    EXPECT_EQ(subtitle_text_from_ass(line.c_str(), small, sizeof(small)), 8);
    EXPECT_STREQ(small, "qqqqqqq");
}

TEST(SenderTime, ReadsThirteenDigitsAfterSevenCharacters)
{
    struct Case {
        std::string text;
        int64_t ms;
    } cases[] = {
        {"quorts:1700000000123", 1700000000123},
        {"quorts:1700000000123999999", 1700000000123},   // only 13 digits read
        {"quorts:" + std::string(200000, '9'), 9999999999999},
        {"quorts:17000", 17000},                          // short: what is there
        {"quorts:", 0},
        {"abc", 0},
        {"", 0},
        {"quorts:abcdefghijklm", 0},
        {"quorts:-1700000000123", 0},
        {"quorts:17000000x0123", 17000000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(video_sender_time_ms(c.text.c_str()), c.ms) << c.text.substr(0, 40);
    EXPECT_EQ(video_sender_time_ms(nullptr), 0);
}

std::vector<std::string> g_keyframe_texts;
void record_keyframe_text(AVApplicationContext *, char *text)
{
    g_keyframe_texts.push_back(text);
}

// The probe on shown key frames: a valid sender time sets the latency
// target once the delay target is above 1000 ms; oversized, short or
// malformed texts leave it alone and are still reported to the hook.
TEST_F(VideoPathTest, LatencyProbeReadsTheSenderTextSafely)
{
    init_queues(16);
    ffp_packet_queue_start(&is->videoq);
    is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    ASSERT_EQ(av_application_alloc(&ffp->app_ctx, ffp), 0);
    ffp->app_ctx->func_did_keyframe_decode = record_keyframe_text;
    g_keyframe_texts.clear();

    int64_t wall_ms = av_gettime() / 1000;
    ffp->utc_offset_ms = wall_ms - av_gettime_relative() / 1000;
    ffp->delay_ms = 2000;
    ffp->latency_probe_reset = 1;
    const int64_t sender_ms = wall_ms - 1500;  // 1.5 s behind the sender

    std::string oversized = "quorts:" + std::string(64 * 1024, 'x');
    std::vector<std::string> ignored = {oversized, "q", "quorts:not-a-time!!",
                                        "quorts:0001550819068",  // at the bound
                                        std::string("quorts:") + std::string(13, '\xff')};
    double pts = 0;
    ASSERT_EQ(queue_picture(pts, 0.04, 1), 0);  // a first picture, before the probe counts
    for (const std::string &t : ignored) {
        pts += 0.04;
        ASSERT_EQ(queue_picture(pts, 0.04, 1, t.c_str()), 0);
    }
    ASSERT_TRUE(refresh_until_shown(1 + ignored.size()));
    EXPECT_EQ(ffp->latency_target, 0.0);
    EXPECT_EQ(ffp->latency_probe_reset, 1) << "no accepted sender time yet";
    ASSERT_EQ(g_keyframe_texts.size(), ignored.size());
    EXPECT_EQ(g_keyframe_texts[0], oversized.substr(0, AVAPP_KEYFRAME_TEXT_SIZE - 1));
    EXPECT_EQ(g_keyframe_texts[1], "q");

    // A valid time followed by a long tail: only the 13 digits count.
    std::string valid = "quorts:" + std::to_string(sender_ms) + std::string(64 * 1024, '7');
    pts += 0.04;
    ASSERT_EQ(queue_picture(pts, 0.04, 1, valid.c_str()), 0);
    ASSERT_TRUE(refresh_until_shown(2 + ignored.size()));
    // now - video pts - (latency - delay target): both "now" terms move
    // together, so the target does not depend on when it was computed.
    double expected = -is->vidclk.pts - (ffp->utc_offset_ms - sender_ms - ffp->delay_ms) / 1000.0;
    EXPECT_NEAR(ffp->latency_target, expected, 0.01);
    EXPECT_NEAR(ffp->first_sender_time, sender_ms / 1000.0, 1e-6);
    EXPECT_EQ(ffp->latency_probe_reset, 0);
    EXPECT_EQ(g_keyframe_texts.back(), valid.substr(0, AVAPP_KEYFRAME_TEXT_SIZE - 1));
}

// The refresh thread waits in the render gate (paused before the first
// picture); an abort ends it promptly and nothing is shown afterwards.
TEST_F(VideoPathTest, RefreshThreadEndsAtAbortWithoutShowingMore)
{
    init_queues(VIDEO_PICTURE_QUEUE_SIZE_DEFAULT);
    ffp->render_wait_start = 1;
    ffp->start_on_prepared = 0;
    is->pause_req = 1;
    start_decoding(10);
    start_refresh_thread();
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&ffp->first_video_frame_rendered, __ATOMIC_ACQUIRE) == 1; }))
        << "the gate marks the first picture while it waits";

    __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        SDL_WaitThread(refresh_tid, nullptr);
        joined = true;
    });
    EXPECT_TRUE(eventually([&] { return joined.load(); }, std::chrono::milliseconds(5000)));
    joiner.join();
    refresh_tid = nullptr;
    EXPECT_EQ(SDL_VoutHost_GetDisplayCount(ffp->vout), 0) << "aborted in the gate: not shown";
    EXPECT_EQ(count(messages(), FFP_MSG_VIDEO_RENDERING_START), 1);
}

// A running refresh thread ends on abort while the decoder keeps feeding.
TEST_F(VideoPathTest, RefreshThreadEndsAtAbortWhilePlaying)
{
    init_queues(VIDEO_PICTURE_QUEUE_SIZE_DEFAULT);
    start_decoding(40);
    clock_set(&is->extclk, 0.0, is->extclk.serial);
    start_refresh_thread();
    ASSERT_TRUE(SDL_VoutHost_WaitDisplayed(ffp->vout, 3, 20000));
    __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
    SDL_WaitThread(refresh_tid, nullptr);
    refresh_tid = nullptr;
    // The decoder is aborted and the queues freed only after this join
    // (TearDown); the sanitizers catch a refresh thread still running.
}

TEST(StreamSeek, ALaterRequestReplacesThePendingTargetAndIsCounted)
{
    StreamState is{};
    is.continue_read_thread = SDL_CreateCond();
    stream_seek(&is, 5000000, 1000000, 0);
    EXPECT_EQ(is.seek_req, 1);
    EXPECT_EQ(is.seek_pos, 5000000);
    EXPECT_EQ(is.seek_rel, 1000000);
    EXPECT_EQ(is.seek_flags & AVSEEK_FLAG_BYTE, 0);
    stream_seek(&is, 9, 9, 1);
    EXPECT_EQ(is.seek_pos, 9) << "the later target wins";
    EXPECT_EQ(is.seek_rel, 9);
    EXPECT_EQ(is.seek_req, 2) << "both requests are answered";
    is.seek_req = 0;
    stream_seek(&is, 4096, 0, 1);
    EXPECT_EQ(is.seek_flags & AVSEEK_FLAG_BYTE, AVSEEK_FLAG_BYTE);
    is.seek_req = 0;
    stream_seek(&is, 0, 0, 0);
    EXPECT_EQ(is.seek_flags & AVSEEK_FLAG_BYTE, 0);
    SDL_DestroyCond(is.continue_read_thread);
}

TEST(PictureTargetDelay, FollowsTheMasterClock)
{
    struct Case {
        double video_ahead;
        double nominal;
        double expected;
    } cases[] = {
        {0.08, 0.04, 0.08},   // ahead: doubled
        {0.12, 0.2, 0.32},    // ahead, long picture: delay + diff
        {-0.05, 0.04, 0.0},   // behind: shortened, not below 0
        {0.02, 0.04, 0.04},   // within the threshold
        {150.0, 0.04, 0.04},  // beyond the no-sync threshold
    };
    FFPlayer ffp{};
    StreamState is{};
    AVStream audio{};
    ffp.is = &is;
    is.audio_st = &audio;
    is.av_sync_type = AV_SYNC_AUDIO_MASTER;
    int serial = 1;
    clock_init(&is.vidclk, &serial);
    clock_init(&is.audclk, &serial);
    for (const Case &c : cases) {
        clock_set(&is.audclk, 10.0, serial);
        clock_set_paused(&is.audclk, 1);
        clock_set(&is.vidclk, 10.0 + c.video_ahead, serial);
        clock_set_paused(&is.vidclk, 1);
        EXPECT_NEAR(picture_target_delay(&ffp, &is, c.nominal), c.expected, 1e-9) << c.video_ahead;
        EXPECT_NEAR(ffp.stat.avdiff, c.video_ahead, 1e-5);
    }
    AVStream video{};
    is.video_st = &video;
    is.av_sync_type = AV_SYNC_VIDEO_MASTER;
    EXPECT_EQ(picture_target_delay(&ffp, &is, 0.04), 0.04) << "video master: nominal";
}

}  // namespace
