// The MediaCodec decoder node's feeding and draining steps on a stream state
// built here, over a scripted codec (a test double of the platform decoder
// whose outputs, copies and failures the test chooses) and the Android video
// output's buffer proxies; formats are real MediaFormat stand-ins on a VM.
#include <limits.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "android/bindings/z2b_classes.h"
#include "android/mediacodec/ffpipenode_android_mediacodec_vdec_internal.h"
#include "android/pipeline/ffpipeline_android.h"
#include "android/video/android_vout.h"
#include "fixtures.hpp"
#include "jvm_fixture.hpp"
#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffmsg_queue.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using morvu::test::JvmTest;
using morvu::test::StartJvm;

/* ---- the scripted codec ---- */

struct Script {
    struct Output {
        ssize_t index;
        int64_t pts_us;
    };
    struct Queued {
        size_t index;
        size_t size;
        uint64_t time_us;
        uint32_t flags;
    };
    std::deque<Output> outputs;
    std::vector<std::pair<size_t, bool>> released;
    std::vector<Queued> queued;
    size_t capacity = 1 << 20;
    bool fixed_write = false;
    ssize_t write_result = 0;
    bool configure_ok = true;
    int configures = 0;
    int flushes = 0;
    int next_input = 0;
};

Script *script(SDL_AMediaCodec *c) { return *reinterpret_cast<Script **>(c->opaque); }

SDL_AMediaCodec *CreateScripted(Script *s)
{
    SDL_AMediaCodec *c = SDL_AMediaCodec_CreateInternal(sizeof(Script *));
    *reinterpret_cast<Script **>(c->opaque) = s;
    SDL_AMediaCodec_setSerial(c, SDL_AMediaCodec_create_object_serial());
    c->func_delete = [](SDL_AMediaCodec *a) {
        SDL_AMediaCodec_FreeInternal(a);
        return (sdl_amedia_status_t)SDL_AMEDIA_OK;
    };
    c->func_configure_surface = [](JNIEnv *, SDL_AMediaCodec *a, const SDL_AMediaFormat *, jobject, void *,
                                   uint32_t) {
        script(a)->configures++;
        return (sdl_amedia_status_t)(script(a)->configure_ok ? SDL_AMEDIA_OK : SDL_AMEDIA_ERROR_UNKNOWN);
    };
    c->func_start = [](SDL_AMediaCodec *) { return (sdl_amedia_status_t)SDL_AMEDIA_OK; };
    c->func_stop = [](SDL_AMediaCodec *) { return (sdl_amedia_status_t)SDL_AMEDIA_OK; };
    c->func_flush = [](SDL_AMediaCodec *a) {
        script(a)->flushes++;
        return (sdl_amedia_status_t)SDL_AMEDIA_OK;
    };
    c->func_writeInputData = [](SDL_AMediaCodec *a, size_t, const uint8_t *, size_t size) -> ssize_t {
        Script *s = script(a);
        return s->fixed_write ? s->write_result : (ssize_t)std::min(size, s->capacity);
    };
    c->func_dequeueInputBuffer = [](SDL_AMediaCodec *a, int64_t) -> ssize_t { return script(a)->next_input++ % 4; };
    c->func_queueInputBuffer = [](SDL_AMediaCodec *a, size_t idx, off_t, size_t size, uint64_t time, uint32_t flags) {
        script(a)->queued.push_back({idx, size, time, flags});
        return (sdl_amedia_status_t)SDL_AMEDIA_OK;
    };
    c->func_dequeueOutputBuffer = [](SDL_AMediaCodec *a, SDL_AMediaCodecBufferInfo *info, int64_t) -> ssize_t {
        Script *s = script(a);
        if (s->outputs.empty())
            return AMEDIACODEC__INFO_TRY_AGAIN_LATER;
        Script::Output o = s->outputs.front();
        s->outputs.pop_front();
        *info = SDL_AMediaCodecBufferInfo{0, 100, o.pts_us, 0};
        return o.index;
    };
    c->func_getOutputFormat = [](SDL_AMediaCodec *) -> SDL_AMediaFormat * { return nullptr; };
    c->func_releaseOutputBuffer = [](SDL_AMediaCodec *a, size_t idx, bool render) {
        script(a)->released.push_back({idx, render});
        return (sdl_amedia_status_t)SDL_AMEDIA_OK;
    };
    c->func_getOutputBuffer = [](SDL_AMediaCodec *, size_t, size_t *) -> uint8_t * { return nullptr; };
    c->func_isInputBuffersValid = [](SDL_AMediaCodec *) { return true; };
    SDL_AMediaCodec_increaseReference(c);
    return c;
}

/* ---- a stream state with a node over the scripted codec ---- */

class NodeTest : public JvmTest {
protected:
    void SetUp() override
    {
        env_ = StartJvm(28);
        ASSERT_NE(env_, nullptr);
        ASSERT_EQ(Z2B_LoadAll__catchAll(env_), 0);
        ffp_global_init();
        ffp_ = ffp_create();
        ASSERT_NE(ffp_, nullptr);
        message_queue_start(&ffp_->msg_queue);
        ffp_->packet_buffering = 0;
        vout_ = SDL_VoutAndroid_CreateForANativeWindow();
        ASSERT_NE(vout_, nullptr);
        ffp_->vout = vout_;
        pipeline_ = ffpipeline_create_from_android(ffp_);
        ASSERT_NE(pipeline_, nullptr);
        ffpipeline_set_vout(pipeline_, vout_);

        std::string path = morvu::test::fixture("av.mp4");
        ASSERT_GE(avformat_open_input(&ic_, path.c_str(), nullptr, nullptr), 0) << path;
        ASSERT_GE(avformat_find_stream_info(ic_, nullptr), 0);
        int video = av_find_best_stream(ic_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        int audio = av_find_best_stream(ic_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        ASSERT_GE(video, 0);
        ASSERT_GE(audio, 0);
        is_ = new StreamState{};
        ffp_->is = is_;
        is_->ic = ic_;
        is_->video_stream = video;
        is_->video_st = ic_->streams[video];
        is_->audio_stream = audio;
        is_->audio_st = ic_->streams[audio];
        is_->subtitle_stream = -1;
        is_->av_sync_type = AV_SYNC_AUDIO_MASTER;
        is_->latest_video_seek_load_serial = -1;
        is_->continue_read_thread = SDL_CreateCond();
        ASSERT_EQ(ffp_packet_queue_init(&is_->videoq), 0);
        ASSERT_EQ(ffp_packet_queue_init(&is_->audioq), 0);
        ASSERT_EQ(frame_queue_init(&is_->pictq, &is_->videoq, 8, 1), 0);
        clock_init(&is_->vidclk, &is_->videoq.serial);
        clock_init(&is_->audclk, &is_->audioq.serial);
        clock_init(&is_->extclk, &is_->extclk.serial);
        decoder_init(&is_->viddec, nullptr, &is_->videoq, is_->continue_read_thread);
        ffp_packet_queue_start(&is_->videoq);

        codec_ = CreateScripted(&script_);
        codec_->is_configured = true;
        codec_->is_started = true;
        SDL_VoutAndroid_setAMediaCodec(vout_, codec_);
        node_ = amc_node_alloc(ffp_, pipeline_, vout_, nullptr);
        ASSERT_NE(node_, nullptr);
        FFPipenode_Opaque *o = node_->opaque;
        ASSERT_TRUE(amc_create_locks(o));
        o->acodec = codec_;
        o->frame_width = 320;
        o->frame_height = 240;
        o->codecpar = avcodec_parameters_alloc();
        ASSERT_EQ(avcodec_parameters_copy(o->codecpar, is_->video_st->codecpar), 0);
        o->codecpar->codec_id = AV_CODEC_ID_MPEG4;  // no start-code conversion of the test's packets
        strcpy(o->mcc.mime_type, "video/avc");
        frame_ = av_frame_alloc();
    }

    void TearDown() override
    {
        av_frame_free(&frame_);
        ffpipenode_free_p(&node_);
        if (is_) {
            ffp_packet_queue_abort(&is_->videoq);
            frame_queue_destroy(&is_->pictq);
            decoder_destroy(&is_->viddec);
            ffp_packet_queue_destroy(&is_->videoq);
            ffp_packet_queue_destroy(&is_->audioq);
            SDL_DestroyCond(is_->continue_read_thread);
            ffp_->is = nullptr;
            delete is_;
        }
        avformat_close_input(&ic_);
        if (ffp_) {
            ffpipeline_free_p(&pipeline_);
            ffp_->vout = nullptr;
            ffp_destroy(ffp_);
        }
        SDL_VoutFreeP(&vout_);
        if (env_) {
            EXPECT_FALSE(env_->ExceptionCheck());
        }
        JvmTest::TearDown();
    }

    FFPipenode_Opaque *opaque() { return node_->opaque; }

    // Puts a packet of n bytes with these times (in the stream's time base).
    void Put(int n, int64_t pts, int64_t dts = AV_NOPTS_VALUE)
    {
        AVPacket pkt;
        ASSERT_EQ(av_new_packet(&pkt, n), 0);
        memset(pkt.data, 0x42, (size_t)n);
        pkt.pts = pts;
        pkt.dts = dts;
        pkt.stream_index = is_->video_stream;
        ASSERT_EQ(ffp_packet_queue_put(&is_->videoq, &pkt), 0);
    }

    int Feed()
    {
        int count = 0;
        return amc_feed_input_buffer(env_, node_, 100000, &count);
    }

    // One drain step; the picture's pts in seconds (NaN when it has none),
    // or -1 without a picture.
    double Drain(int *got)
    {
        int count = 0;
        *got = 0;
        av_frame_unref(frame_);
        EXPECT_EQ(amc_drain_output_buffer_l(env_, node_, 0, &count, frame_, got), 0);
        if (!*got)
            return -1;
        return amc_output_buffer_pts(node_, &static_cast<SDL_AMediaCodecBufferProxy *>(frame_->opaque)->buffer_info);
    }

    int ProxyIndex() { return static_cast<SDL_AMediaCodecBufferProxy *>(frame_->opaque)->buffer_index; }

    JNIEnv *env_ = nullptr;
    FFPlayer *ffp_ = nullptr;
    SDL_Vout *vout_ = nullptr;
    FFPipeline *pipeline_ = nullptr;
    AVFormatContext *ic_ = nullptr;
    StreamState *is_ = nullptr;
    Script script_;
    SDL_AMediaCodec *codec_ = nullptr;
    FFPipenode *node_ = nullptr;
    AVFrame *frame_ = nullptr;
};

// With one held output buffer ("OMX.TI.DUCATI1." codecs), buffers of pts
// 2, 1, 3 give pictures 1 at once (older than the held 2), then 2 when 3
// comes; a buffer with the held one's pts goes back unrendered.
TEST_F(NodeTest, OneHeldOutputBufferReordersByPresentationTime)
{
    opaque()->n_buf_out = 1;
    opaque()->amc_buf_out = static_cast<BufferedOutput *>(av_mallocz(sizeof(BufferedOutput)));
    script_.outputs = {{0, 2000000}, {1, 1000000}, {2, 3000000}, {3, 3000000}};
    int got = 0;
    EXPECT_EQ(Drain(&got), -1) << "the first buffer is held";
    EXPECT_NEAR(Drain(&got), 1.0, 1e-6);
    EXPECT_EQ(ProxyIndex(), 1);
    amc_release_frame_proxy(node_, frame_);
    EXPECT_NEAR(Drain(&got), 2.0, 1e-6);
    EXPECT_EQ(ProxyIndex(), 0);
    amc_release_frame_proxy(node_, frame_);
    EXPECT_EQ(Drain(&got), -1) << "the same pts as the held buffer";
    ASSERT_EQ(script_.released.size(), 3u);
    EXPECT_EQ(script_.released[0], std::make_pair((size_t)1, false));
    EXPECT_EQ(script_.released[1], std::make_pair((size_t)0, false));
    EXPECT_EQ(script_.released[2], std::make_pair((size_t)3, false)) << "equal pts released unrendered";
    EXPECT_EQ(opaque()->off_buf_out, 1);
    EXPECT_EQ(opaque()->amc_buf_out[0].buffer_index, 2);
}

// "framedrop" 1, audio master: of two late pictures in a row the first is
// dropped (its buffer goes back unrendered) and the second queued; one more
// than 100 s behind is queued; the next late one is dropped again.
TEST_F(NodeTest, EarlyFrameDropSkipsOneLatePictureInARow)
{
    ffp_->framedrop = 1;
    clock_set(&is_->audclk, 150.0, is_->audioq.serial);
    clock_set_paused(&is_->audclk, 1);
    is_->viddec.pkt_serial = is_->videoq.serial;
    clock_set(&is_->vidclk, 0.0, is_->videoq.serial);
    Put(10, 0);  // the video queue is not empty
    const AVRational tb = is_->video_st->time_base;
    script_.outputs = {{0, 100000000}, {1, 100040000}, {2, 1000000}, {3, 100080000}};
    const bool queued_expected[] = {false, true, true, false};
    int queued = 0;
    for (int i = 0; i < 4; i++) {
        int got = 0;
        Drain(&got);
        ASSERT_EQ(got, 1);
        amc_queue_drained_picture(node_, frame_, tb, AVRational{25, 1});
        EXPECT_EQ(frame_->opaque, nullptr);
        queued += queued_expected[i];
        EXPECT_EQ(frame_queue_remaining(&is_->pictq), queued) << "picture " << i;
    }
    EXPECT_EQ(FFP_STAT_GET(ffp_->stat.drop_frame_count), 2);
    EXPECT_EQ(FFP_STAT_GET(ffp_->stat.decode_frame_count), 4);
    ASSERT_EQ(script_.released.size(), 2u);
    EXPECT_EQ(script_.released[0], std::make_pair((size_t)0, false));
    EXPECT_EQ(script_.released[1], std::make_pair((size_t)3, false));
    EXPECT_FLOAT_EQ(ffp_stat_get_float(&ffp_->stat.drop_frame_rate), 0.5f);
}

// Feeding: the flush packet that starts the queue flushes nothing (nothing
// was fed), a flush request after fed packets flushes once; a packet larger
// than the input buffer goes in parts, only the first with its time; a
// packet without pts takes its dts; an empty packet ends the serial.
// A held output buffer goes back with a flush: the first buffer after it is
// held in its turn, and no picture names the index of before the flush.
TEST_F(NodeTest, AFlushDropsTheHeldOutputBuffer)
{
    opaque()->n_buf_out = 1;
    opaque()->amc_buf_out = static_cast<BufferedOutput *>(av_mallocz(sizeof(BufferedOutput)));
    script_.outputs = {{0, 2000000}};
    int got = 0;
    Put(4, 0);
    ASSERT_EQ(Feed(), 0);
    EXPECT_EQ(Drain(&got), -1) << "the first buffer is held";
    opaque()->flush_request.store(true);
    Put(4, 0);
    ASSERT_EQ(Feed(), 0);
    ASSERT_EQ(script_.flushes, 1);
    script_.outputs = {{1, 3000000}, {2, 4000000}};
    EXPECT_EQ(Drain(&got), -1) << "held again after the flush";
    EXPECT_NEAR(Drain(&got), 3.0, 1e-6);
    EXPECT_EQ(ProxyIndex(), 1);
    amc_release_frame_proxy(node_, frame_);
}

TEST_F(NodeTest, FeedingFlushesSplitsAndTimesPackets)
{
    AVRational saved = is_->video_st->time_base;
    is_->video_st->time_base = AVRational{1, 90000};
    script_.capacity = 4;
    Put(10, 45000);
    Put(3, AV_NOPTS_VALUE, 90000);
    ASSERT_EQ(Feed(), 0);
    EXPECT_EQ(script_.flushes, 0);
    ASSERT_EQ(Feed(), 0);
    ASSERT_EQ(Feed(), 0);
    ASSERT_EQ(Feed(), 0);
    ASSERT_EQ(script_.queued.size(), 4u);
    EXPECT_EQ(script_.queued[0].size, 4u);
    EXPECT_EQ(script_.queued[0].time_us, 500000u);
    EXPECT_EQ(script_.queued[1].size, 4u);
    EXPECT_EQ(script_.queued[1].time_us, 0u);
    EXPECT_EQ(script_.queued[2].size, 2u);
    EXPECT_EQ(script_.queued[2].time_us, 0u);
    EXPECT_EQ(script_.queued[3].size, 3u);
    EXPECT_EQ(script_.queued[3].time_us, 1000000u);
    EXPECT_EQ(opaque()->input_packet_count, 4);

    opaque()->flush_request.store(true);  // as the flush slot does at a seek
    Put(2, 90000);
    ASSERT_EQ(Feed(), 0);
    EXPECT_EQ(script_.flushes, 1);
    EXPECT_FALSE(opaque()->flush_request.load());
    EXPECT_EQ(opaque()->input_packet_count, 1);

    ASSERT_EQ(packet_queue_put_empty(&is_->videoq, is_->video_stream), 0);
    ASSERT_EQ(Feed(), 0);
    EXPECT_EQ(script_.queued.size(), 5u) << "nothing fed for the empty packet";
    EXPECT_EQ(__atomic_load_n(&is_->viddec.finished, __ATOMIC_ACQUIRE), is_->viddec.pkt_serial);
    is_->video_st->time_base = saved;
}

// A copy into the input buffer that gives nothing, or fails, stops feeding.
TEST_F(NodeTest, AFailedOrEmptyCopyStopsFeeding)
{
    for (ssize_t result : {(ssize_t)0, (ssize_t)-1, (ssize_t)-10000}) {
        SCOPED_TRACE(result);
        script_.fixed_write = true;
        script_.write_result = result;
        Put(8, 0);
        EXPECT_EQ(Feed(), -1);
        EXPECT_TRUE(script_.queued.empty());
        is_->viddec.packet_pending = 0;
    }
}

// New extradata on an H.264 packet is decoded once in software; the codec
// is rebuilt only when both dimensions differ from the stream's.
TEST_F(NodeTest, NewExtradataRebuildsOnlyWhenBothDimensionsChange)
{
    struct Case {
        int width, height;
        bool rebuild;
    } cases[] = {{1280, 720, true}, {320, 720, false}, {1280, 240, false}};
    AVPacket key;
    av_init_packet(&key);
    for (;;) {
        ASSERT_GE(av_read_frame(ic_, &key), 0);
        if (key.stream_index == is_->video_stream && (key.flags & AV_PKT_FLAG_KEY))
            break;
        av_packet_unref(&key);
    }
    const AVCodecParameters *par = is_->video_st->codecpar;
    AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    is_->viddec.avctx = avcodec_alloc_context3(h264);
    script_.configure_ok = false;  // the rebuild stops at the codec: no first output to wait for
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        ASSERT_EQ(avcodec_parameters_copy(opaque()->codecpar, par), 0);
        opaque()->codecpar->width = c.width;
        opaque()->codecpar->height = c.height;
        int configures = script_.configures;
        AVPacket pkt;
        ASSERT_EQ(av_packet_ref(&pkt, &key), 0);
        uint8_t *sd = av_packet_new_side_data(&pkt, AV_PKT_DATA_NEW_EXTRADATA, par->extradata_size);
        ASSERT_NE(sd, nullptr);
        memcpy(sd, par->extradata, (size_t)par->extradata_size);
        ASSERT_EQ(ffp_packet_queue_put(&is_->videoq, &pkt), 0);
        ASSERT_EQ(Feed(), 0);
        if (c.rebuild) {
            EXPECT_EQ(opaque()->codecpar->width, 320);
            EXPECT_EQ(opaque()->codecpar->height, 240);
            EXPECT_FALSE(opaque()->aformat_need_recreate.load()) << "the format was rebuilt";
            EXPECT_EQ(script_.configures, configures + 1) << "the codec was rebuilt";
            EXPECT_TRUE(is_->viddec.packet_pending) << "the packet waits for the next call";
        } else {
            EXPECT_EQ(opaque()->codecpar->width, c.width);
            EXPECT_EQ(opaque()->codecpar->height, c.height);
            EXPECT_EQ(script_.configures, configures);
            EXPECT_FALSE(ffpipeline_is_surface_need_reconfigure_l(pipeline_));
        }
        is_->viddec.packet_pending = 0;
    }
    av_packet_unref(&key);
    avcodec_free_context(&is_->viddec.avctx);
}

// A Surface change while a codec runs: the surface node's codec leaves the
// video output (its buffers must not go back to the old Surface) and a
// rebuild is asked for; the buffer node ("mediacodec" 2) draws no Surface,
// so its codec stays and a buffer shown after the change still goes back.
TEST_F(NodeTest, SurfaceChangeKeepsTheBufferNodesCodecInTheVideoOutput)
{
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        ffp_->mediacodec_avc = mode;
        SDL_VoutAndroid_setAMediaCodec(vout_, codec_);
        ffpipeline_set_surface_need_reconfigure_l(pipeline_, false);
        script_.released.clear();
        script_.outputs = {{(ssize_t)mode, 1000000}};
        int got = 0;
        Drain(&got);
        ASSERT_EQ(got, 1);
        jobject surface = env_->NewStringUTF(mode == 1 ? "surface one" : "surface two");
        ASSERT_EQ(ffpipeline_set_surface(env_, pipeline_, surface), 0);
        env_->DeleteLocalRef(surface);
        amc_release_frame_proxy(node_, frame_);
        if (mode == 2) {
            EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_), codec_);
            EXPECT_FALSE(ffpipeline_is_surface_need_reconfigure_l(pipeline_));
            ASSERT_EQ(script_.released.size(), 1u) << "the buffer went back to the codec";
            EXPECT_EQ(script_.released[0], std::make_pair((size_t)2, false));
        } else {
            EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_), nullptr);
            EXPECT_TRUE(ffpipeline_is_surface_need_reconfigure_l(pipeline_));
            EXPECT_TRUE(script_.released.empty());
        }
    }
}

}  // namespace
