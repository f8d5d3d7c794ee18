// The loopback peers checked with the project's FFmpeg build as the client.
#include "avio_read.hpp"
#include "fixtures.hpp"
#include "http_peer.hpp"
#include "live_flv_peer.hpp"
#include "udp_ts_peer.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace morvu::peers;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using morvu::test::fixture_dir;
std::string slurp(const std::string &path) { return morvu::test::read_whole_file(path); }

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs once around all tests of the program, so no single test has to set up FFmpeg's networking.
struct NetworkInit : ::testing::Environment {
    void SetUp() override { avformat_network_init(); }
    void TearDown() override { avformat_network_deinit(); }
};
// Created while statics are initialised, so it is registered before the tests run. GoogleTest
// takes ownership and deletes the object.
const auto *const g_net = ::testing::AddGlobalTestEnvironment(new NetworkInit);

// Reads a whole URL through avio; returns the bytes and the code that ended
// the reading (AVERROR_EOF at a clean end).
struct AvioResult {
    // When open_error is negative nothing was read, and end_code has no meaning.
    std::string bytes;
    int open_error = 0;
    int end_code = 0;
};

// Handed to FFmpeg by address as the callback's opaque pointer, so it must outlive the read that
// uses it.
struct Deadline {
    Clock::time_point at;
    static int check(void *opaque)
    {
        return Clock::now() > static_cast<Deadline *>(opaque)->at ? 1 : 0;
    }
};

// Takes over opts and frees what is left of it, so callers must not use or free the dictionary
// afterwards. Without a deadline no callback is installed, and only the peer or an option can end
// a blocked read.
AvioResult read_url(const std::string &url, AVDictionary *opts = nullptr, Deadline *deadline = nullptr)
{
    AvioResult r;
    AVIOInterruptCB cb{Deadline::check, deadline};
    AVIOContext *pb = nullptr;
    r.open_error = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, deadline ? &cb : nullptr, &opts);
    av_dict_free(&opts);
    if (r.open_error < 0)
        return r;
    r.end_code = morvu::test::avio_read_to_end(pb, r.bytes);
    avio_closep(&pb);
    return r;
}

// Packets per stream of a whole input.
struct DemuxResult {
    // end_code is the negative result that stopped the packet loop, AVERROR_EOF at a normal end.
    // It stays 0 when the open failed.
    int open_error = 0;
    int end_code = 0;
    std::map<int, int> packets;
    int total = 0;
};

DemuxResult demux_all(const std::string &url, AVDictionary *opts = nullptr)
{
    DemuxResult r;
    AVFormatContext *ic = nullptr;
    // On failure avformat_open_input frees the context itself and leaves ic null, so returning
    // early needs no cleanup.
    r.open_error = avformat_open_input(&ic, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r.open_error < 0)
        return r;
    // Packets read while probing are kept and handed out again by av_read_frame, so the counts
    // still cover the input from its start.
    avformat_find_stream_info(ic, nullptr);
    AVPacket *pkt = av_packet_alloc();
    while ((r.end_code = av_read_frame(ic, pkt)) >= 0) {
        r.packets[pkt->stream_index]++;
        r.total++;
        // av_read_frame gives a new reference each time; it has to be dropped before the packet is
        // used again.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return r;
}

// A plain HTTP/1.1 client on one connection, for checking answers byte by byte.
class RawHttp {
public:
    // Makes one connection to loopback that lasts as long as the object. Failure is not thrown;
    // callers ask connected().
    explicit RawHttp(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawHttp() { ::close(fd_); }
    bool connected() const { return connected_; }

    // complete stays false when sending fails, the server closes too early or nothing comes for 10
    // s. The other fields may then be only partly filled.
    struct Response {
        int status = 0;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
        bool complete = false;
    };

    // Sends one request and reads its answer (body by Content-Length, none
    // for HEAD or when `no_body`).
    Response request(const std::string &method, const std::string &path, const std::string &extra = "")
    {
        Response r;
        // extra must consist of whole header lines, each with its own line end, because the blank
        // line that ends the header follows directly.
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return r;
        size_t end;
        // Bytes left over from an earlier read are searched first, so a header that has already
        // arrived needs no new read.
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return r;
        std::istringstream head(in_.substr(0, end));
        // The 4 is the length of the blank-line marker. After this in_ begins with the first byte
        // of the body.
        in_.erase(0, end + 4);
        std::string line;
        std::getline(head, line);
        // In "HTTP/1.1 206 Partial Content" the code begins at index 9 and is three characters
        // long.
        r.status = std::atoi(line.substr(9, 3).c_str());
        while (std::getline(head, line)) {
            // getline splits at the newline and leaves the carriage return. The last line has
            // none, since the text was cut just before the marker.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t c = line.find(':');
            std::string name = line.substr(0, c);
            for (auto &ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Skips the colon and the one space after it: for "Content-Length: 100" the colon is
            // at 14 and the value starts at 16.
            r.headers[name] = line.substr(c + 2);
        }
        // A HEAD answer states a length but carries no body, so waiting for one would hang until
        // the time-out. Without a length the body is taken as empty, and its bytes stay in in_ for
        // read_to_close.
        size_t len = method == "HEAD" || !r.headers.count("content-length")
                         ? 0
                         : std::stoul(r.headers["content-length"]);
        while (in_.size() < len)
            if (!fill())
                return r;
        r.body = in_.substr(0, len);
        // Removes just this body, so bytes of a following answer on the same connection are kept.
        in_.erase(0, len);
        r.complete = true;
        return r;
    }

    // Sends without waiting for an answer, for a test whose answer is meant to get stuck.
    bool send_raw(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until the server closes; false if it does not within `bound`.
    bool read_to_close(std::string &out, milliseconds bound = milliseconds(10000))
    {
        // Waits in slices of 50 ms so that the bound is looked at again even when nothing arrives.
        auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // 0 is an orderly close, and an error such as a reset also counts as closed. out then
            // gets everything not yet consumed, including what request() left behind, and it is
            // not touched when the bound runs out.
            if (n <= 0) {
                out = in_;
                return true;
            }
            in_.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

private:
    // Adds whatever one read brings, up to 8192 bytes. It returns false on a close, an error or 10
    // s of silence, so no caller can wait for ever.
    bool fill()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    // Received bytes that no answer has used yet; it carries over from one request to the next.
    std::string in_;
};

uint16_t free_udp_port()
{
    // Binds to port 0 so that the kernel picks a free port, then closes the socket and hands back
    // only the number for the test to use.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// ---------------------------------------------------------------- HTTP

TEST(HttpPeer, FfmpegDemuxesTheWholeFileOverHttp)
{
    HttpPeer peer(fixture_dir());
    ASSERT_NE(peer.port(), 0);
    // The same file read from disk is the measure, so the test does not depend on how many packets
    // the fixture holds.
    DemuxResult local = demux_all(morvu::test::fixture("av.mp4"));
    DemuxResult remote = demux_all(peer.url("/av.mp4"));
    ASSERT_EQ(remote.open_error, 0);
    EXPECT_EQ(remote.end_code, AVERROR_EOF);
    // Two empty results would be equal too; this makes sure that the comparison means something.
    EXPECT_GT(local.total, 100);
    EXPECT_EQ(remote.packets, local.packets);
    EXPECT_GE(peer.request_count(), 1);
}

TEST(HttpPeer, AnswersRangesHeadAndMissingFilesOnOneConnection)
{
    HttpPeer peer(fixture_dir());
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    const size_t size = file.size();
    const std::string total = "/" + std::to_string(size);
    // length is what the client must receive in the body, so it is 0 for HEAD although the header
    // there still states a size.
    struct Case {
        std::string method, path, range;
        int status;
        size_t start, length;     // expected body slice of the file
        std::string content_range;
    };
    // A suffix counts from the end: -50 starts at size - 50, and one longer than the file is cut
    // to the whole file but still answers 206. An end past the file is cut to size - 1. A start
    // equal to size, or a suffix of 0, covers no byte and gives 416.
    const Case cases[] = {
        {"GET", "/av.mp4", "", 200, 0, size, ""},
        {"GET", "/av.mp4", "bytes=0-99", 206, 0, 100, "bytes 0-99" + total},
        {"GET", "/av.mp4", "bytes=1000-", 206, 1000, size - 1000, "bytes 1000-" + std::to_string(size - 1) + total},
        {"GET", "/av.mp4", "bytes=-50", 206, size - 50, 50,
         "bytes " + std::to_string(size - 50) + "-" + std::to_string(size - 1) + total},
        {"GET", "/av.mp4", "bytes=-" + std::to_string(size + 10), 206, 0, size,
         "bytes 0-" + std::to_string(size - 1) + total},
        {"GET", "/av.mp4", "bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 500), 206, size - 10, 10,
         "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + total},
        {"GET", "/av.mp4", "bytes=" + std::to_string(size - 1) + "-" + std::to_string(size - 1), 206, size - 1, 1,
         "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + total},
        {"GET", "/av.mp4", "bytes=" + std::to_string(size) + "-", 416, 0, 0, "bytes */" + std::to_string(size)},
        {"GET", "/av.mp4", "bytes=-0", 416, 0, 0, "bytes */" + std::to_string(size)},
        // Not a single satisfiable-or-not byte range: the whole file.
        {"GET", "/av.mp4", "bytes=50-10", 200, 0, size, ""},
        {"GET", "/av.mp4", "bytes=0-1,5-6", 200, 0, size, ""},
        {"GET", "/av.mp4", "items=0-1", 200, 0, size, ""},
        {"GET", "/av.mp4?x=1", "bytes=10-19", 206, 10, 10, "bytes 10-19" + total},
        {"HEAD", "/av.mp4", "", 200, 0, 0, ""},
        {"HEAD", "/av.mp4", "bytes=0-9", 206, 0, 0, "bytes 0-9" + total},
        {"GET", "/missing.mp4", "", 404, 0, 0, ""},
        {"GET", "/../av.mp4", "", 404, 0, 0, ""},
        {"GET", "/", "", 404, 0, 0, ""},
    };
    // All cases run over this one client. A body of the wrong length in one answer would leave
    // bytes behind and spoil the next, so the order also tests the framing.
    RawHttp client(peer.port());
    ASSERT_TRUE(client.connected());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " Range: " + c.range);
        auto r = client.request(c.method, c.path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["connection"], "keep-alive");
        if (c.status == 200 || c.status == 206) {
            // HEAD has to state the length GET would send: the file size for 200, and 10 for the
            // one partial HEAD case, bytes 0 to 9.
            EXPECT_EQ(r.headers["content-length"], std::to_string(c.method == "HEAD" && c.status == 200 ? size
                                                                  : c.method == "HEAD" ? 10 : c.length));
            if (c.method == "GET") {
                // Compared inside EXPECT_TRUE so that a mismatch does not print the binary
                // contents of the file.
                EXPECT_TRUE(r.body == file.substr(c.start, c.length));
            }
            EXPECT_EQ(r.headers["accept-ranges"], "bytes");
        }
        // A missing header counts as empty, so the cases with no Content-Range also check that
        // none was sent.
        EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range);
        if (c.method == "HEAD") {
            EXPECT_TRUE(r.body.empty());
        }
    }
    EXPECT_EQ(peer.connection_count(), 1);
    auto records = peer.requests();
    // The peer keeps its records in the order of arrival, so the indices below match the rows of
    // the table.
    ASSERT_EQ(records.size(), std::size(cases));
    EXPECT_EQ(records[1].request_line, "GET /av.mp4 HTTP/1.1");
    EXPECT_EQ(records[1].range, "bytes=0-99");
    EXPECT_EQ(records[1].status, 206);
    // Row 12 asked for the file with a query string. The recorded path no longer has it.
    EXPECT_EQ(records[12].path, "/av.mp4");
    EXPECT_EQ(records[0].range, "");
}

TEST(HttpPeer, ConnectionCloseAndNoLengthModeEndTheConnection)
{
    HttpPeer peer(fixture_dir());
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    {
        RawHttp client(peer.port());
        auto r = client.request("GET", "/av.mp4", "Range: bytes=0-9\r\nConnection: close\r\n");
        EXPECT_EQ(r.headers["connection"], "close");
        std::string rest;
        // request() has already taken the ten body bytes, so only the close itself may follow.
        EXPECT_TRUE(client.read_to_close(rest));
        EXPECT_TRUE(rest.empty());
    }
    // Without a length only the close can mark the end of the body, so the peer has to announce
    // and perform it.
    peer.set_content_length(false);
    RawHttp client(peer.port());
    // request() sees no length and returns an empty body. The bytes that came along with the
    // header stay buffered, and read_to_close puts them in front of the rest.
    auto r = client.request("GET", "/av.mp4");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.count("content-length"), 0u);
    EXPECT_EQ(r.headers["connection"], "close");
    std::string body;
    ASSERT_TRUE(client.read_to_close(body));
    EXPECT_TRUE(body == file);

    // FFmpeg reads such a body to a clean end.
    AvioResult a = read_url(peer.url("/av.mp4"));
    ASSERT_EQ(a.open_error, 0);
    EXPECT_EQ(a.end_code, AVERROR_EOF);
    EXPECT_TRUE(a.bytes == file);
}

TEST(HttpPeer, FfmpegSeekSendsARangeRequest)
{
    HttpPeer peer(fixture_dir());
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, peer.url("/av.mp4").c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    std::vector<unsigned char> buf(120000);
    // Reading this far puts offset 10000 well behind the current position, so the seek below
    // cannot be served from memory.
    ASSERT_EQ(avio_read(pb, buf.data(), 120000), 120000);
    // Back, out of the read buffer: needs a new request.
    ASSERT_EQ(avio_seek(pb, 10000, SEEK_SET), 10000);
    ASSERT_EQ(avio_read(pb, buf.data(), 1000), 1000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 1000), file.substr(10000, 1000));
    // The size still has to be that of the whole file, although the latest answer covers only a
    // part of it.
    EXPECT_EQ(avio_size(pb), static_cast<int64_t>(file.size()));
    avio_closep(&pb);
    auto records = peer.requests();
    ASSERT_GE(records.size(), 2u);
    // FFmpeg asks from the new position to the end, not just for the 1000 bytes that were read.
    EXPECT_EQ(records.back().range, "bytes=10000-");
    EXPECT_EQ(records.back().status, 206);
    EXPECT_EQ(records.back().request_line, "GET /av.mp4 HTTP/1.1");
}

TEST(HttpPeer, ThrottleAndHeaderDelaySlowTheDownloadDown)
{
    HttpPeer peer(fixture_dir());
    const size_t size = slurp(morvu::test::fixture("av.mp4")).size();
    // In bytes per second. A file of about 140000 bytes must then take at least 0.56 s, and only
    // this lower bound is checked because a busy machine may take longer.
    const uint64_t rate = 250000;
    peer.set_throttle(rate);
    auto t0 = Clock::now();
    AvioResult a = read_url(peer.url("/av.mp4"));
    double took = seconds_since(t0);
    EXPECT_EQ(a.bytes.size(), size);
    EXPECT_GE(took, static_cast<double>(size) / rate);

    // Switched off first, so that the header delay alone is measured.
    peer.set_throttle(0);
    peer.set_header_delay(milliseconds(300));
    t0 = Clock::now();
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, peer.url("/av.mp4").c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    // Opening an HTTP URL returns only after the response header has been read, so the 300 ms show
    // in the open itself.
    EXPECT_GE(seconds_since(t0), 0.3);
    avio_closep(&pb);
}

TEST(HttpPeer, ThrottleChangedMidResponseTakesEffect)
{
    HttpPeer peer(fixture_dir());
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    peer.set_throttle(20000);  // ~7 s for the file at this rate
    // read_url blocks until the body ends, so the rate has to be changed from another thread while
    // the answer is under way.
    std::thread speed_up([&] {
        std::this_thread::sleep_for(milliseconds(300));
        peer.set_throttle(0);
    });
    AvioResult a = read_url(peer.url("/av.mp4"));
    speed_up.join();
    EXPECT_EQ(a.end_code, AVERROR_EOF);
    EXPECT_TRUE(a.bytes == file);
}

// A stalled body keeps FFmpeg's read waiting; its interrupt callback or
// rw_timeout ends the read with an error, after exactly the bytes sent.
TEST(HttpPeer, StallBlocksTheReadUntilTheClientGivesUp)
{
    HttpPeer peer(fixture_dir());
    const int64_t stall_at = 40000;
    peer.set_stall_after(stall_at);
    struct Case {
        const char *name;
        bool interrupt;
        int expected;
    };
    const Case cases[] = {
        {"interrupt callback", true, AVERROR_EXIT},
        {"rw_timeout", false, -1002},  // the TCP protocol's read time-out
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AVDictionary *opts = nullptr;
        // Set anew for each case, since it is a point in time and not a length of time.
        Deadline deadline{Clock::now() + milliseconds(600)};
        // In microseconds, so 0.4 s without data ends the read. This case passes no deadline,
        // which leaves the option as the only way out.
        if (!c.interrupt)
            av_dict_set(&opts, "rw_timeout", "400000", 0);
        auto t0 = Clock::now();
        AvioResult a = read_url(peer.url("/av.mp4"), opts, c.interrupt ? &deadline : nullptr);
        ASSERT_EQ(a.open_error, 0);
        EXPECT_EQ(a.end_code, c.expected);
        // What arrived before the stall must be handed over in full, even though the read ends
        // with an error.
        EXPECT_EQ(a.bytes.size(), static_cast<size_t>(stall_at));
        // The read may not end before its own limit, or something other than the limit ended it.
        EXPECT_GE(seconds_since(t0), c.interrupt ? 0.6 : 0.4);
    }
    EXPECT_EQ(peer.stalled_count(), 2);
}

TEST(HttpPeer, StallEndsOnReleaseOrAfterItsHoldTime)
{
    HttpPeer peer(fixture_dir());
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    peer.set_stall_after(50000);
    // Waits for the peer to report the stall, for up to 1000 * 5 ms = 5 s, and then 100 ms more,
    // so that the release falls while the body is being held.
    std::thread releaser([&] {
        for (int i = 0; i < 1000 && peer.stalled_count() == 0; i++)
            std::this_thread::sleep_for(milliseconds(5));
        std::this_thread::sleep_for(milliseconds(100));
        peer.release_stall();
    });
    AvioResult a = read_url(peer.url("/av.mp4"));
    releaser.join();
    EXPECT_EQ(peer.stalled_count(), 1);
    EXPECT_TRUE(a.bytes == file);

    // Now the body is held before its first byte, and the hold ends by itself after 300 ms without
    // a release.
    peer.set_stall_after(0, milliseconds(300));
    auto t0 = Clock::now();
    a = read_url(peer.url("/av.mp4"));
    EXPECT_GE(seconds_since(t0), 0.3);
    EXPECT_TRUE(a.bytes == file);
    // The count adds up over the life of the peer: one stall that was released and one that ran
    // out.
    EXPECT_EQ(peer.stalled_count(), 2);
}

TEST(HttpPeer, CloseMidStreamEndsTheReadWithoutHanging)
{
    HttpPeer peer(fixture_dir());
    const std::string file = slurp(morvu::test::fixture("av.mp4"));
    const int64_t close_at = 30000;
    peer.set_close_after(close_at);
    // The same close is tried with the length stated and without it, because a client could take
    // the second for a normal end.
    for (bool with_length : {true, false}) {
        SCOPED_TRACE(with_length ? "with Content-Length" : "without Content-Length");
        peer.set_content_length(with_length);
        AvioResult a = read_url(peer.url("/av.mp4"));
        ASSERT_EQ(a.open_error, 0);
        EXPECT_TRUE(a.bytes == file.substr(0, close_at));
        // FFmpeg asks for "bytes=0-": without a Content-Length the size comes
        // from the Content-Range, so the early close is an error either way.
        EXPECT_EQ(a.end_code, AVERROR(EIO));
    }
    // The demuxer sees a truncated file: it fails or ends early, bounded.
    peer.set_content_length(true);
    DemuxResult d = demux_all(peer.url("/av.mp4"));
    // Takes the open error if there was one and the end code otherwise. Reaching the end counts as
    // well, as AVERROR_EOF is negative; the point is that the call returns.
    EXPECT_LT(d.open_error < 0 ? d.open_error : d.end_code, 0);
}

TEST(HttpPeer, ServesAnHlsFolderOverKeptAliveConnections)
{
    char tmpl[] = "/tmp/morvu-peers-hls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Each segment is a copy of the same file, so the whole playlist must give four times the
    // packets of one copy.
    const std::string ts = slurp(morvu::test::fixture("av.ts"));
    const int segments = 4;
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n";
    // Compared in order further down: the playlist once, then each segment once.
    std::vector<std::string> expected_paths{"/index.m3u8"};
    for (int i = 0; i < segments; i++) {
        std::string name = "seg" + std::to_string(i) + ".ts";
        // The temporary stream is closed at the end of the statement, so the segment is completely
        // written before the peer can serve it.
        std::ofstream(dir + "/" + name, std::ios::binary) << ts;
        playlist += "#EXTINF:3.0,\n" + name + "\n";
        expected_paths.push_back("/" + name);
    }
    // The end marker makes the playlist a finished one. FFmpeg then does not load it again, and
    // the demuxing comes to an end.
    std::ofstream(dir + "/index.m3u8") << playlist << "#EXT-X-ENDLIST\n";
    {
        // The inner scope stops the peer before its folder is deleted.
        HttpPeer peer(dir);
        DemuxResult local = demux_all(morvu::test::fixture("av.ts"));
        DemuxResult hls = demux_all(peer.url("/index.m3u8"));
        ASSERT_EQ(hls.open_error, 0);
        EXPECT_EQ(hls.end_code, AVERROR_EOF);
        EXPECT_EQ(hls.total, segments * local.total);
        std::vector<std::string> paths;
        for (const auto &r : peer.requests())
            paths.push_back(r.path);
        // Equality also proves that no file was fetched twice and none was left out.
        EXPECT_EQ(paths, expected_paths);
        // The demuxer fetches the next segment on a second connection and
        // reuses connections after that.
        EXPECT_LT(peer.connection_count(), peer.request_count());
    }
    for (const auto &f : expected_paths)
        std::remove((dir + f).c_str());
    rmdir(dir.c_str());
}

TEST(HttpPeer, StopsPromptlyWithStalledAndIdleClients)
{
    // Held by pointer so that the test can destroy it while its clients are still connected.
    auto peer = std::make_unique<HttpPeer>(fixture_dir());
    peer->set_stall_after(1000);
    RawHttp stalled(peer->port()), idle(peer->port());
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(idle.connected());
    // Sent raw because request() would wait for a body that does not come.
    ASSERT_TRUE(stalled.send_raw("GET /av.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Up to 10 s for the peer to get stuck in the answer; otherwise the test could stop a peer
    // that is not stalled yet.
    for (int i = 0; i < 2000 && peer->stalled_count() == 0; i++)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(peer->stalled_count(), 1);
    auto t0 = Clock::now();
    peer.reset();
    EXPECT_LT(seconds_since(t0), 5.0);  // only guards against a hang
    std::string rest;
    // The idle client never asked for anything, so it must see the close and no bytes. The stalled
    // one must get the start of its answer before the close.
    EXPECT_TRUE(idle.read_to_close(rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(stalled.read_to_close(rest));
    EXPECT_NE(rest.find("200 OK"), std::string::npos);
}

// ---------------------------------------------------------------- live FLV

// Every packet of the live stream arrives no earlier than its tag's due time
// and timestamps keep increasing across the loops of the file.
TEST(LiveFlvPeer, StreamsContinuouslyWithIncreasingTimestamps)
{
    // burst_ms groups the tags into steps of that length, and lead_ms sends them that much ahead
    // of time.
    struct Case {
        const char *name;
        int burst_ms, lead_ms;
    };
    const Case cases[] = {
        {"real time with a lead", 0, 2500},
        {"bursts of 1 s", 1000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LiveFlvOptions o;
        o.burst = milliseconds(c.burst_ms);
        o.initial_lead = milliseconds(c.lead_ms);
        LiveFlvPeer peer(morvu::test::fixture("av.flv"), o);
        const int64_t loop_ms = peer.file().loop_duration_ms;
        ASSERT_GE(loop_ms, 2900);
        // Half a second past the first pass, so both the jump in the file and the timestamps after
        // it are covered.
        const int64_t target_ms = loop_ms + 500;  // into the second loop

        // Taken before the open, so every arrival time includes the time to connect. That can only
        // make packets look later, never early.
        auto t0 = Clock::now();
        AVFormatContext *ic = nullptr;
        ASSERT_EQ(avformat_open_input(&ic, peer.url().c_str(), nullptr, nullptr), 0);
        AVPacket *pkt = av_packet_alloc();
        std::map<int, int64_t> last_dts;
        std::map<int, int> count;
        int64_t max_dts_ms = 0;
        int early = 0;
        // The 20 s limit ends the loop if the stream falls behind; the check on max_dts_ms after
        // it then fails.
        while (max_dts_ms < target_ms && seconds_since(t0) < 20) {
            ASSERT_GE(av_read_frame(ic, pkt), 0);
            AVStream *st = ic->streams[pkt->stream_index];
            int64_t dts_ms = av_rescale_q(pkt->dts, st->time_base, AVRational{1, 1000});
            int64_t arrived_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
            int64_t due = dts_ms - c.lead_ms;
            // Rounds down to the start of the burst. A packet at 2700 ms with bursts of 1000 ms
            // may come from 2000 ms on; with a lead of 2500 ms instead, one at 3000 ms may come
            // from 500 ms on.
            if (c.burst_ms > 0)
                due = due / c.burst_ms * c.burst_ms;
            if (arrived_ms < due)
                early++;
            // The first packet of a stream has nothing to be compared with. After that each
            // timestamp must be strictly larger, across the loop point as well.
            if (last_dts.count(pkt->stream_index)) {
                EXPECT_GT(pkt->dts, last_dts[pkt->stream_index]) << "stream " << pkt->stream_index;
            }
            last_dts[pkt->stream_index] = pkt->dts;
            count[st->codecpar->codec_type]++;
            max_dts_ms = std::max(max_dts_ms, dts_ms);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
        EXPECT_GE(max_dts_ms, target_ms);
        EXPECT_EQ(early, 0);
        EXPECT_GT(count[AVMEDIA_TYPE_VIDEO], 75);
        EXPECT_GT(count[AVMEDIA_TYPE_AUDIO], 100);
        // The repeats must come within one endless answer, not through the client asking again.
        EXPECT_EQ(peer.http().request_count(), 1);
    }
}

TEST(LiveFlvPeer, ParsesConfigurationApartFromLoopedTags)
{
    FlvFile f = parse_flv(slurp(morvu::test::fixture("av.flv")));
    int video_config = 0, audio_config = 0, script = 0;
    // In FLV, tag type 18 is script data, 9 is video and 8 is audio. These tags are kept apart
    // from the ones that are sent again on each loop.
    for (const auto &t : f.config) {
        script += t.type == 18;
        video_config += t.type == 9;
        audio_config += t.type == 8;
    }
    EXPECT_EQ(script, 1);
    EXPECT_EQ(video_config, 1);
    EXPECT_EQ(audio_config, 1);
    // The upper four bits of the first video byte hold the frame type, and 1 is a key frame: 0x17
    // shifted right by 4 gives 1. When the first media tag is not video the expression is 1
    // anyway, and the check passes.
    EXPECT_EQ(f.media.front().type == 9 ? static_cast<unsigned char>(f.media.front().data[0]) >> 4 : 1, 1)
        << "the first video tag is a key frame";
    // A loop lasts past the last tag by one frame of its stream.
    uint32_t last = 0;
    // The tags of both streams are mixed, so the largest timestamp is searched for instead of
    // taking the last one.
    for (const auto &t : f.media)
        last = std::max(last, t.timestamp);
    // If the loop were no longer than the last timestamp, the first tag of the next pass could
    // repeat a time that was already used.
    EXPECT_GT(f.loop_duration_ms, last);
    EXPECT_LE(f.loop_duration_ms, last + 40);
    EXPECT_GE(f.loop_duration_ms, 3000u);
    EXPECT_THROW(parse_flv("not flv at all"), std::runtime_error);
}

TEST(LiveFlvPeer, LimitedStreamEndsCleanly)
{
    LiveFlvOptions o;
    // The lead of 100 s is larger than the limit of 4 s, so the tags count as due from the start
    // and the test need not wait in real time.
    o.initial_lead = milliseconds(100000);
    o.limit = milliseconds(4000);
    LiveFlvPeer peer(morvu::test::fixture("av.flv"), o);
    DemuxResult d = demux_all(peer.url());
    ASSERT_EQ(d.open_error, 0);
    EXPECT_EQ(d.end_code, AVERROR_EOF);
    DemuxResult file = demux_all(morvu::test::fixture("av.flv"));
    // Shows that the limit cut the stream in a later pass and not at the end of the file.
    EXPECT_GT(d.total, file.total);  // more than one pass of the file
}

// ---------------------------------------------------------------- UDP TS

TEST(UdpTsPeer, SendsTheFileAsDatagramsOfSevenPackets)
{
    const std::string ts = slurp(morvu::test::fixture("av.ts"));
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound before the peer exists, because datagrams sent to a port with no
    // receiver are lost.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Asks for 4 MiB, so that a pause of this thread does not make the kernel drop datagrams; the
    // kernel may grant less.
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);

    UdpTsOptions o;
    o.port = ntohs(a.sin_port);
    o.byte_rate = 400000;
    auto t0 = Clock::now();
    UdpTsPeer peer(morvu::test::fixture("av.ts"), o);
    std::string got;
    std::vector<size_t> sizes;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // While the peer is sending, 5 s of silence means failure. Once it has finished, 200 ms
        // are enough to collect what is still queued, and the time-out is the normal way out of
        // the loop.
        if (::poll(&p, 1, peer.finished() ? 200 : 5000) <= 0)
            break;
        // Must be larger than a datagram of 7 * 188 = 1316 bytes, because recv cuts off what does
        // not fit.
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        sizes.push_back(static_cast<size_t>(n));
        got.append(buf, static_cast<size_t>(n));
    }
    double took = seconds_since(t0);
    ::close(fd);
    EXPECT_TRUE(peer.wait(milliseconds(1000)));
    const size_t packets = ts.size() / 188;
    // Rounds up: 15 packets give (15 + 6) / 7 = 3 datagrams, of 7, 7 and 1 packets. Only the last
    // may be shorter, which the loop below relies on.
    ASSERT_EQ(sizes.size(), (packets + 6) / 7);
    for (size_t i = 0; i + 1 < sizes.size(); i++) {
        ASSERT_EQ(sizes[i], 7u * 188);
    }
    // Bytes after the last whole packet of 188 are not expected to be sent.
    EXPECT_TRUE(got == ts.substr(0, packets * 188));
    // One datagram is taken off because the first can go out without waiting. The rest has to keep
    // to the byte rate.
    EXPECT_GE(took, static_cast<double>(ts.size() - 7 * 188) / o.byte_rate);
    EXPECT_EQ(peer.datagrams_sent(), sizes.size());
}

TEST(UdpTsPeer, FfmpegDemuxesTheLoopingStreamWithContinuingTimestamps)
{
    UdpTsOptions o;
    o.port = free_udp_port();
    o.loop = true;
    // Ends the looping even if the test leaves before it calls stop().
    o.max_duration = milliseconds(15000);
    AVFormatContext *ic = nullptr;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "timeout", "3000000", 0);  // microseconds
    av_dict_set(&opts, "fifo_size", "100000", 0);
    std::string url = "udp://127.0.0.1:" + std::to_string(o.port);
    // The receiver binds first so that nothing is lost before it listens.
    std::unique_ptr<UdpTsPeer> peer;
    // The open below blocks until data arrives, so the sender has to be started from another
    // thread, after a delay that lets the receiver bind.
    std::thread starter([&] {
        std::this_thread::sleep_for(milliseconds(200));
        peer = std::make_unique<UdpTsPeer>(morvu::test::fixture("av.ts"), o);
    });
    int rc = avformat_open_input(&ic, url.c_str(), av_find_input_format("mpegts"), &opts);
    av_dict_free(&opts);
    // Joined before the first assertion, for two reasons: peer is written by that thread and may
    // be read only after it has ended, and an early return must not destroy a running thread.
    starter.join();
    ASSERT_EQ(rc, 0);
    EXPECT_GT(peer->pcr_span(), 0);

    auto t0 = Clock::now();
    AVPacket *pkt = av_packet_alloc();
    std::map<int, int64_t> last_dts, first_dts;
    std::map<int, int> count;
    int64_t video_span_ms = 0;
    int backwards = 0;
    // Runs until 4 s of video have been seen, or 20 s have passed if the stream stops moving on.
    while (video_span_ms < 4000 && seconds_since(t0) < 20) {
        ASSERT_GE(av_read_frame(ic, pkt), 0);
        AVStream *st = ic->streams[pkt->stream_index];
        count[st->codecpar->codec_type]++;
        // A packet without a decoding time is counted but cannot be placed in the order, so it is
        // left out of the comparison.
        if (pkt->dts != AV_NOPTS_VALUE) {
            // An equal timestamp counts as backwards too. This is what would show if the second
            // pass began again with the times of the first.
            if (last_dts.count(pkt->stream_index) && pkt->dts <= last_dts[pkt->stream_index])
                backwards++;
            // The first time of each stream is the zero point for the span, since a transport
            // stream need not begin at 0.
            if (!first_dts.count(pkt->stream_index))
                first_dts[pkt->stream_index] = pkt->dts;
            last_dts[pkt->stream_index] = pkt->dts;
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                video_span_ms = av_rescale_q(pkt->dts - first_dts[pkt->stream_index], st->time_base,
                                             AVRational{1, 1000});
        }
        av_packet_unref(pkt);
    }
    double took = seconds_since(t0);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    EXPECT_GE(video_span_ms, 4000);   // past the end of the 3 s file
    EXPECT_EQ(backwards, 0);
    EXPECT_GE(peer->loops_done(), 1u);
    EXPECT_GT(count[AVMEDIA_TYPE_VIDEO], 75);
    EXPECT_GT(count[AVMEDIA_TYPE_AUDIO], 100);
    // Paced by PCR: 4 s of media take real time (the mux delay between
    // PCR and DTS allows some of it to arrive early).
    EXPECT_GE(took, 4.0 - 1.5);
    // The stream loops, so it is ended by hand. finished() must hold as soon as stop() has
    // returned.
    peer->stop();
    EXPECT_TRUE(peer->finished());
}

TEST(UdpTsPeer, RefusesNonLoopbackTargets)
{
    UdpTsOptions o;
    o.port = 9;
    o.host = "192.0.2.1";
    // The refusal has to come from the constructor, so that no datagram leaves the machine. The
    // HTTP peer likewise refuses the wildcard address, which would accept connections on all
    // interfaces.
    EXPECT_THROW(UdpTsPeer(morvu::test::fixture("av.ts"), o), std::runtime_error);
    EXPECT_THROW(HttpPeer(fixture_dir(), 0, "0.0.0.0"), std::runtime_error);
}
