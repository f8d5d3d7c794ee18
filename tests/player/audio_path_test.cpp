// The audio path on real AAC: the decoder thread fills the sample queue,
// the test pulls the fill callback the way an audio device does and checks
// the PCM, the audio clock, mixing, time-stretching, serial changes, the
// audio side of accurate seek, the live rate rule and the PCM hand-over.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "android/audio/soundtouch_wrap.h"
#include "fixtures.hpp"
#include "player/ff_audio.h"
#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffplay.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/vyx_utils.h"
#include "wait.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kFrameBytes = kChannels * 2;
constexpr int kBytesPerSec = kRate * kFrameBytes;

// The audio packets of a fixture and a plain FFmpeg decode of them into
// S16 stereo 44100.
struct Media {
    AVFormatContext *ic = nullptr;
    int audio = -1;
    std::vector<AVPacket *> packets;
    std::vector<int16_t> pcm;
    double first_pts = NAN;  // seconds

    explicit Media(const std::string &name)
    {
        std::string path = morvu::test::fixture(name);
        if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(ic, nullptr) < 0)
            return;
        audio = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        AVPacket pkt;
        while (av_read_frame(ic, &pkt) >= 0) {
            if (pkt.stream_index == audio)
                packets.push_back(av_packet_clone(&pkt));
            av_packet_unref(&pkt);
        }
        decode_reference();
    }
    ~Media()
    {
        for (AVPacket *p : packets)
            av_packet_free(&p);
        avformat_close_input(&ic);
    }
    AVCodecContext *open_codec() const
    {
        AVStream *st = ic->streams[audio];
        AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext *avctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(avctx, st->codecpar);
        avctx->pkt_timebase = st->time_base;
        if (avcodec_open2(avctx, codec, nullptr) < 0)
            avcodec_free_context(&avctx);
        return avctx;
    }
    void decode_reference()
    {
        AVCodecContext *avctx = open_codec();
        SwrContext *swr = nullptr;
        AVFrame *frame = av_frame_alloc();
        auto drain = [&] {
            while (avcodec_receive_frame(avctx, frame) >= 0) {
                if (isnan(first_pts) && frame->pts != AV_NOPTS_VALUE)
                    first_pts = frame->pts * av_q2d(avctx->pkt_timebase);
                if (!swr) {
                    swr = swr_alloc_set_opts(nullptr, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, kRate,
                                             frame->channel_layout, (AVSampleFormat)frame->format,
                                             frame->sample_rate, 0, nullptr);
                    swr_init(swr);
                }
                std::vector<int16_t> out((size_t)(frame->nb_samples + 256) * kChannels);
                uint8_t *o = reinterpret_cast<uint8_t *>(out.data());
                int n = swr_convert(swr, &o, frame->nb_samples + 256,
                                    (const uint8_t **)frame->extended_data, frame->nb_samples);
                pcm.insert(pcm.end(), out.begin(), out.begin() + n * kChannels);
            }
        };
        for (AVPacket *p : packets) {
            avcodec_send_packet(avctx, p);
            drain();
        }
        avcodec_send_packet(avctx, nullptr);
        drain();
        swr_free(&swr);
        av_frame_free(&frame);
        avcodec_free_context(&avctx);
    }
};

const Media &media(const std::string &name)
{
    static Media *m4a = new Media("audio.m4a");
    static Media *mp4 = new Media("av.mp4");
    return name == "audio.m4a" ? *m4a : *mp4;
}

int g_flushes = 0;
void count_flush(SDL_Aout *) { g_flushes++; }

// A player with one open audio stream: the real decoder thread on the
// packet queue, the sample queue, target parameters S16 stereo 44100.
struct AudioPath {
    const Media &m;
    std::unique_ptr<FFPlayer> ffp{new FFPlayer{}};
    std::unique_ptr<StreamState> is{new StreamState{}};
    SDL_cond *continue_read = SDL_CreateCond();
    bool started = false;

    explicit AudioPath(const Media &media) : m(media)
    {
        // The flush packet is known from here on (each test may run alone).
        ffp_global_init();
        FFPlayer *p = ffp.get();
        p->av_class = &ffp_context_class;
        p->is = is.get();
        p->sync_av_start = 1;
        p->accurate_seek_timeout = 5000;
        p->pf_playback_rate = 1.0f;
        p->aout = SDL_Aout_CreateInternal(0);
        p->aout->flush_audio = count_flush;
        g_flushes = 0;
        message_queue_init(&p->msg_queue);
        message_queue_start(&p->msg_queue);
        SDL_SpeedSamplerReset(&p->adps_sampler);

        is->audio_stream = m.audio;
        is->audio_st = m.ic->streams[m.audio];
        is->video_stream = is->subtitle_stream = -1;
        is->av_sync_type = AV_SYNC_AUDIO_MASTER;
        is->latest_audio_seek_load_serial = -1;
        ffp_packet_queue_init(&is->audioq);
        ffp_packet_queue_init(&is->videoq);
        frame_queue_init(&is->sampq, &is->audioq, SAMPLE_QUEUE_SIZE, 1);
        clock_init(&is->audclk, &is->audioq.serial);
        clock_init(&is->vidclk, &is->videoq.serial);
        clock_init(&is->extclk, &is->extclk.serial);
        is->audio_clock_serial = -1;
        is->audio_volume = SDL_MIX_MAXVOLUME;
        is->accurate_seek_mutex = SDL_CreateMutex();
        is->audio_accurate_seek_cond = SDL_CreateCond();
        is->video_accurate_seek_cond = SDL_CreateCond();
        is->audio_tgt.fmt = AV_SAMPLE_FMT_S16;
        is->audio_tgt.freq = kRate;
        is->audio_tgt.channels = kChannels;
        is->audio_tgt.channel_layout = AV_CH_LAYOUT_STEREO;
        is->audio_tgt.frame_size = kFrameBytes;
        is->audio_tgt.bytes_per_sec = kBytesPerSec;
        is->audio_src = is->audio_tgt;
        is->audio_diff_avg_coef = 0.7943282347242815;
        decoder_init(&is->auddec, m.open_codec(), &is->audioq, continue_read);
    }
    ~AudioPath()
    {
        if (started)
            decoder_abort(&is->auddec, &is->sampq);
        decoder_destroy(&is->auddec);
        frame_queue_destroy(&is->sampq);
        ffp_packet_queue_destroy(&is->audioq);
        ffp_packet_queue_destroy(&is->videoq);
        ffp_audio_release(is.get());
        vyx_soundtouch_destroy(is->handle);
        SDL_DestroyMutex(is->accurate_seek_mutex);
        SDL_DestroyCond(is->audio_accurate_seek_cond);
        SDL_DestroyCond(is->video_accurate_seek_cond);
        SDL_DestroyCond(continue_read);
        message_queue_destroy(&ffp->msg_queue);
        SDL_AoutFree(ffp->aout);
    }

    // Starts "ff_audio_dec" (the queue starts with serial 1).
    void start()
    {
        ASSERT_EQ(decoder_start(&is->auddec, audio_decoder_thread, ffp.get(), "ff_audio_dec"), 0);
        started = true;
    }
    // Packets [from, to), optionally without timestamps from the fourth on
    // (the first ones carry the encoder's priming, which is skipped).
    void put(size_t from, size_t to, bool strip_timestamps = false)
    {
        for (size_t i = from; i < to && i < m.packets.size(); i++) {
            AVPacket copy;
            av_packet_ref(&copy, m.packets[i]);
            if (strip_timestamps && i >= from + 3)
                copy.pts = copy.dts = AV_NOPTS_VALUE;
            ffp_packet_queue_put(&is->audioq, &copy);
        }
    }
    void put_all(bool strip = false) { put(0, m.packets.size(), strip); }
    void put_end() { packet_queue_put_empty(&is->audioq, m.audio); }

    // One device pull of n bytes.
    std::vector<int16_t> pull(int bytes)
    {
        std::vector<int16_t> out((size_t)bytes / 2, 0x5555);
        audio_output_callback(ffp.get(), reinterpret_cast<uint8_t *>(out.data()), bytes);
        return out;
    }
    double audio_clock_pts() const { return is->audclk.pts; }

    // Until the decoder waits for room in the sample queue with a frame in
    // hand: the queue is full and no packet has been taken for a while (the
    // one taken last is decoded). Its packet serial stays as it is until a
    // pull makes room.
    bool decoder_waits_for_room()
    {
        auto packets = [&] {
            SDL_LockMutex(is->audioq.mutex);
            int n = is->audioq.nb_packets;
            SDL_UnlockMutex(is->audioq.mutex);
            return n;
        };
        return morvu::test::eventually([&] {
            int before = packets();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return frame_queue_remaining(&is->sampq) == SAMPLE_QUEUE_SIZE - 1 && packets() == before;
        });
    }

    std::vector<Message> messages()
    {
        std::vector<Message> out;
        Message msg;
        while (message_queue_get(&ffp->msg_queue, &msg, 0) > 0) {
            out.push_back(msg);
            message_release_payload(&msg);
        }
        return out;
    }
};

int count_what(const std::vector<Message> &msgs, int what)
{
    int n = 0;
    for (const Message &m : msgs)
        n += m.what == what;
    return n;
}

int max_abs_diff(const std::vector<int16_t> &got, const std::vector<int16_t> &want, size_t offset)
{
    int worst = 0;
    for (size_t i = 0; i < got.size() && offset + i < want.size(); i++)
        worst = std::max(worst, abs(got[i] - want[offset + i]));
    return worst;
}

struct FidelityCase {
    const char *fixture;
    bool strip_timestamps;  // all but the first packet: the decoder's next pts
};

class AudioFidelityTest : public testing::TestWithParam<FidelityCase> {};

// The PCM handed to the device is the file decoded and converted, and the
// audio clock advances by exactly the bytes handed over; without packet
// timestamps the frames continue from the previous frame's end.
TEST_P(AudioFidelityTest, PcmEqualsPlainDecodeAndClockFollowsBytes)
{
    ffp_global_init();
    const Media &m = media(GetParam().fixture);
    ASSERT_GE(m.audio, 0) << GetParam().fixture;
    ASSERT_GT(m.pcm.size(), 44100u);
    AudioPath a(m);
    a.start();
    a.put_all(GetParam().strip_timestamps);
    a.put_end();

    const size_t total_bytes = m.pcm.size() * 2;
    size_t consumed = 0;
    int worst = 0;
    // Uneven pulls: chunks end in the middle of device buffers.
    const int sizes[] = {1000, 4096, 3000, 8192, 4};
    for (int k = 0; consumed < total_bytes; k++) {
        int n = (int)std::min<size_t>(sizes[k % 5], total_bytes - consumed);
        std::vector<int16_t> got = a.pull(n);
        worst = std::max(worst, max_abs_diff(got, m.pcm, consumed / 2));
        consumed += (size_t)n;
        ASSERT_NEAR(a.audio_clock_pts(), m.first_pts + (double)consumed / kBytesPerSec, 1e-6)
            << "after " << consumed << " bytes";
        ASSERT_EQ(a.is->audclk.serial, a.is->audioq.serial);
    }
    EXPECT_LE(worst, 1);
    auto msgs = a.messages();
    EXPECT_EQ(count_what(msgs, FFP_MSG_AUDIO_DECODED_START), 1);
    EXPECT_EQ(count_what(msgs, FFP_MSG_AUDIO_RENDERING_START), 1);
    EXPECT_EQ(g_flushes, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AudioFidelityTest,
                         testing::Values(FidelityCase{"audio.m4a", false},
                                         FidelityCase{"av.mp4", false},
                                         FidelityCase{"audio.m4a", true}),
                         [](const testing::TestParamInfo<FidelityCase> &info) {
                             std::string n = info.param.fixture;
                             n = n.substr(0, n.find('.')) + (info.param.strip_timestamps ? "_next_pts" : "");
                             return n;
                         });

struct MixCase {
    const char *name;
    int volume;
    int muted;
    int nosound;
};

class AudioMixTest : public testing::TestWithParam<MixCase> {};

// Output = data x volume / 128; mute and "nosound" give silence.
TEST_P(AudioMixTest, ScalesByVolume)
{
    const MixCase &c = GetParam();
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    a.is->audio_volume = c.volume;
    a.is->muted = c.muted;
    a.ffp->nosound = c.nosound;
    a.start();
    a.put_all();
    a.put_end();

    std::vector<int16_t> got = a.pull(kBytesPerSec / 2);
    double peak_in = 0, peak_out = 0;
    int worst = 0;
    for (size_t i = 0; i < got.size(); i++) {
        int want = (c.muted || c.nosound) ? 0 : m.pcm[i] * c.volume / SDL_MIX_MAXVOLUME;
        worst = std::max(worst, abs(got[i] - want));
        peak_in = std::max(peak_in, fabs((double)m.pcm[i]));
        peak_out = std::max(peak_out, fabs((double)got[i]));
    }
    EXPECT_LE(worst, 1);
    ASSERT_GT(peak_in, 1000.0);
    if (c.volume == 64 && !c.muted) {
        EXPECT_NEAR(peak_out / peak_in, 0.5, 0.01);
    }
    // The clock runs whatever is heard.
    EXPECT_NEAR(a.audio_clock_pts(), m.first_pts + 0.5, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Volumes, AudioMixTest,
                         testing::Values(MixCase{"full", 128, 0, 0}, MixCase{"half", 64, 0, 0},
                                         MixCase{"zero", 0, 0, 0}, MixCase{"muted", 128, 1, 0},
                                         MixCase{"nosound", 128, 0, 1}),
                         [](const testing::TestParamInfo<MixCase> &info) { return info.param.name; });

// Zero crossings per second of the left channel (a 440 Hz sine).
double left_frequency(const std::vector<int16_t> &pcm, size_t from, size_t frames)
{
    int crossings = 0;
    for (size_t i = from + 1; i < from + frames; i++)
        crossings += (pcm[2 * (i - 1)] < 0) != (pcm[2 * i] < 0);
    return crossings / 2.0 / ((double)frames / kRate);
}

// Rate 1.5 with SoundTouch: 1.5 s of input become 1 s of output, at the
// same pitch.
TEST(AudioStretchTest, Rate150ShortensOutputKeepingPitch)
{
    const Media &m = media("audio.m4a");
    const double duration = (double)m.pcm.size() / kChannels / kRate;
    ASSERT_GT(duration, 3.0);
    AudioPath a(m);
    a.ffp->soundtouch_enable = 1;
    a.ffp->pf_playback_rate = 1.5f;
    a.is->handle = vyx_soundtouch_create();
    ASSERT_NE(a.is->handle, nullptr);
    a.start();
    a.put_all();
    a.put_end();

    // Output for 60 % of the file's input at 1.5x, pulled in device-sized
    // pieces; the input taken is what the audio clock has reached.
    const int piece = 4096;
    const size_t frames = (size_t)(duration * 0.6 / 1.5 * kRate);
    std::vector<int16_t> out;
    while (out.size() < frames * kChannels) {
        std::vector<int16_t> got = a.pull(piece);
        out.insert(out.end(), got.begin(), got.end());
    }
    double out_seconds = (double)out.size() / kChannels / kRate;
    double in_seconds = a.is->audio_clock - m.first_pts;
    // The processor holds back a little of what it was given.
    EXPECT_NEAR(in_seconds / out_seconds, 1.5, 0.1);
    double f = left_frequency(out, (size_t)(0.2 * kRate), out.size() / kChannels - (size_t)(0.2 * kRate));
    EXPECT_NEAR(f, 440.0, 440.0 * 0.03) << "pitch kept";
    EXPECT_NEAR(left_frequency(m.pcm, 0, (size_t)kRate), 440.0, 440.0 * 0.03);
}

double output_latency_100ms(SDL_Aout *) { return 0.1; }

struct ClockCase {
    const char *name;
    float rate;             // with SoundTouch when not 1
    bool latency_slot;      // the output answers 0.1 s; else the default latency
    double default_latency;
};

class AudioClockTest : public testing::TestWithParam<ClockCase> {};

// The clock set by a pull is the source time heard at the pull's start:
// the bytes handed over before it, each byte standing for `rate` bytes of
// source, less the output's latency. An output that answers its latency
// holds this pull's bytes on top of it; the default latency (two hardware
// buffers) counts them already. Between pulls the clock runs at the rate.
TEST_P(AudioClockTest, FollowsTheBytesHeard)
{
    const ClockCase &c = GetParam();
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    if (c.latency_slot)
        a.ffp->aout->func_get_latency_seconds = output_latency_100ms;
    SDL_AoutSetDefaultLatencySeconds(a.ffp->aout, c.default_latency);
    if (c.rate != 1.0f) {
        a.ffp->soundtouch_enable = 1;
        a.ffp->pf_playback_rate = c.rate;
        a.is->handle = vyx_soundtouch_create();
        ASSERT_NE(a.is->handle, nullptr);
    }
    a.start();
    a.put_all();
    a.put_end();

    const int piece = 4096;
    int64_t consumed = 0;
    for (int k = 0; consumed < kBytesPerSec; k++) {
        a.pull(piece);
        consumed += piece;
        double heard = (double)(c.latency_slot ? consumed - piece : consumed) / kBytesPerSec;
        double latency = c.latency_slot ? 0.1 : c.default_latency;
        ASSERT_NEAR(a.audio_clock_pts(), m.first_pts + (heard - latency) * c.rate, 1e-6)
            << "pull " << k;
        ASSERT_DOUBLE_EQ(clock_speed(&a.is->audclk), (double)c.rate);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, AudioClockTest,
                         testing::Values(ClockCase{"latency_slot", 1.0f, true, 0.05},
                                         ClockCase{"default_latency", 1.0f, false, 0.05},
                                         ClockCase{"rate_150", 1.5f, false, 0.0},
                                         ClockCase{"rate_75_latency_slot", 0.75f, true, 0.0}),
                         [](const testing::TestParamInfo<ClockCase> &info) { return info.param.name; });

// Back at rate 1 the audio continues unstretched with the next frame of
// the sample queue: what the processor still held is skipped (not played
// later), and the clock runs at 1 again from there.
TEST(AudioStretchTest, RateBackToOneContinuesUnstretched)
{
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    a.ffp->soundtouch_enable = 1;
    a.ffp->pf_playback_rate = 1.5f;
    a.is->handle = vyx_soundtouch_create();
    ASSERT_NE(a.is->handle, nullptr);
    a.start();
    a.put_all();
    a.put_end();
    for (int i = 0; i < 20; i++)
        a.pull(4096);
    a.ffp->pf_playback_rate = 1.0f;
    // Finish the stretched chunk in hand, then one unstretched pull.
    a.pull((int)(a.is->audio_buf_size - a.is->audio_buf_index));
    const double heard = a.audio_clock_pts();
    const double next = a.is->audio_clock;  // the end of what went in
    EXPECT_GT(next - heard, 0.01) << "the processor held some of it";
    std::vector<int16_t> got = a.pull(4096);
    size_t offset = (size_t)llround((next - m.first_pts) * kRate) * kChannels;
    EXPECT_LE(max_abs_diff(got, m.pcm, offset), 1);
    EXPECT_NEAR(a.audio_clock_pts(), next + 4096.0 / kBytesPerSec, 1e-6);
    EXPECT_DOUBLE_EQ(clock_speed(&a.is->audclk), 1.0);
    // Nothing of the tone is left in the processor: silence put through it
    // comes out silent.
    int peak = 0, bytes_out = 0;
    for (int i = 0; i < 20; i++) {
        std::vector<short> buf(4096 * kChannels * 2, 0);
        int n = vyx_soundtouch_translate(a.is->handle, buf.data(), 1.5f, 1 / 1.5f, 4096 * kChannels,
                                         2, kChannels, kRate, (int)buf.size());
        ASSERT_GE(n, 0);
        bytes_out += n;
        for (int k = 0; k < n / 2; k++)
            peak = std::max(peak, abs(buf[k]));
    }
    EXPECT_GT(bytes_out, 0);
    EXPECT_LT(peak, 50);
}

// A rate the tempo processor cannot play (no positive number, or outside
// its range) plays the audio as it is, at rate 1: the sound goes on and the
// clock follows the bytes.
TEST(AudioStretchTest, UnplayableRatesPlayUnstretched)
{
    const Media &m = media("audio.m4a");
    for (float rate : {0.0f, -1.5f, NAN, INFINITY, 0.05f, 20.0f}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        AudioPath a(m);
        a.ffp->soundtouch_enable = 1;
        a.ffp->pf_playback_rate = rate;
        a.is->handle = vyx_soundtouch_create();
        ASSERT_NE(a.is->handle, nullptr);
        a.start();
        a.put_all();
        a.put_end();
        const int piece = 4096;
        int worst = 0;
        for (int64_t consumed = 0; consumed < kBytesPerSec / 2;) {
            std::vector<int16_t> got = a.pull(piece);
            worst = std::max(worst, max_abs_diff(got, m.pcm, (size_t)consumed / 2));
            consumed += piece;
            ASSERT_NEAR(a.audio_clock_pts(), m.first_pts + (double)consumed / kBytesPerSec, 1e-6);
        }
        EXPECT_LE(worst, 1);
        EXPECT_DOUBLE_EQ(clock_speed(&a.is->audclk), 1.0);
    }
}

// After a seek (a new serial) the processor starts afresh: what it held of
// the old serial is not counted into the new one, so the clock follows the
// new serial's bytes from its first pull on.
TEST(AudioStretchTest, SerialChangeStartsTheProcessorAfresh)
{
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    a.ffp->soundtouch_enable = 1;
    a.ffp->pf_playback_rate = 1.5f;
    a.is->handle = vyx_soundtouch_create();
    ASSERT_NE(a.is->handle, nullptr);
    a.start();
    a.put_all();
    a.put_end();
    for (int i = 0; i < 20; i++)
        a.pull(4096);
    ASSERT_GT(a.is->audio_clock - a.audio_clock_pts(), 0.01) << "the processor holds some audio";
    // As in a seek: the decoder has not seen the flush yet when it comes.
    ASSERT_TRUE(a.decoder_waits_for_room());

    const int old_serial = a.is->audioq.serial;
    ffp_packet_queue_flush(&a.is->audioq);
    ASSERT_EQ(ffp_packet_queue_put(&a.is->audioq, &flush_pkt), 0);
    // The rest of the old serial's buffer, if any, is dropped as silence
    // (with none left the pull would wait for the new serial's audio).
    if (a.is->audio_buf_index < (int)a.is->audio_buf_size)
        a.pull(2000);
    a.put_all();
    a.put_end();
    int64_t consumed = 0;
    for (int i = 0; i < 10; i++) {
        a.pull(4096);
        consumed += 4096;
        ASSERT_EQ(a.is->audio_clock_serial, old_serial + 1);
        ASSERT_NEAR(a.audio_clock_pts(), m.first_pts + (double)consumed / kBytesPerSec * 1.5, 1e-6)
            << "pull " << i;
    }
}

double g_output_latency = 0;
double output_latency(SDL_Aout *) { return g_output_latency; }

// A latency that is no time (NaN, negative, infinite) counts as none: the
// clock stays a number and follows the bytes as with an output of no
// latency.
TEST(AudioOutputClockTest, OddLatencyCountsAsNone)
{
    const Media &m = media("audio.m4a");
    for (double latency : {(double)NAN, -0.2, (double)INFINITY, -(double)INFINITY}) {
        SCOPED_TRACE(testing::Message() << "latency " << latency);
        g_output_latency = latency;
        AudioPath a(m);
        a.ffp->aout->func_get_latency_seconds = output_latency;
        a.start();
        a.put_all();
        a.put_end();
        int64_t consumed = 0;
        for (int i = 0; i < 10; i++) {
            a.pull(4096);
            ASSERT_NEAR(a.audio_clock_pts(), m.first_pts + (double)consumed / kBytesPerSec, 1e-6)
                << "pull " << i;
            consumed += 4096;
        }
    }
}

float g_output_rate = 0;
void record_output_rate(SDL_Aout *, float rate) { g_output_rate = rate; }

// Without SoundTouch the output plays the rate, when it can: the clock then
// runs at that rate, while the bytes it has not played yet (and its default
// latency, counted in bytes) are source time as they stand. An output
// without a rate setting plays at 1, and so does the clock.
TEST(AudioOutputClockTest, RatePlayedByTheOutput)
{
    const Media &m = media("audio.m4a");
    for (bool rate_slot : {true, false}) {
        SCOPED_TRACE(rate_slot ? "output with a rate setting" : "output without one");
        g_output_rate = 0;
        AudioPath a(m);
        if (rate_slot)
            a.ffp->aout->func_set_playback_rate = record_output_rate;
        SDL_AoutSetDefaultLatencySeconds(a.ffp->aout, 0.05);
        ffp_set_playback_rate(a.ffp.get(), 1.5f);
        a.start();
        a.put_all();
        a.put_end();
        int64_t consumed = 0;
        int worst = 0;
        for (int i = 0; i < 10; i++) {
            std::vector<int16_t> got = a.pull(3000);
            worst = std::max(worst, max_abs_diff(got, m.pcm, (size_t)consumed / 2));
            consumed += 3000;
            ASSERT_NEAR(a.audio_clock_pts(), m.first_pts + (double)consumed / kBytesPerSec - 0.05, 1e-6)
                << "pull " << i;
        }
        EXPECT_LE(worst, 1) << "not stretched";
        EXPECT_FLOAT_EQ(g_output_rate, rate_slot ? 1.5f : 0.0f);
        EXPECT_DOUBLE_EQ(clock_speed(&a.is->audclk), rate_slot ? 1.5 : 1.0);
    }
}

// A flush packet raises the queue's serial: the next pull outputs zeros
// for the rest of the buffer and flushes the output; then the new serial
// plays from its start.
TEST(AudioSerialTest, SerialChangeSilencesAndFlushes)
{
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    a.start();
    a.put_all();
    a.put_end();

    std::vector<int16_t> first = a.pull(1000);  // the first chunk is 4096 bytes
    EXPECT_LE(max_abs_diff(first, m.pcm, 0), 1);
    // The decoder then waits for room with a frame in hand: it has not
    // seen the flush yet when the device pulls again.
    ASSERT_TRUE(a.decoder_waits_for_room());
    int old_serial = a.is->audioq.serial;
    ffp_packet_queue_flush(&a.is->audioq);
    ASSERT_EQ(ffp_packet_queue_put(&a.is->audioq, &flush_pkt), 0);
    ASSERT_EQ(a.is->audioq.serial, old_serial + 1);

    std::vector<int16_t> gap = a.pull(2000);
    for (int16_t s : gap)
        ASSERT_EQ(s, 0) << "nothing of the old serial after the flush";
    EXPECT_EQ(g_flushes, 1);

    a.put_all();
    a.put_end();
    std::vector<int16_t> again = a.pull(8192);
    EXPECT_EQ(a.is->audio_clock_serial, old_serial + 1);
    // From the start again, not where the old serial was.
    EXPECT_LT(a.is->audio_clock, m.first_pts + 0.2);
    int peak = 0;
    for (int16_t v : again)
        peak = std::max(peak, abs(v));
    EXPECT_GT(peak, 1000);
    EXPECT_EQ(g_flushes, 1);
}

// Accurate seek on the audio side without a video stream: frames that end
// before the target are dropped, the first one reaching it is queued and
// the seek is reported complete at that frame's end.
TEST(AudioAccurateSeekTest, DropsFramesBeforeTheTarget)
{
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    a.ffp->enable_accurate_seek = 1;
    a.is->audio_accurate_seek_req = 1;
    a.is->seek_pos = 1000000;  // 1 s
    a.start();
    a.put_all();
    a.put_end();

    std::vector<int16_t> got = a.pull(1024);
    const double frame_s = 1024.0 / kRate;
    EXPECT_GE(a.is->audio_clock, 1.0);
    EXPECT_LT(a.is->audio_clock, 1.0 + frame_s + 1e-9);
    // The samples are the file's from the queued frame's start.
    size_t offset = (size_t)llround((a.is->audio_clock - frame_s - m.first_pts) * kRate) * kChannels;
    EXPECT_LE(max_abs_diff(got, m.pcm, offset), 1);
    EXPECT_EQ(a.is->audio_accurate_seek_req, 0);
    EXPECT_EQ(a.is->accurate_seek_start_time, 0);
    auto msgs = a.messages();
    int completes = 0;
    for (const Message &msg : msgs) {
        if (msg.what != FFP_MSG_ACCURATE_SEEK_COMPLETE)
            continue;
        completes++;
        EXPECT_EQ(msg.arg1, (int)(a.is->audio_clock * 1000));
    }
    EXPECT_EQ(completes, 1);
}

struct LiveRateCase {
    const char *name;
    double offset;        // seconds behind the latency target
    float rate_before;
    bool empty_queue;
    float rate_after;
};

class AudioLiveRateTest : public testing::TestWithParam<LiveRateCase> {};

// Delay target 3000 ms, "multiplay": the rate follows the latency.
TEST_P(AudioLiveRateTest, RateFollowsLatency)
{
    const LiveRateCase &c = GetParam();
    const Media &m = media("audio.m4a");
    AudioPath a(m);
    a.ffp->multiplay = 1;
    a.ffp->delay_ms = 3000;
    a.ffp->pf_playback_rate = c.rate_before;
    a.start();
    if (c.empty_queue) {
        a.put(0, 4);
        a.put_end();
        ASSERT_TRUE(morvu::test::eventually([&] { return frame_queue_remaining(&a.is->sampq) >= 2; }));
        ASSERT_TRUE(morvu::test::eventually([&] {
            SDL_LockMutex(a.is->audioq.mutex);
            int n = a.is->audioq.nb_packets;
            SDL_UnlockMutex(a.is->audioq.mutex);
            return n == 0;
        }));
    } else {
        a.put_all();
        a.put_end();
    }
    a.pull(1000);  // the clock is set from now on
    double pts_after = m.first_pts + 2000.0 / kBytesPerSec;
    a.ffp->latency_target = clock_now() - pts_after - c.offset;
    a.pull(1000);
    ASSERT_NEAR(a.audio_clock_pts(), pts_after, 1e-6);
    EXPECT_FLOAT_EQ(a.ffp->pf_playback_rate, c.rate_after);
}

INSTANTIATE_TEST_SUITE_P(Latency, AudioLiveRateTest,
                         testing::Values(LiveRateCase{"behind", 0.25, 1.0f, false, 1.13f},
                                         LiveRateCase{"ahead", -0.25, 1.0f, false, 0.8f},
                                         LiveRateCase{"near", 0.05, 1.13f, false, 1.0f},
                                         LiveRateCase{"empty_queue", 0.25, 1.13f, true, 1.0f}),
                         [](const testing::TestParamInfo<LiveRateCase> &info) { return info.param.name; });

struct PcmCall {
    int calls = 0;
    void *opaque = nullptr;
    int channels = 0, rate = 0, length = 0;
    const uint8_t *pcm = nullptr;
} g_pcm;

int record_pcm(void *opaque, int channels, int sample_rate, uint8_t *pcm, int length)
{
    g_pcm.calls++;
    g_pcm.opaque = opaque;
    g_pcm.channels = channels;
    g_pcm.rate = sample_rate;
    g_pcm.pcm = pcm;
    g_pcm.length = length;
    return 0;
}

// The chunk goes to the registered callback with the host opaque; nothing
// is passed without the opaque, the callback, data or a size.
TEST(AudioPcmHandOverTest, PassesChunksWhenRegistered)
{
    FFPlayer ffp{};
    int host = 0;
    uint8_t data[64] = {};
    g_pcm = PcmCall{};
    vyxav_register_audio_output_callback(record_pcm);

    audio_output_pcm_callback(&ffp, 2, 44100, data, sizeof(data));
    EXPECT_EQ(g_pcm.calls, 0) << "no host opaque";
    ffp.inject_opaque = &host;
    audio_output_pcm_callback(&ffp, 2, 44100, data, 0);
    audio_output_pcm_callback(&ffp, 2, 44100, nullptr, 64);
    audio_output_pcm_callback(nullptr, 2, 44100, data, 64);
    EXPECT_EQ(g_pcm.calls, 0);
    audio_output_pcm_callback(&ffp, 2, 48000, data, sizeof(data));
    EXPECT_EQ(g_pcm.calls, 1);
    EXPECT_EQ(g_pcm.opaque, &host);
    EXPECT_EQ(g_pcm.channels, 2);
    EXPECT_EQ(g_pcm.rate, 48000);
    EXPECT_EQ(g_pcm.pcm, data);
    EXPECT_EQ(g_pcm.length, 64);

    vyxav_register_audio_output_callback(nullptr);
    audio_output_pcm_callback(&ffp, 2, 48000, data, sizeof(data));
    EXPECT_EQ(g_pcm.calls, 1);
}

// Without a stream the device gets silence.
TEST(AudioCallbackTest, NoStreamGivesSilence)
{
    FFPlayer ffp{};
    std::vector<uint8_t> buf(512, 0xAB);
    audio_output_callback(&ffp, buf.data(), (int)buf.size());
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0);
    std::fill(buf.begin(), buf.end(), 0xAB);
    audio_output_callback(nullptr, buf.data(), (int)buf.size());
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0);
}

}  // namespace
