// Inputs of every kind played for real through the player handle: local
// files, pipes, data: URLs, HTTP (plain, seeking, slow, stalled, cut off),
// HLS, UDP MPEG-TS and live HTTP-FLV on loopback peers; stop and release
// while the read thread is blocked in network I/O; and inputs that are
// missing, unsupported, truncated or corrupted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "http_peer.hpp"
#include "live_flv_peer.hpp"
#include "player/ff_ffplay_props.h"
#include "session.hpp"
#include "udp_ts_peer.hpp"
#include "wait.hpp"

namespace {

using morvu::test::Session;
using morvu::test::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string base64(const std::string &in)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += kAlphabet[(v >> k) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A scratch folder for files a test makes; removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = testing::TempDir() + "morvu-sources-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~ScratchDir() {
        for (auto &f : files_)
            std::remove(f.c_str());
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    std::string write(const std::string &name, const std::string &bytes) {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        files_.push_back(p);
        return p;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// FLV with one stream whose codec this build cannot decode.
std::string flv_with_undecodable_stream(bool audio)
{
    std::string out = std::string("FLV\x01", 4) + char(audio ? 0x04 : 0x01) + std::string("\0\0\0\x09", 4);
    out.append(4, '\0');
    for (int i = 0; i < 150; i++) {
        std::string body;
        if (audio) {
            // Nellymoser, 44 kHz, 16 bit, mono; one 64-byte block per tag.
            body = std::string(1, char(0x6E)) + std::string(64, char(0x5A + i % 7));
        } else {
            // Screen video, every tag a key frame: 64x64 in 16x16 blocks.
            body = std::string("\x13\x10\x40\x10\x40", 5) + std::string(32, '\0');
        }
        out += morvu::peers::flv_tag_bytes(audio ? 8 : 9, uint32_t(i * 40), body);
    }
    return out;
}

// Seconds of sound (samples clearly off zero, over all channels) in what
// the audio output has played so far. Reads the kept PCM incrementally.
class AudibleMeter {
public:
    explicit AudibleMeter(Session &s) : s_(s) {}
    double seconds() {
        if (!s_.aout)
            return 0;
        HostAoutStats st = s_.aout_stats();
        if (st.spec.freq <= 0 || st.spec.channels <= 0)
            return 0;
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
            size_t n = SDL_AoutHost_CopyPcm(s_.aout, offset_, buf.data(), buf.size());
            n &= ~size_t(1);
            if (n == 0)
                break;
            for (size_t i = 0; i < n; i += 2) {
                int16_t v;
                std::memcpy(&v, &buf[i], 2);
                loud_ += v > 100 || v < -100;
            }
            offset_ += n;
        }
        return double(loud_) / (double(st.spec.freq) * st.spec.channels);
    }

private:
    Session &s_;
    size_t offset_ = 0;
    int64_t loud_ = 0;
};

struct Completion {
    int64_t min_pictures;   // pictures shown at least
    double min_audible;     // seconds of sound played at least
};

// Prepares the session's input and waits for it to play to the end
// without an error.
void play_to_completion(Session &s, const Completion &want, int bound_ms = 20000)
{
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, 15000, &rec));
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, bound_ms, &rec)) << "no completion";
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    EXPECT_GE(s.display_count(), want.min_pictures);
    AudibleMeter meter(s);
    EXPECT_GE(meter.seconds(), want.min_audible);
    if (want.min_pictures > 0) {
        EXPECT_LT(s.index_of(FFP_MSG_PREPARED), s.index_of(FFP_MSG_VIDEO_RENDERING_START));
        EXPECT_LT(s.index_of(FFP_MSG_VIDEO_RENDERING_START), s.index_of(FFP_MSG_COMPLETED));
    }
    if (want.min_audible > 0) {
        EXPECT_GE(s.index_of(FFP_MSG_AUDIO_RENDERING_START), 0);
    }
}

// The fixtures are 3 s at 25 fps with sound all along.
constexpr Completion kFullAv{70, 2.5};
constexpr Completion kFullAudio{0, 2.5};

// Waits until the input's pictures and sound both keep coming for `media`
// seconds after rendering started; live inputs never end by themselves.
void expect_live_flow(Session &s, double media_seconds)
{
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, 15000));
    ASSERT_TRUE(s.wait_for(FFP_MSG_AUDIO_RENDERING_START, 15000));
    AudibleMeter meter(s);
    int64_t pictures0 = s.display_count();
    double audible0 = meter.seconds();
    bool flowed = eventually([&] {
        std::this_thread::sleep_for(20ms);
        return s.display_count() - pictures0 >= int64_t(media_seconds * 25 * 0.9) &&
               meter.seconds() - audible0 >= media_seconds * 0.9;
    }, std::chrono::milliseconds(int(media_seconds * 1000) + 15000));
    EXPECT_TRUE(flowed) << "pictures " << s.display_count() - pictures0 << ", sound "
                        << meter.seconds() - audible0 << " s";
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    EXPECT_EQ(s.index_of(FFP_MSG_COMPLETED), -1);
}

// ---------------------------------------------------------------- files

struct FileCase {
    const char *name;
    Completion want;
};

class LocalFile : public testing::TestWithParam<FileCase> {};

TEST_P(LocalFile, PlaysToCompletion) {
    Session s(morvu::test::fixture(GetParam().name));
    play_to_completion(s, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Sources, LocalFile,
                         testing::Values(FileCase{"av.mp4", kFullAv}, FileCase{"av.flv", kFullAv},
                                         FileCase{"av.ts", kFullAv}, FileCase{"audio.mp3", kFullAudio},
                                         FileCase{"audio.m4a", kFullAudio}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// ---------------------------------------------------------------- pipe

class Pipe : public testing::TestWithParam<FileCase> {};

TEST_P(Pipe, FedFromAThreadPlaysToCompletion) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string bytes = read_file(morvu::test::fixture(GetParam().name));
    ASSERT_FALSE(bytes.empty());
    std::thread writer([fd = fds[1], &bytes] {
        size_t off = 0;
        while (off < bytes.size()) {
            // Small writes, so that the reader sees the input arrive piece by piece.
            ssize_t n = write(fd, bytes.data() + off, std::min<size_t>(4096, bytes.size() - off));
            if (n <= 0)
                break;
            off += size_t(n);
        }
        close(fd);
    });
    {
        Session s("pipe:" + std::to_string(fds[0]));
        play_to_completion(s, GetParam().want);
    }
    // The pipe protocol leaves the descriptor open; closing it ends a
    // writer that is still blocked.
    close(fds[0]);
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(Sources, Pipe,
                         testing::Values(FileCase{"av.flv", kFullAv}, FileCase{"av.ts", kFullAv},
                                         FileCase{"audio.aac", kFullAudio}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// ---------------------------------------------------------------- data:

// The first whole ADTS frames of an AAC file that fit in `max_bytes`.
std::string adts_head(const std::string &aac, size_t max_bytes)
{
    size_t off = 0;
    while (off + 7 <= aac.size()) {
        const auto *b = reinterpret_cast<const uint8_t *>(aac.data() + off);
        if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0)
            break;
        size_t len = size_t(b[3] & 3) << 11 | size_t(b[4]) << 3 | b[5] >> 5;
        if (len < 7 || off + len > max_bytes || off + len > aac.size())
            break;
        off += len;
    }
    return aac.substr(0, off);
}

TEST(Sources, DataUrlOfASmallAudioFilePlaysToCompletion) {
    // A URL has to fit in 1023 bytes to be opened directly: a few AAC frames.
    std::string aac = adts_head(read_file(morvu::test::fixture("audio.aac")), 740);
    ASSERT_GE(aac.size(), 600u);
    std::string url = "data:audio/aac;base64," + base64(aac);
    ASSERT_LE(url.size(), 1023u);
    ASSERT_EQ(url.find("replace"), std::string::npos);  // the handle rewrites such URLs
    Session s(url);
    play_to_completion(s, Completion{0, 0.005});
}

TEST(Sources, DataUrlLongerThanTheDirectLimitEndsWithAnError) {
    // Longer URLs go through a protocol the host application has to install;
    // without it the open fails and says so.
    std::string url = "data:audio/aac;base64," + base64(read_file(morvu::test::fixture("audio.aac")));
    ASSERT_GT(url.size(), 1023u);
    ASSERT_EQ(url.find("replace"), std::string::npos);
    Session s(url);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_TRUE(s.wait_for(FFP_MSG_ERROR, 15000, &rec));
    EXPECT_LT(rec.arg1, 0);
    EXPECT_EQ(s.index_of(FFP_MSG_PREPARED), -1);
}

// ---------------------------------------------------------------- HTTP

class Http : public testing::Test {
protected:
    morvu::peers::HttpPeer peer{morvu::test::fixture("")};
};

TEST_F(Http, PlainFilesPlayToCompletion) {
    for (const char *name : {"av.mp4", "av.ts", "audio.mp3"}) {
        SCOPED_TRACE(name);
        peer.clear_requests();
        {
            Session s(peer.url(std::string("/") + name));
            play_to_completion(s, std::string(name) == "audio.mp3" ? kFullAudio : kFullAv);
        }
        auto reqs = peer.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].path, std::string("/") + name);
        EXPECT_EQ(reqs[0].status / 100, 2);
    }
}

TEST_F(Http, SeekBackAsksForTheMediaWithARange) {
    Session s(peer.url("/av.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, 15000));
    // By 1.5 s the whole file has arrived; going back to 0.5 s needs bytes
    // that have left the input buffer.
    ASSERT_TRUE(eventually([&] { return vyxmp_get_current_position(s.mp) >= 1500; }, 15000ms));
    size_t before = peer.requests().size();
    ASSERT_EQ(vyxmp_seek_to(s.mp, 500), 0);
    HostMsgRecord rec;
    ASSERT_TRUE(s.wait_for(FFP_MSG_SEEK_COMPLETE, 15000, &rec));
    EXPECT_GE(rec.arg2, 0) << "seek result";
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 20000));
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);

    auto reqs = peer.requests();
    bool ranged = false;
    for (size_t i = before; i < reqs.size(); i++) {
        long long from = -1;
        if (sscanf(reqs[i].range.c_str(), "bytes=%lld-", &from) == 1 && from > 0) {
            ranged = true;
            EXPECT_EQ(reqs[i].status, 206);
        }
    }
    EXPECT_TRUE(ranged) << "no ranged request after the seek";
    // 0.5 s to 1.5 s was shown twice.
    EXPECT_GE(s.display_count(), 75 + 20);
}

TEST_F(Http, ThrottledInputPlaysToCompletion) {
    // About the media's own bit rate: playback may have to wait for data.
    peer.set_throttle(50000);
    Session s(peer.url("/av.ts"));
    play_to_completion(s, kFullAv, 30000);
}

TEST_F(Http, StallThatIsReleasedThenCompletes) {
    // Half of the file, then nothing until released. (An MPEG-TS file would
    // stall already while opening: its duration is looked up at its end.)
    peer.set_stall_after(70000);
    Session s(peer.url("/av.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    long prepared = host_msg_log_wait_for(s.log, FFP_MSG_PREPARED, 0, 15000, &rec);
    ASSERT_GE(prepared, 0);
    ASSERT_TRUE(eventually([&] { return peer.stalled_count() >= 1; }, 10000ms));
    // Hold the stall until the player has run dry (or a while at most). The
    // buffering check runs as packets are read, so whether the player had
    // started showing pictures before the stall depends on timing.
    bool buffered = s.wait_for(FFP_MSG_BUFFERING_START, 3000, &rec, size_t(prepared) + 1);
    EXPECT_EQ(s.index_of(FFP_MSG_COMPLETED), -1);
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    peer.release_stall();
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 20000));
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    EXPECT_GE(s.display_count(), kFullAv.min_pictures);
    AudibleMeter meter(s);
    EXPECT_GE(meter.seconds(), kFullAv.min_audible);
    printf("[ info ] buffering %s during the stall\n", buffered ? "started" : "did not start");
}

// Buffering that began when the player ran dry ends once enough has come,
// even when the data comes in one quick burst and the input then stalls
// again: the read thread, blocked in the read, still checks its queues.
// The body (av.mp4, no length) comes in three parts: a first part at once;
// after the player has run dry a burst of 1.5 s of media; after a second
// stall, which lasts until the test lets it go, the rest.
TEST_F(Http, BufferingEndsDuringAStallAfterABurst) {
    const std::string file = read_file(morvu::test::fixture("av.mp4"));
    ASSERT_GT(file.size(), 120000u);
    const size_t first = 40000, burst = 70000;
    std::atomic<int> step{0};  // 1: send the burst, 2: send the rest
    peer.add_route("/burst.mp4", {"video/mp4", [&](morvu::peers::HttpStream &out) {
        auto wait_step = [&](int want) {
            while (step.load() < want)
                if (!out.sleep_until(Clock::now() + 10ms))
                    return false;
            return true;
        };
        if (!out.write(file.data(), first) || !wait_step(1) ||
            !out.write(file.data() + first, burst) || !wait_step(2))
            return;
        out.write(file.data() + first + burst, file.size() - first - burst);
    }});
    Session s(peer.url("/burst.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, 15000));
    long dry = host_msg_log_wait_for(s.log, FFP_MSG_BUFFERING_START, 0, 10000, &rec);
    ASSERT_GE(dry, 0) << "the first part never ran out";
    int64_t shown = s.display_count();
    step = 1;
    // The burst is read at once; then the input is silent again.
    EXPECT_TRUE(s.wait_for(FFP_MSG_BUFFERING_END, 3000, &rec, size_t(dry) + 1))
        << "still buffering with the burst queued";
    EXPECT_TRUE(SDL_VoutHost_WaitDisplayed(s.vout, shown + 15, 3000)) << "pictures of the burst";
    step = 2;
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 20000));
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
}

// A server that closes the connection in the middle of the body: the
// player either reports an error or ends cleanly with what it got.
TEST_F(Http, CloseMidStreamEndsWithAnErrorOrCompletion) {
    struct {
        const char *name;
        bool content_length;
    } cases[] = {{"av.mp4", true}, {"av.ts", true}, {"av.ts", false}, {"audio.mp3", false}};
    peer.set_close_after(60000);
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.content_length ? " with length" : " without length"));
        peer.set_content_length(c.content_length);
        Session s(peer.url(std::string("/") + c.name));
        ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
        bool ended = eventually([&] {
            std::this_thread::sleep_for(10ms);
            return s.index_of(FFP_MSG_ERROR) >= 0 || s.index_of(FFP_MSG_COMPLETED) >= 0;
        }, 20000ms);
        EXPECT_TRUE(ended) << "neither an error nor completion";
        EXPECT_GE(s.index_of(FFP_MSG_PREPARED), 0);
        printf("[ info ] %s%s: %s, %lld pictures\n", c.name, c.content_length ? " with length" : " without length",
               s.index_of(FFP_MSG_ERROR) >= 0 ? "error" : "completed", (long long)s.display_count());
    }
}

// The read thread blocked in network I/O does not hold up stop and
// release: the interrupt callback ends the blocking call.
TEST_F(Http, StopAndReleaseReturnWhileTheReadIsBlocked) {
    struct {
        const char *what;
        const char *path;
        int64_t stall_after;     // body bytes before the stall, -1: none
        int header_delay_ms;
        bool wait_prepared;
    } cases[] = {
        {"no answer yet", "/av.mp4", -1, 60000, false},
        {"stalled while opening", "/av.mp4", 2000, 0, false},
        {"stalled while playing", "/av.mp4", 70000, 0, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer.set_stall_after(c.stall_after);
        peer.set_header_delay(std::chrono::milliseconds(c.header_delay_ms));
        int connections_before = peer.connection_count();
        int stalls_before = peer.stalled_count();
        auto s = std::make_unique<Session>(peer.url(c.path));
        ASSERT_EQ(vyxmp_prepare_async(s->mp), 0);
        if (c.stall_after >= 0) {
            ASSERT_TRUE(eventually([&] { return peer.stalled_count() > stalls_before; }, 10000ms));
        } else {
            ASSERT_TRUE(eventually([&] { return peer.connection_count() > connections_before; }, 10000ms));
        }
        if (c.wait_prepared) {
            ASSERT_TRUE(s->wait_for(FFP_MSG_PREPARED, 15000));
        }
        // Give the read thread time to block on the silent socket.
        std::this_thread::sleep_for(300ms);
        auto t0 = Clock::now();
        s.reset();  // stop, shutdown, release, message loop ended
        auto took = Clock::now() - t0;
        auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        EXPECT_LT(took, 5s) << took_ms << " ms";
        printf("[ info ] %s: stop and release took %lld ms\n", c.what, (long long)took_ms);
    }
    peer.set_header_delay(0ms);
    peer.set_stall_after(-1);
}

// ---------------------------------------------------------------- HLS

TEST_F(Http, HlsPlaylistPlaysToCompletion) {
    Session s(peer.url("/hls/index.m3u8"));
    play_to_completion(s, kFullAv);
    bool seg0 = false, seg1 = false;
    for (auto &r : peer.requests()) {
        seg0 |= r.path == "/hls/seg0.ts";
        seg1 |= r.path == "/hls/seg1.ts";
    }
    EXPECT_TRUE(seg0 && seg1);
}

// ---------------------------------------------------------------- UDP

TEST(Sources, UdpMpegTsShowsPicturesAndSound) {
    uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    Session s("udp://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    morvu::peers::UdpTsOptions opt;
    opt.port = port;
    opt.loop = true;
    opt.max_duration = 40000ms;
    morvu::peers::UdpTsPeer sender(morvu::test::fixture("av.ts"), opt);
    expect_live_flow(s, 4.0);  // longer than the file: it keeps coming
    EXPECT_GE(sender.loops_done(), 1u);
    s.finish();
}

// ---------------------------------------------------------------- live FLV

TEST(Sources, LiveFlvShowsPicturesAndSound) {
    morvu::peers::LiveFlvPeer live(morvu::test::fixture("av.flv"));
    ASSERT_NE(live.url().find(".flv"), std::string::npos);
    Session s(live.url());
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    expect_live_flow(s, 4.0);
    // Nothing was dropped on a stream that arrives in real time.
    EXPECT_EQ(vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_AUDIO_PACKETS_DROPPED, -1), 0);
    s.finish();
}

// A server that sends 12 s ahead and then in bursts keeps the audio cache
// above its upper bound (8 s by default); after 6 s of that the read thread
// drops audio until the cache is back to a few seconds.
TEST(Sources, BurstyLiveFlvCatchesUpByDroppingAudio) {
    morvu::peers::LiveFlvOptions opt;
    opt.burst = 250ms;
    opt.initial_lead = 12000ms;
    morvu::peers::LiveFlvPeer live(morvu::test::fixture("av.flv"), opt);
    Session s(live.url());
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_AUDIO_RENDERING_START, 15000));

    const int64_t upper_ms = 2 * 4000;  // twice "chase-stop-cache-duration"
    int64_t max_cache = 0;
    auto cache = [&] { return vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_AUDIO_CACHED_DURATION, -1); };
    auto dropped = [&] { return vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_AUDIO_PACKETS_DROPPED, -1); };
    bool dropping = eventually([&] {
        std::this_thread::sleep_for(20ms);
        max_cache = std::max(max_cache, cache());
        return dropped() > 0;
    }, 40000ms);
    ASSERT_TRUE(dropping) << "no audio dropped; largest audio cache " << max_cache << " ms";
    EXPECT_GT(max_cache, upper_ms);
    bool back = eventually([&] {
        std::this_thread::sleep_for(20ms);
        int64_t c = cache();
        return c >= 0 && c < upper_ms;
    }, 15000ms);
    EXPECT_TRUE(back) << "audio cache " << cache() << " ms";
    printf("[ info ] largest audio cache %lld ms, %lld audio packets dropped, cache then %lld ms\n",
           (long long)max_cache, (long long)dropped(), (long long)cache());
    EXPECT_GT(vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_AUDIO_BYTES_DROPPED, -1), 0);
    // Playback goes on after the drop.
    expect_live_flow(s, 1.0);
    s.finish();
}

// ---------------------------------------------------------------- bad input

struct BadCase {
    const char *what;
    std::string path;
    bool must_fail;  // an error is the only right ending
};

TEST(BadInput, EndsWithAnErrorOrCompletion) {
    ScratchDir dir;
    std::vector<BadCase> cases = {
        {"missing file", "/nonexistent/dir/file.mp4", true},
        {"empty file", dir.write("empty.mp4", ""), true},
        {"text file", dir.write("text.mp4", std::string(4000, 'x') + "\nnot media\n"), true},
        {"undecodable audio", dir.write("nellymoser.flv", flv_with_undecodable_stream(true)), true},
        {"undecodable video", dir.write("screen.flv", flv_with_undecodable_stream(false)), true},
        {"truncated mp4", morvu::test::fixture("truncated.mp4"), false},
        {"truncated flv", morvu::test::fixture("truncated.flv"), false},
        {"corrupted ts", morvu::test::fixture("corrupted.ts"), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.path);
        ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
        bool ended = eventually([&] {
            std::this_thread::sleep_for(10ms);
            return s.index_of(FFP_MSG_ERROR) >= 0 || s.index_of(FFP_MSG_COMPLETED) >= 0;
        }, 20000ms);
        ASSERT_TRUE(ended) << "neither an error nor completion";
        if (c.must_fail) {
            EXPECT_GE(s.index_of(FFP_MSG_ERROR), 0);
            EXPECT_EQ(s.index_of(FFP_MSG_COMPLETED), -1);
        }
        printf("[ info ] %s: %s, %lld pictures\n", c.what, s.index_of(FFP_MSG_ERROR) >= 0 ? "error" : "completed",
               (long long)s.display_count());
    }
}

}  // namespace
