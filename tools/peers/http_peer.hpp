// HTTP/1.1 file server on a loopback address for tests: keep-alive, byte
// ranges, HEAD, HTTPS with a self-signed certificate made at start, and
// knobs that make it slow or faulty (throttling, stalls, early close, late
// headers, partial answers without Content-Range, ranges ignored). Runs on
// background threads and stops when it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace morvu::peers {

// One received request, as the client sent it.
struct HttpRequestRecord {
    std::string request_line;  // e.g. "GET /av.mp4 HTTP/1.1"
    std::string method;
    std::string path;          // target without the query, percent-decoded
    std::string range;         // value of the Range header, empty if none
    int status = 0;            // status code of the answer
};

class HttpPeer;

// Writes a fresh P-256 key and a self-signed certificate for `host` as PEM
// files (for servers of other kinds run by tests). False on failure.
bool write_self_signed_certificate(const std::string &host, const std::string &cert_path,
                                   const std::string &key_path);

// Body writer handed to a stream route. Every call returns false once the
// connection is gone or the server is stopping; the route then returns.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    virtual bool write(const void *data, size_t size) = 0;
    // Sleeps until the given time; false when the server stops first.
    virtual bool sleep_until(std::chrono::steady_clock::time_point t) = 0;
    virtual bool stopping() const = 0;
};

// Produces an endless (or self-ending) body for a path. The server sends
// "200 OK" with the route's content type, no Content-Length and
// "Connection: close", calls the route, then closes the connection.
struct HttpRoute {
    std::string content_type;
    std::function<void(HttpStream &)> body;
    // Further header lines, each ending in "\r\n" (e.g. a Content-Encoding).
    std::string extra_headers;
};

class HttpPeer {
public:
    // Serves files below `root` on host:port (port 0: the kernel picks one),
    // over TLS when `tls` is set (OpenSSL, a self-signed P-256 certificate
    // for the host made here). Throws std::runtime_error when the socket or
    // the TLS context cannot be set up.
    explicit HttpPeer(std::string root, uint16_t port = 0, std::string host = "127.0.0.1", bool tls = false);
    ~HttpPeer();
    HttpPeer(const HttpPeer &) = delete;
    HttpPeer &operator=(const HttpPeer &) = delete;

    uint16_t port() const { return port_; }
    const std::string &host() const { return host_; }
    // "http://host:port" + path (path starts with '/'), "https://" with TLS.
    std::string url(const std::string &path) const;

    // Stops accepting, ends every connection and joins all threads.
    // Called by the destructor; safe to call twice.
    void stop();

    // Knobs, settable at any time; each applies to response bodies sent
    // from then on (throttle also to the one in flight).
    // Body bytes per second for each response, 0 = unlimited.
    void set_throttle(uint64_t bytes_per_second);
    // After `bytes` body bytes of a response, stop sending but keep the
    // connection open until release_stall(), until `hold` has passed
    // (zero = no time limit) or until the server stops. -1 turns it off.
    void set_stall_after(int64_t bytes, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // Lets every stalled response go on (each stalls at most once).
    void release_stall();
    // After `bytes` body bytes of a response, close the connection. -1 = off.
    void set_close_after(int64_t bytes);
    // Wait this long before sending the response headers.
    void set_header_delay(std::chrono::milliseconds delay);
    // false: answers carry no Content-Length and the connection closes at
    // the end of the body.
    void set_content_length(bool send);
    // Idle time after which a kept-alive connection is closed.
    void set_idle_timeout(std::chrono::milliseconds timeout);
    // A satisfiable Range is answered "206" without Content-Range, with
    // Content-Length `length` and that many bytes from the range's start
    // (fewer if the file ends first). -1 = off.
    void set_partial_without_content_range(int64_t length);
    // true: a Range is ignored and the whole file is sent with "200".
    void set_ignore_ranges(bool ignore);
    // TLS mode: whether a connection that closes sends close_notify first
    // (default true); without it the TCP connection just ends.
    void set_close_notify(bool send);

    // A generated body for an exact path (no file needed).
    void add_route(const std::string &path, HttpRoute route);

    // What happened so far.
    int request_count() const;
    int connection_count() const;
    int stalled_count() const;  // responses that reached the stall point
    // Bytes written to all connections (headers and bodies; with TLS the
    // plain text).
    uint64_t bytes_sent() const { return bytes_sent_; }
    std::vector<HttpRequestRecord> requests() const;
    void clear_requests();

private:
    struct Connection;
    friend class ConnectionStream;

    void accept_loop();
    void serve(Connection &c);
    bool handle_request(Connection &c, const std::string &head, bool &keep_alive);
    bool send_file_body(Connection &c, int fd, uint64_t offset, uint64_t length);
    bool send_all(Connection &c, const char *data, size_t size);
    bool tls_accept(Connection &c);
    long recv_some(Connection &c, char *buf, size_t size);
    bool wait_until(std::chrono::steady_clock::time_point t);
    void record(HttpRequestRecord r);
    void reap_finished();

    std::string root_;
    std::string host_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    struct ssl_ctx_st *tls_ctx_ = nullptr;

    std::atomic<bool> stop_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;
    std::condition_variable cv_;  // stop, stall release, knob changes
    std::list<std::unique_ptr<Connection>> conns_;
    std::vector<HttpRequestRecord> records_;
    std::map<std::string, std::shared_ptr<HttpRoute>> routes_;
    int request_count_ = 0;
    int connection_count_ = 0;
    int stalled_count_ = 0;
    uint64_t release_gen_ = 0;

    std::atomic<uint64_t> throttle_{0};
    std::atomic<int64_t> stall_after_{-1};
    std::atomic<int64_t> stall_hold_ms_{0};
    std::atomic<int64_t> close_after_{-1};
    std::atomic<int64_t> header_delay_ms_{0};
    std::atomic<bool> content_length_{true};
    std::atomic<int64_t> idle_timeout_ms_{30000};
    std::atomic<int64_t> partial_length_{-1};
    std::atomic<bool> ignore_ranges_{false};
    std::atomic<bool> close_notify_{true};
    std::atomic<uint64_t> bytes_sent_{0};
};

}  // namespace morvu::peers
