// Tests of the HLS demuxer of the FFmpeg build over loopback HTTP: segment
// URLs that keep the protocol chain of their playlist, the opener's options
// on every connection, reloads after a failing segment, and the protocol
// checks. A pass-through protocol in the "vyxsegment" slot records the URLs
// and options it is opened with and reads through HTTP.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg_log_capture.hpp"
#include "fixtures.hpp"
#include "outside_protocol.hpp"
#include "http_peer.hpp"
#include "nginx_server.hpp"
#include "wait.hpp"

extern "C" {
#include "libavformat/application.h"
#include "libavformat/avformat.h"
#include "libavformat/vyxplaceholder.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
}

namespace {

// One entry for each call of pass_open, including calls that then fail.
struct Opened {
    std::string url;
    std::string app;  // its "vyxapplication" option
};
std::mutex g_mu;
std::vector<Opened> g_opened;
// Finds the inner HTTP connection that belongs to a protocol handle: stored by pass_open, looked
// up by pass_read, removed by pass_close.
InnerConnections<AVIOContext> g_inner;

const char kPrefix[] = "vyxsegment:";

int pass_open(void *h, const char *url, int flags, AVDictionary **options) {
    AVDictionaryEntry *e = options ? av_dict_get(*options, "vyxapplication", nullptr, 0) : nullptr;
    {
        // The lock covers only the append and is released before the inner open, which may block
        // on the network. Recording comes before the prefix check, so a refused URL shows up in
        // the list too.
        std::lock_guard<std::mutex> l(g_mu);
        g_opened.push_back({url, e ? e->value : ""});
    }
    if (strncmp(url, kPrefix, strlen(kPrefix)))
        return AVERROR(EINVAL);
    // Only "vyxapplication" is handed on to the HTTP connection; the other options stay behind.
    // This is how a Recorder gets to see connections made underneath the pass-through.
    AVDictionary *inner_opts = nullptr;
    if (e)
        av_dict_set(&inner_opts, "vyxapplication", e->value, 0);
    AVIOContext *pb = nullptr;
    int ret = avio_open2(&pb, url + strlen(kPrefix), AVIO_FLAG_READ, nullptr, &inner_opts);
    // avio_open2 leaves the options it did not use in the dictionary, so it is freed after success
    // and failure alike.
    av_dict_free(&inner_opts);
    if (ret < 0)
        return ret;
    g_inner.put(h, pb);
    return 0;
}
int pass_read(void *h, unsigned char *buf, int size) {
    int n = avio_read_partial(g_inner.get(h), buf, size);
    // Zero bytes here mean the connection has ended, and the protocol interface expects that as
    // AVERROR_EOF and not as 0.
    return n == 0 ? AVERROR_EOF : n;
}
int pass_close(void *h) {
    AVIOContext *pb = g_inner.take(h);
    avio_closep(&pb);
    return 0;
}

void register_pass_through() {
    // The static initializer registers the protocol once per process, however many tests call
    // this. Later calls only empty the record.
    static bool done = [] {
        OutsideProtocol p = outside_network_protocol("vyxsegment", pass_open, pass_read, nullptr, pass_close);
        return vyxav_register_vyxsegment_protocol(reinterpret_cast<struct URLProtocol *>(&p), (int)sizeof(p)) == 0;
    }();
    // ASSERT_TRUE returns from the enclosing function, which is why this helper has to return
    // void.
    ASSERT_TRUE(done);
    std::lock_guard<std::mutex> l(g_mu);
    g_opened.clear();
}

// Returns a copy, so callers can go through it without holding g_mu.
std::vector<std::string> opened_urls() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<std::string> v;
    for (const auto &o : g_opened)
        v.push_back(o.url);
    return v;
}

struct Recorder {
    AVApplicationContext *app = nullptr;
    std::mutex mu;
    int tcp_connects = 0;
    Recorder() {
        // The context keeps a pointer to this object as its opaque value, so a Recorder must stay
        // where it is and outlive the playback that uses it.
        av_application_alloc(&app, this);
        // The callback is a plain function pointer, so the lambda captures nothing and finds its
        // Recorder through opaque.
        app->func_on_app_event = [](AVApplicationContext *h, int type, void *, size_t) -> int {
            auto *r = static_cast<Recorder *>(h->opaque);
            std::lock_guard<std::mutex> l(r->mu);
            if (type == AVAPP_CTRL_DID_TCP_OPEN)
                r->tcp_connects++;
            return 0;
        };
    }
    ~Recorder() { av_application_closep(&app); }
    // Options are text, so the context travels as its address in decimal digits.
    std::string opt() const { return std::to_string(reinterpret_cast<intptr_t>(app)); }
};

// Opens url as HLS and reads every packet; the open's result, or the
// packet count.
int play(const std::string &url, std::map<std::string, std::string> opts, int *packets = nullptr,
         morvu::peers::HttpPeer *peer_at_eof = nullptr, int *playlist_requests_at_eof = nullptr) {
    AVDictionary *d = nullptr;
    for (const auto &kv : opts)
        av_dict_set(&d, kv.first.c_str(), kv.second.c_str(), 0);
    AVFormatContext *fmt = nullptr;
    // Naming the demuxer skips format probing, so the URL is opened as HLS whatever its content
    // looks like.
    int ret = avformat_open_input(&fmt, url.c_str(), av_find_input_format("hls"), &d);
    av_dict_free(&d);
    // On this path *packets is left untouched, so a caller that checks it after a failed open must
    // set it beforehand.
    if (ret < 0)
        return ret;
    AVPacket pkt;
    int n = 0;
    // Any error ends the loop, not just the end of file, and play still returns 0. Callers
    // therefore also check the packet count to see whether something was really read.
    while ((ret = av_read_frame(fmt, &pkt)) >= 0) {
        n++;
        av_packet_unref(&pkt);
    }
    if (peer_at_eof && playlist_requests_at_eof) {
        // The read thread keeps reading at the end every few ms.
        auto count = [&] {
            int c = 0;
            for (const auto &r : peer_at_eof->requests())
                c += r.path.find(".m3u8") != std::string::npos;
            return c;
        };
        // Taken after the first end of file, so the requests of normal playback are not counted.
        // The 50 reads, 5 ms apart, then watch for at least a quarter of a second.
        int before = count();
        for (int i = 0; i < 50; ++i) {
            if (av_read_frame(fmt, &pkt) >= 0)
                av_packet_unref(&pkt);
            usleep(5000);
        }
        *playlist_requests_at_eof = count() - before;
    }
    avformat_close_input(&fmt);
    if (packets)
        *packets = n;
    return 0;
}

// A TCP listener on 127.0.0.1 that counts the connections it accepts.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the system picks a free one at bind; getsockname
        // below reads it back.
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 8) != 0)
            ADD_FAILURE() << "listener";
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms timeout lets the thread notice stop_ soon; a blocking accept would
                // keep the destructor waiting in join.
                if (poll(&p, 1, 20) > 0) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        accepted_++;
                        close(c);
                    }
                }
            }
        });
    }
    ~Listener() {
        // Stop, join, close, in that order: closing first would leave the thread polling a
        // descriptor that is gone or already reused.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

std::string write_playlist(const std::string &dir, const std::string &name, const std::string &body) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    fputs(body.c_str(), f);
    fclose(f);
    return name;
}

// Builds a finished playlist: the end tag tells a player that no segments will follow. Each entry
// is announced as 2 s long, whatever the file holds.
std::string vod(const std::vector<std::string> &segs) {
    std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const auto &seg : segs)
        s += "#EXTINF:2.0,\n" + seg + "\n";
    return s + "#EXT-X-ENDLIST\n";
}

TEST(HlsChain, SegmentUrlPrefixTable) {
    register_pass_through();
    morvu::peers::HttpPeer peer(morvu::test::fixture("hls"));
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        const char *name;
        std::string url;
        std::map<std::string, std::string> opts;
        std::string want_prefix;  // of every segment URL the pass-through sees
        // The fixture has one playlist and two segments. So 3 means all went through the
        // pass-through, 2 only the segments behind a plain HTTP playlist, 1 only the playlist with
        // its segments refused, and 0 that nothing got that far.
        int want_opens;           // pass-through opens
        bool plays = true;
    } cases[] = {
        {"chain prefix copied", kPrefix + base + "/index.m3u8", {{"hls_io_protocol_enable", "1"}},
         kPrefix + base + "/seg", 3},
        {"no prefix without the option: segments refused", kPrefix + base + "/index.m3u8", {}, "", 1, false},
        {"forced protocol on a plain HTTP playlist", base + "/index.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", kPrefix}}, kPrefix + base + "/seg", 2},
        {"forced protocol not on the opener's white list", base + "/index.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", kPrefix}, {"protocol_whitelist", "http,tcp"}}, "", 0,
         false},
        {"forced protocol before a chain prefix", kPrefix + base + "/index.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", kPrefix}}, kPrefix + base + "/seg", 3},
    };
    for (const auto &c : cases) {
        {
            // register_pass_through cleared the record once for the test; each case needs an empty
            // one for its own count.
            std::lock_guard<std::mutex> l(g_mu);
            g_opened.clear();
        }
        int packets = 0;
        int ret = play(c.url, c.opts, &packets);
        if (c.plays) {
            ASSERT_EQ(ret, 0) << c.name;
            EXPECT_GT(packets, 0) << c.name;
        } else {
            // A refusal may show up as a failed open or as an input that opens and yields no
            // packets.
            EXPECT_TRUE(ret < 0 || packets == 0) << c.name;
        }
        auto urls = opened_urls();
        EXPECT_EQ((int)urls.size(), c.want_opens) << c.name;
        for (const auto &u : urls) {
            if (u.find(".m3u8") != std::string::npos)
                continue;
            // A starts-with test. It also rules out a doubled prefix when a forced protocol meets
            // a URL that already has one. An empty want_prefix matches any URL, so there the count
            // above decides.
            EXPECT_EQ(u.rfind(c.want_prefix, 0), 0u) << c.name << ": " << u;
        }
    }
}

TEST(HlsChain, OpenerOptionsReachEverySegmentConnection) {
    register_pass_through();
    morvu::peers::HttpPeer peer(morvu::test::fixture("hls"));
    Recorder rec;
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    int packets = 0;
    ASSERT_EQ(play(kPrefix + base + "/index.m3u8",
                   {{"hls_io_protocol_enable", "1"}, {"vyxapplication", rec.opt()}}, &packets), 0);
    std::lock_guard<std::mutex> l(g_mu);
    // The playlist and its two segments.
    ASSERT_EQ(g_opened.size(), 3u);
    for (const auto &o : g_opened)
        EXPECT_EQ(o.app, rec.opt()) << o.url;
    // pass_open passes the option on to HTTP, so every one of the three opens should report a
    // connect. It is a lower bound, and extra connections do no harm.
    EXPECT_GE(rec.tcp_connects, 3) << "each connection reports its TCP connect";
}

TEST(HlsReload, FailingSegmentReloadsUntilMaxReloadAndNothingAtEnd) {
    register_pass_through();
    const std::string dir = morvu::test::fixture("hls");
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/hls_test_XXXXXX";
    const std::string root = mkdtemp(tmpl);
    // Links bring the fixtures into the temporary directory, where the extra playlists can be
    // written without touching the fixture directory.
    for (const char *f : {"index.m3u8", "seg0.ts", "seg1.ts"})
        symlink((dir + "/" + f).c_str(), (root + "/" + f).c_str());
    // No gone.ts is linked into the directory, so its request fails after two segments that play.
    write_playlist(root, "missing.m3u8", vod({"seg0.ts", "seg1.ts", "gone.ts"}));
    morvu::peers::HttpPeer peer(root);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
    auto playlist_requests = [&](const char *name) {
        int c = 0;
        for (const auto &r : peer.requests())
            c += r.path == std::string("/") + name;
        return c;
    };

    // Without the option a failing segment is skipped, no reload.
    int packets = 0;
    ASSERT_EQ(play(base + "/missing.m3u8", {}, &packets), 0);
    EXPECT_GT(packets, 0);
    EXPECT_EQ(playlist_requests("missing.m3u8"), 1);

    // With it, each failure reloads the playlist, up to "max_reload".
    peer.clear_requests();
    ASSERT_EQ(play(base + "/missing.m3u8", {{"hls_io_protocol_enable", "1"}, {"max_reload", "3"}}, &packets), 0);
    EXPECT_GT(packets, 0);
    // The first load counts as well: at least one reload makes 2, and three reloads make the upper
    // limit of 4.
    EXPECT_GE(playlist_requests("missing.m3u8"), 2);
    EXPECT_LE(playlist_requests("missing.m3u8"), 1 + 3);

    // Reading on at the end of a finished playlist requests nothing.
    peer.clear_requests();
    // Starts at -1, so a 0 afterwards proves that the count was really made.
    int at_eof = -1;
    ASSERT_EQ(play(base + "/index.m3u8", {{"hls_io_protocol_enable", "1"}}, &packets, &peer, &at_eof), 0)
        << "fixture playlist missing";
    EXPECT_EQ(at_eof, 0);

    // "any registered protocol" still stops at the whitelist: the opener's,
    // or the one the input took from HTTP. The ftp segment never connects.
    Listener ftp_server;
    write_playlist(root, "ftp.m3u8", vod({"seg0.ts", "ftp://127.0.0.1:" + std::to_string(ftp_server.port()) + "/seg1.ts"}));
    // First with a list given by the opener, then without one, where the list taken over from HTTP
    // has to do the same job.
    for (bool opener_list : {true, false}) {
        std::map<std::string, std::string> opts{{"hls_io_protocol_enable", "1"}};
        if (opener_list)
            opts["protocol_whitelist"] = "http,tcp";
        // A new capture for each round, so the message from the first round cannot satisfy the
        // second.
        morvu::test::FFmpegLogCapture log;
        ASSERT_EQ(play(base + "/ftp.m3u8", opts, &packets), 0) << opener_list;
        EXPECT_GT(packets, 0) << "the first segment plays";
        EXPECT_TRUE(log.contains("Protocol 'ftp' not on whitelist")) << opener_list;
        EXPECT_EQ(ftp_server.accepted(), 0) << opener_list;
    }

    // A foreign protocol is refused without the option.
    write_playlist(root, "foreign.m3u8", vod({kPrefix + base + "/seg0.ts"}));
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_opened.clear();
    }
    // The result does not matter here. pass_open records each attempt before anything else, so an
    // empty list shows that the segment was refused before its protocol was called.
    play(base + "/foreign.m3u8", {}, &packets);
    EXPECT_TRUE(opened_urls().empty());
}

// Debian's nginx as a real server: without parallel segment connections
// ("http_multiple" 0) the segments of a playlist go over one kept-alive
// connection, and the opener's hook context reaches it.
TEST(HlsNginx, SegmentsShareOneKeptAliveConnection) {
    if (!morvu::test::NginxServer::installed())
        GTEST_SKIP() << "nginx (Debian's nginx-light) is not installed";
    morvu::test::NginxServer nginx(morvu::test::fixture("hls"));
    ASSERT_TRUE(nginx.ready()) << nginx.error_log();
    Recorder rec;
    int packets = 0;
    ASSERT_EQ(play(nginx.url("/index.m3u8"), {{"vyxapplication", rec.opt()}, {"http_multiple", "0"}}, &packets), 0);
    EXPECT_GT(packets, 0);
    std::vector<morvu::test::NginxServer::Access> segments;
    auto segment_requests = [&] {
        // The lambda may run several times while waiting, so it starts from an empty list each
        // time; the last run leaves the entries checked below.
        segments.clear();
        // The trailing space matches the end of the path in a request line such as "GET /seg0.ts
        // HTTP/1.1".
        for (const auto &a : nginx.access_log())
            if (a.request.find(".ts ") != std::string::npos)
                segments.push_back(a);
        return segments.size() >= 2;
    };
    EXPECT_TRUE(morvu::test::eventually(segment_requests)) << "nginx logs a request when it ends";
    ASSERT_EQ(segments.size(), 2u);
    // The same connection id and consecutive request numbers show that the second segment followed
    // the first on one connection, with nothing in between.
    EXPECT_EQ(segments[1].connection, segments[0].connection);
    EXPECT_EQ(segments[1].number, segments[0].number + 1);
    EXPECT_EQ(rec.tcp_connects, 2) << "one connection for the playlist, one for both segments";
}

}  // namespace
