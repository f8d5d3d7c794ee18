// Tests of the HTTP protocol of the FFmpeg build on loopback: open and seek
// events of the hook context, the result keys written for the opener, the
// protocol underneath ("http-tcp-hook"), and the repair of a partial answer
// that lacks its Content-Range.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http_peer.hpp"

extern "C" {
#include "libavformat/application.h"
#include "libavformat/avio.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"

// Internal entry points of the build (libavformat/url.h): seeks on the
// protocol itself, past AVIOContext's read-through of short seeks.
struct URLContext;
int64_t ffurl_seek(struct URLContext *h, int64_t pos, int whence);
int ffurl_read(struct URLContext *h, unsigned char *buf, int size);
}

namespace {

constexpr int kBodySize = 100000;

std::string tmp_root() {
    static std::string root = [] {
        char tmpl[] = "/tmp/http_test_XXXXXX";
        std::string dir = mkdtemp(tmpl);
        FILE *f = fopen((dir + "/body.bin").c_str(), "wb");
        for (int i = 0; i < kBodySize; ++i)
            fputc(i * 13 & 0xff, f);
        fclose(f);
        return dir;
    }();
    return root;
}

struct Recorder {
    AVApplicationContext *app = nullptr;
    std::mutex mu;
    std::vector<std::pair<int, AVAppHttpRecord>> http;
    int tcp_connects = 0;
    Recorder() {
        av_application_alloc(&app, this);
        app->func_on_app_event = [](AVApplicationContext *h, int type, void *obj, size_t) -> int {
            auto *r = static_cast<Recorder *>(h->opaque);
            std::lock_guard<std::mutex> l(r->mu);
            if (type >= AVAPP_EVENT_WILL_HTTP_OPEN && type <= AVAPP_EVENT_DID_HTTP_SEEK)
                r->http.emplace_back(type, *static_cast<AVAppHttpRecord *>(obj));
            if (type == AVAPP_CTRL_DID_TCP_OPEN)
                r->tcp_connects++;
            return 0;
        };
    }
    ~Recorder() { av_application_closep(&app); }
    std::string opt() const { return std::to_string(reinterpret_cast<intptr_t>(app)); }
};

std::string dict_get(AVDictionary *d, const char *key) {
    AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "(none)";
}

TEST(HttpEvents, OpenAndReconnectingSeekReported) {
    morvu::peers::HttpPeer peer(tmp_root());
    Recorder rec;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
    AVIOContext *pb = nullptr;
    const std::string url = peer.url("/body.bin");
    ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts), 0);
    EXPECT_EQ(dict_get(opts, "vyx-http-code"), "206") << "asked with Range: bytes=0-";
    EXPECT_EQ(dict_get(opts, "vyx-http-error"), "0");
    av_dict_free(&opts);
    EXPECT_GE(rec.tcp_connects, 1) << "the hook context reached the TCP connection";
    ASSERT_EQ(rec.http.size(), 2u);
    EXPECT_EQ(rec.http[0].first, AVAPP_EVENT_WILL_HTTP_OPEN);
    EXPECT_EQ(rec.http[0].second.end_time, 0);
    EXPECT_STREQ(rec.http[0].second.url, url.c_str());
    const AVAppHttpRecord &did = rec.http[1].second;
    EXPECT_EQ(rec.http[1].first, AVAPP_EVENT_DID_HTTP_OPEN);
    EXPECT_EQ(did.error, 0);
    EXPECT_EQ(did.http_code, 206);
    EXPECT_EQ(did.filesize, kBodySize);
    EXPECT_EQ(did.start_time, rec.http[0].second.start_time);
    EXPECT_GE(did.end_time, did.start_time);

    for (int64_t target : {50000, 20000}) {
        rec.http.clear();
        auto *h = static_cast<URLContext *>(pb->opaque);
        ASSERT_EQ(ffurl_seek(h, target, SEEK_SET), target);
        unsigned char b[4];
        ASSERT_EQ(ffurl_read(h, b, 4), 4);
        EXPECT_EQ(b[0], (target * 13) & 0xff);
        ASSERT_EQ(rec.http.size(), 2u) << "one event 3 and one event 4 per reconnect";
        EXPECT_EQ(rec.http[0].first, AVAPP_EVENT_WILL_HTTP_SEEK);
        EXPECT_EQ(rec.http[1].first, AVAPP_EVENT_DID_HTTP_SEEK);
        EXPECT_EQ(rec.http[0].second.offset, target);
        EXPECT_EQ(rec.http[1].second.offset, target);
        EXPECT_EQ(rec.http[1].second.error, 0);
        EXPECT_EQ(rec.http[1].second.http_code, 206);
        EXPECT_EQ(rec.http[0].second.start_time, rec.http[1].second.start_time);
    }
    avio_closep(&pb);
}

TEST(HttpEvents, ResultKeysAfterFailures) {
    morvu::peers::HttpPeer peer(tmp_root());
    struct Case {
        const char *name;
        std::string url;
        const char *code;
    } cases[] = {
        {"404", peer.url("/missing.bin"), "404"},
        {"refused", "http://127.0.0.1:1/x", "0"},
    };
    for (const auto &c : cases) {
        Recorder rec;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
        AVIOContext *pb = nullptr;
        int ret = avio_open2(&pb, c.url.c_str(), AVIO_FLAG_READ, nullptr, &opts);
        EXPECT_LT(ret, 0) << c.name;
        EXPECT_EQ(dict_get(opts, "vyx-http-error"), std::to_string(ret)) << c.name;
        EXPECT_EQ(dict_get(opts, "vyx-http-code"), c.code) << c.name;
        ASSERT_EQ(rec.http.size(), 2u) << c.name;
        EXPECT_EQ(rec.http[1].second.error, ret) << c.name;
        av_dict_free(&opts);
    }
    // Without an options pointer nothing is written (and nothing breaks).
    AVIOContext *pb = nullptr;
    EXPECT_LT(avio_open2(&pb, peer.url("/missing.bin").c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    ASSERT_EQ(avio_open2(&pb, peer.url("/body.bin").c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    avio_closep(&pb);
}

// ---------------------------------------------------------------------------
// A server with canned answers: the first request of each connection is
// answered by `answer`, then the connection closes.

class CannedServer {
public:
    explicit CannedServer(std::function<std::string(const std::string &)> answer)
        : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 8);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_)
                    break;
                std::string req;
                char buf[2048];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0)
                        break;
                    req.append(buf, n);
                }
                std::string out = answer_(req);
                send(c, out.data(), out.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~CannedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r.bin"; }

private:
    std::function<std::string(const std::string &)> answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HttpRange, MissingContentRangeRepairedOnlyWhenItFits) {
    struct Case {
        const char *name;
        const char *status;
        int length;
        int64_t want;
    } cases[] = {
        {"206 with the rest's length", "206 Partial Content", 4000, 1000},
        {"206 one byte short", "206 Partial Content", 3999, -1},
        {"200 from the start", "200 OK", 4000, -1},
    };
    for (const auto &c : cases) {
        CannedServer server([&](const std::string &req) {
            std::string body;
            if (req.find("Range: bytes=1000-") != std::string::npos) {
                body.assign(c.length, 'b');
                return std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: " +
                       std::to_string(c.length) + "\r\n\r\n" + body;
            }
            body.assign(5000, 'a');
            return std::string("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5000\r\n\r\n") + body;
        });
        AVIOContext *pb = nullptr;
        ASSERT_EQ(avio_open2(&pb, server.url().c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0) << c.name;
        auto *h = static_cast<URLContext *>(pb->opaque);
        EXPECT_EQ(ffurl_seek(h, 0, AVSEEK_SIZE), 5000) << c.name;
        int64_t got = ffurl_seek(h, 1000, SEEK_SET);
        if (c.want >= 0) {
            EXPECT_EQ(got, c.want) << c.name;
            EXPECT_EQ(ffurl_seek(h, 0, AVSEEK_SIZE), 5000) << c.name;
            unsigned char b = 0;
            EXPECT_EQ(ffurl_read(h, &b, 1), 1) << c.name;
            EXPECT_EQ(b, 'b') << c.name;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
        avio_closep(&pb);
    }
}

// ---------------------------------------------------------------------------
// HTTPS bodies delimited by the connection's close, with and without
// close_notify: a TLS server with a self-signed certificate made here.

class TlsCloseServer {
public:
    TlsCloseServer(std::string body, bool close_notify) : body_(std::move(body)), notify_(close_notify) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"127.0.0.1", -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        X509_free(cert);
        EVP_PKEY_free(key);

        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                std::string req;
                char buf[2048];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buf, sizeof(buf));
                    if (n <= 0)
                        break;
                    req.append(buf, n);
                }
                std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_;
                SSL_write(ssl, out.data(), (int)out.size());
                if (notify_)
                    SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(c);
        });
    }
    ~TlsCloseServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/b"; }

private:
    std::string body_;
    bool notify_;
    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpsBody, CloseDelimitedBodyReadWholeThenEof) {
    std::string body(70000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 31);
    for (bool notify : {true, false}) {
        TlsCloseServer server(body, notify);
        Recorder rec;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
        av_dict_set(&opts, "fastopen", "1", 0);  // never used for HTTPS
        AVIOContext *pb = nullptr;
        ASSERT_EQ(avio_open2(&pb, server.url().c_str(), AVIO_FLAG_READ, nullptr, &opts), 0) << notify;
        av_dict_free(&opts);
        std::string got;
        unsigned char buf[4096];
        int n;
        while ((n = avio_read_partial(pb, buf, sizeof(buf))) > 0)
            got.append(reinterpret_cast<char *>(buf), n);
        EXPECT_EQ(n, AVERROR_EOF) << "close_notify " << notify;
        EXPECT_EQ(got.size(), body.size()) << "close_notify " << notify;
        EXPECT_TRUE(got == body) << "close_notify " << notify;
        EXPECT_GE(rec.tcp_connects, 1) << "the hook context reached TCP under TLS";
        avio_closep(&pb);
    }
}

}  // namespace
