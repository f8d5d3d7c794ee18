// FFmpeg's input paths against sources that misbehave: sample sizes an
// index entry cannot hold, playlists that list themselves, FIFOs and pipes,
// corrupt compressed bodies, bodies cut short and stalled HLS segments. Each
// must end in bounded time with a clear outcome.
#include "avio_read.hpp"
#include "fixtures.hpp"
#include "http_peer.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace morvu::peers;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct NetworkInit : ::testing::Environment {
    void SetUp() override { avformat_network_init(); }
    void TearDown() override { avformat_network_deinit(); }
};
const auto *const g_net = ::testing::AddGlobalTestEnvironment(new NetworkInit);

using morvu::test::fixture_dir;
std::string slurp(const std::string &path) { return morvu::test::read_whole_file(path); }

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Interrupt callback that fires once its time has come: the bound that keeps
// a hanging input from hanging the test.
struct Deadline {
    Clock::time_point at;
    explicit Deadline(milliseconds after) : at(Clock::now() + after) {}
    static int check(void *opaque) { return Clock::now() > static_cast<Deadline *>(opaque)->at ? 1 : 0; }
    AVIOInterruptCB cb() { return AVIOInterruptCB{check, this}; }
};

// A temporary folder, removed with its files.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/morvu-hostile-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Outcome of opening and demuxing a whole input.
struct Demux {
    int open_error = 0;
    int end_code = 0;      // what ended the packet reading
    int packets = 0;
    int errors = 0;        // reads that failed with something else than EOF
    double seconds = 0;
};

// Opens `url` and reads packets until EOF, or until `max_errors` reads have
// failed otherwise. The deadline interrupts a hanging input.
Demux demux(const std::string &url, AVDictionary *opts, Deadline &deadline, int max_errors = 50)
{
    Demux d;
    auto t0 = Clock::now();
    AVFormatContext *fc = avformat_alloc_context();
    fc->interrupt_callback = deadline.cb();
    d.open_error = avformat_open_input(&fc, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (d.open_error == 0) {
        AVPacket pkt;
        av_init_packet(&pkt);
        for (;;) {
            int ret = av_read_frame(fc, &pkt);
            if (ret >= 0) {
                d.packets++;
                av_packet_unref(&pkt);
                continue;
            }
            d.end_code = ret;
            if (ret == AVERROR_EOF || ret == AVERROR_EXIT || ++d.errors >= max_errors)
                break;
        }
        avformat_close_input(&fc);
    }
    d.seconds = seconds_since(t0);
    return d;
}

// ------------------------------------------------------------ index entries

TEST(IndexEntries, GenericProducerRefusesSizesTheFieldCannotHold)
{
    AVFormatContext *fc = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fc, nullptr);
    ASSERT_NE(st, nullptr);
    struct Row {
        int size;
        bool taken;
    };
    const Row rows[] = {{0, true}, {0x0FFFFFFF, true}, {0x10000000, false}, {0x1FFFFFFF, false},
                        {0x3FFFFFFF, false}, {-1, false}};
    int64_t ts = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.size);
        int before = st->nb_index_entries;
        int idx = av_add_index_entry(st, 1000 + ts, ts, r.size, 0, AVINDEX_KEYFRAME);
        ts += 10;
        if (r.taken) {
            ASSERT_GE(idx, 0);
            EXPECT_EQ(st->index_entries[idx].size, r.size);
            EXPECT_EQ(st->index_entries[idx].flags, AVINDEX_KEYFRAME);
        } else {
            EXPECT_LT(idx, 0);
            EXPECT_EQ(st->nb_index_entries, before);
        }
    }
    avformat_free_context(fc);
}

// MP4 files whose sample sizes exceed what an index entry holds end in
// bounded time instead of retrying one sample for ever: the sample table's
// index ends before the oversized sample (the first second plays), and a
// fragment run with such sizes is refused as invalid.
TEST(IndexEntries, Mp4WithOversizedSamplesEndsInBoundedTime)
{
    struct Row {
        const char *file;
        int open_error;
        int packets;
    };
    for (const Row &r : {Row{"hostile/oversized_sample.mp4", 0, 25},
                         Row{"hostile/trun_overflow.mp4", AVERROR_INVALIDDATA, 0}}) {
        SCOPED_TRACE(r.file);
        Deadline deadline(milliseconds(20000));
        Demux d = demux(morvu::test::fixture(r.file), nullptr, deadline);
        ASSERT_EQ(d.open_error, r.open_error);
        if (r.open_error == 0) {
            EXPECT_EQ(d.end_code, AVERROR_EOF);
            EXPECT_EQ(d.errors, 0);
        }
        EXPECT_EQ(d.packets, r.packets);
    }
}

// ------------------------------------------------------------ FIFOs and pipes

// Runs `unblock` once when `after` has passed before the guard is
// destroyed: it frees a read that is stuck in the kernel, so that a failing
// test fails instead of hanging.
class Unblocker {
public:
    Unblocker(milliseconds after, std::function<void()> unblock)
        : thread_([this, after, unblock] {
              std::unique_lock<std::mutex> lk(mu_);
              if (!cv_.wait_for(lk, after, [this] { return done_; }))
                  unblock();
          })
    {
    }
    ~Unblocker()
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The file protocol waits on FIFOs and pipes without locking the interrupt
// callback out: a FIFO without a writer and a pipe whose writer never writes
// give up at the callback, promptly.
TEST(FifoAndPipe, WaitingReadEndsAtTheInterruptCallback)
{
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (const std::string &url : {fifo, "pipe:" + std::to_string(fds[0])}) {
        SCOPED_TRACE(url);
        Demux d;
        {
            Unblocker unblock(milliseconds(3000), [&] {
                close(fds[1]);
                fds[1] = -1;
                int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0)
                    close(w);
            });
            Deadline deadline(milliseconds(300));
            d = demux(url, nullptr, deadline);
        }
        EXPECT_EQ(d.open_error, AVERROR_EXIT);
        EXPECT_GE(d.seconds, 0.29);
        EXPECT_LT(d.seconds, 0.3 + 0.2);
    }
    close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
}

// A FIFO whose writer comes late, and a pipe, deliver the whole stream and
// end cleanly when the writer closes.
TEST(FifoAndPipe, LateWriterDeliversTheWholeStream)
{
    const std::string ts = slurp(morvu::test::fixture("av.ts"));
    Deadline file_deadline(milliseconds(20000));
    Demux whole = demux(morvu::test::fixture("av.ts"), nullptr, file_deadline);
    ASSERT_EQ(whole.open_error, 0);
    ASSERT_GT(whole.packets, 100);

    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Row {
        std::string url;
        std::function<int()> open_writer;
    };
    const Row rows[] = {
        {fifo, [&] { return open(fifo.c_str(), O_WRONLY); }},
        {"pipe:" + std::to_string(fds[0]), [&] { return fds[1]; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        std::thread writer([&] {
            std::this_thread::sleep_for(milliseconds(200));
            int fd = r.open_writer();
            ASSERT_GE(fd, 0);
            size_t off = 0;
            while (off < ts.size()) {
                ssize_t n = write(fd, ts.data() + off, std::min<size_t>(ts.size() - off, 4096));
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            close(fd);
        });
        Deadline deadline(milliseconds(20000));
        Demux d = demux(r.url, nullptr, deadline);
        writer.join();
        ASSERT_EQ(d.open_error, 0);
        EXPECT_EQ(d.end_code, AVERROR_EOF);
        EXPECT_EQ(d.packets, whole.packets);
    }
    close(fds[0]);
}

// ------------------------------------------------------------ HLS playlists

class HlsPlaylists : public testing::Test {
protected:
    TempDir dir;
    HttpPeer peer{dir.path};

    std::string master(const std::vector<std::string> &variants)
    {
        std::string m = "#EXTM3U\n";
        for (const auto &v : variants)
            m += "#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + v + "\n";
        return m;
    }
};

// A master playlist that lists itself, two that list each other, and a chain
// of masters deeper than the demuxer follows all fail the open with an
// error after a few requests, instead of fetching without end.
TEST_F(HlsPlaylists, SelfAndMutuallyListingMastersFailAfterFewRequests)
{
    write_file(dir.file("self.m3u8"), master({"self.m3u8"}));
    write_file(dir.file("self_abs.m3u8"), master({peer.url("/self_abs.m3u8")}));
    write_file(dir.file("a.m3u8"), master({"b.m3u8"}));
    write_file(dir.file("b.m3u8"), master({"a.m3u8"}));
    write_file(dir.file("x.m3u8"), master({"y.m3u8"}));
    write_file(dir.file("y.m3u8"), master({"z.m3u8", "x.m3u8"}));
    write_file(dir.file("z.m3u8"), master({"y.m3u8"}));
    for (int i = 0; i < 20; i++)
        write_file(dir.file("deep" + std::to_string(i) + ".m3u8"), master({"deep" + std::to_string(i + 1) + ".m3u8"}));
    struct Row {
        const char *path;
        int max_requests;
    };
    for (const Row &r : {Row{"/self.m3u8", 1}, Row{"/self_abs.m3u8", 1}, Row{"/a.m3u8", 2},
                         Row{"/x.m3u8", 4}, Row{"/deep0.m3u8", 8}}) {
        SCOPED_TRACE(r.path);
        peer.clear_requests();
        Deadline deadline(milliseconds(10000));
        Demux d = demux(peer.url(r.path), nullptr, deadline);
        EXPECT_LT(d.open_error, 0);
        EXPECT_NE(d.open_error, AVERROR_EXIT);
        EXPECT_LE(peer.requests().size(), static_cast<size_t>(r.max_requests));
    }
}

// A master with more variants than the demuxer takes keeps the first ones
// and skips the rest; header reading stops as soon as the interrupt
// callback asks, instead of going through every variant.
TEST_F(HlsPlaylists, HeaderReadingIsBoundedAndAsksTheInterruptCallback)
{
    std::vector<std::string> many;
    for (int i = 0; i < 140; i++)
        many.push_back("missing" + std::to_string(i) + ".m3u8");
    write_file(dir.file("many.m3u8"), master(many));
    std::vector<std::string> slow(many.begin(), many.begin() + 40);
    write_file(dir.file("slow.m3u8"), master(slow));

    {
        int level = av_log_get_level();
        av_log_set_level(AV_LOG_FATAL);  // a warning per missing playlist
        Deadline deadline(milliseconds(20000));
        Demux d = demux(peer.url("/many.m3u8"), nullptr, deadline);
        av_log_set_level(level);
        EXPECT_LT(d.open_error, 0);
        EXPECT_NE(d.open_error, AVERROR_EXIT);
        EXPECT_EQ(peer.requests().size(), 1u + 128u);
    }
    peer.clear_requests();
    peer.set_header_delay(milliseconds(150));
    {
        Deadline deadline(milliseconds(400));
        Demux d = demux(peer.url("/slow.m3u8"), nullptr, deadline);
        EXPECT_EQ(d.open_error, AVERROR_EXIT);
        EXPECT_LE(peer.requests().size(), 4u);
        EXPECT_LT(d.seconds, 3.0);
    }
}

// A segment that stalls ends at the opener's "timeout" instead of waiting for
// ever: each stalled segment gives up after the 2 s time-out and the
// playlist ends.
TEST(HlsTimeout, StalledSegmentsEndAtTheOpenersTimeout)
{
    HttpPeer peer(fixture_dir());
    peer.set_stall_after(60000);  // more than the playlist, less than a segment
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "timeout", "2000000", 0);
    Deadline deadline(milliseconds(30000));
    Demux d = demux(peer.url("/hls/index.m3u8"), opts, deadline);
    EXPECT_NE(d.open_error, AVERROR_EXIT);
    EXPECT_NE(d.end_code, AVERROR_EXIT);
    EXPECT_GE(peer.stalled_count(), 1);
    EXPECT_GE(d.seconds, 1.9);  // stalled segments may be waited on in parallel
    EXPECT_LT(d.seconds, 2.0 * peer.stalled_count() + 8);
}

// ------------------------------------------------------------ HTTP bodies

struct BodyRead {
    std::string bytes;
    int open_error = 0;
    int end_code = 0;
    double seconds = 0;
};

BodyRead read_body(const std::string &url, AVDictionary *opts, Deadline &deadline,
                   const std::function<void()> &after_open = nullptr)
{
    BodyRead r;
    auto t0 = Clock::now();
    AVIOInterruptCB cb = deadline.cb();
    AVIOContext *pb = nullptr;
    r.open_error = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, &cb, &opts);
    av_dict_free(&opts);
    if (r.open_error == 0) {
        if (after_open)
            after_open();
        r.end_code = morvu::test::avio_read_to_end(pb, r.bytes);
        avio_closep(&pb);
    }
    r.seconds = seconds_since(t0);
    return r;
}

std::string gzip(const std::string &data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A gzip body that cannot be decompressed ends the read with
// AVERROR_INVALIDDATA; a good one decodes whole, also with bytes after its
// end.
TEST(HttpBody, GzipBodiesDecodeOrFailButNeverSpin)
{
    HttpPeer peer(fixture_dir());
    std::mt19937 rng(12);
    std::string random(64 * 1024, '\0');
    for (auto &c : random)
        c = static_cast<char>(rng());
    const std::string text = slurp(morvu::test::fixture("hls/index.m3u8"));
    struct Row {
        const char *path;
        std::string body;
        int end_code;
        std::string decoded;
    };
    const Row rows[] = {
        {"/random.gz", random, AVERROR_INVALIDDATA, ""},
        {"/corrupt.gz", gzip(text).substr(0, 10) + random.substr(0, 300), AVERROR_INVALIDDATA, ""},
        {"/good.gz", gzip(text), AVERROR_EOF, text},
        {"/trailing.gz", gzip(text) + random.substr(0, 100), AVERROR_EOF, text},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string body = r.body;
        peer.add_route(r.path, HttpRoute{"application/octet-stream",
                                         [body](HttpStream &s) { s.write(body.data(), body.size()); },
                                         "Content-Encoding: gzip\r\n"});
        Deadline deadline(milliseconds(5000));
        BodyRead b = read_body(peer.url(r.path), nullptr, deadline);
        ASSERT_EQ(b.open_error, 0);
        EXPECT_EQ(b.end_code, r.end_code);
        EXPECT_TRUE(b.bytes == r.decoded);
    }
}

// A body that ends before its announced size (Content-Length, or the total
// of a Content-Range) is an error once the reconnect options give up, not
// the end of the resource. Without any size the close is the end.
TEST(HttpBody, BodyCutShortIsAnErrorOnceReconnectGivesUp)
{
    TempDir dir;
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    HttpPeer peer(dir.path);
    const size_t close_at = 30000;
    ASSERT_GT(file.size(), 3 * close_at);
    struct Row {
        const char *name;
        bool with_length;
        bool seekable;      // false: no Range request, so no Content-Range
        bool reconnect;     // reconnects, which find the file gone
        int end_code;
    };
    const Row rows[] = {
        {"Content-Length", true, true, false, AVERROR(EIO)},
        {"size from Content-Range", false, true, false, AVERROR(EIO)},
        {"reconnect finds nothing", true, true, true, AVERROR(EIO)},
        {"no size at all", false, false, false, AVERROR_EOF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(dir.file("av.mp4"), file);
        peer.set_close_after(static_cast<int64_t>(close_at));
        peer.set_content_length(r.with_length);
        AVDictionary *opts = nullptr;
        if (!r.seekable)
            av_dict_set(&opts, "seekable", "0", 0);
        if (r.reconnect) {
            av_dict_set(&opts, "reconnect", "1", 0);
            av_dict_set(&opts, "reconnect_delay_max", "0", 0);
        }
        Deadline deadline(milliseconds(10000));
        BodyRead b = read_body(peer.url("/av.mp4"), opts, deadline, [&] { unlink(dir.file("av.mp4").c_str()); });
        ASSERT_EQ(b.open_error, 0);
        EXPECT_EQ(b.end_code, r.end_code);
        EXPECT_TRUE(b.bytes == file.substr(0, close_at));
    }
    // Reconnects that resume the body deliver all of it; so does a plain read.
    for (const char *reconnect : {"reconnect", "reconnect_at_eof", ""}) {
        SCOPED_TRACE(reconnect[0] ? reconnect : "whole");
        write_file(dir.file("av.mp4"), file);
        peer.set_close_after(reconnect[0] ? static_cast<int64_t>(close_at) : -1);
        peer.set_content_length(true);
        AVDictionary *opts = nullptr;
        if (reconnect[0]) {
            av_dict_set(&opts, reconnect, "1", 0);
            av_dict_set(&opts, "reconnect_delay_max", "0", 0);
        }
        Deadline deadline(milliseconds(10000));
        BodyRead b = read_body(peer.url("/av.mp4"), opts, deadline);
        // reconnect_at_eof also tries to go on at the real end, which fails.
        if (std::string(reconnect) != "reconnect_at_eof")
            EXPECT_EQ(b.end_code, AVERROR_EOF);
        EXPECT_TRUE(b.bytes == file);
    }
}

}  // namespace
