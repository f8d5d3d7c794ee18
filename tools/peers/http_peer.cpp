/*
 * Serves files under a root folder, and registered routes, over HTTP or TLS on a loopback address,
 * with faults that can be switched while it runs: pacing, stalls, early closes, late headers and
 * odd range replies. One thread accepts, and each connection runs serve() on its own thread, which
 * cuts request heads out of the input and hands them to handle_request(); a file then goes out
 * through send_file_body(), a route through its own body function. mu_ guards the connections,
 * routes, records and counters, and cv_ wakes waiting transfers. Waits are short or end on stop_,
 * so that stop() can join the threads.
 */
#include "http_peer.hpp"

#include "socket_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvu::peers {

namespace detail {

bool is_loopback_address(const std::string &host)
{
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
// The longest single poll or stall wait before a loop looks at stop_ again, and so the grain in
// which stop() is noticed.
constexpr auto kSlice = std::chrono::milliseconds(50);
// The limit on buffered input that holds no complete head. It is tested before a read, so the
// buffer can pass it by one read of up to 4096 bytes.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char can hold.
    for (auto &ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Decodes in a single pass: "a%20b" becomes "a b" and "%2541" becomes "%41", not "A". An
// incomplete or non-hex escape such as "%4" or "%zz" stays as written, and so does "+".
std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

const char *content_type_for(const std::string &path)
{
    static const std::pair<const char *, const char *> types[] = {
        {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"},
        {".mp4", "video/mp4"}, {".m4a", "audio/mp4"}, {".flv", "video/x-flv"},
        {".aac", "audio/aac"}, {".mp3", "audio/mpeg"}, {".txt", "text/plain"},
    };
    for (const auto &t : types) {
        size_t n = std::strlen(t.first);
        // The suffix is compared in lower case, so "/A.TS" is served as video/mp2t too.
        if (path.size() >= n && lower(path.substr(path.size() - n)) == t.first)
            return t.second;
    }
    return "application/octet-stream";
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 501: return "Not Implemented";
    default: return "Error";
    }
}

// None leads to the whole file with status 200, Ok to a 206, and Unsatisfiable to a 416.
enum class RangeResult { None, Ok, Unsatisfiable };

bool parse_u64(const std::string &s, uint64_t &v)
{
    // Nineteen digits stay below 2^64 (about 1.8e19), so stoull() cannot throw for overflow.
    // Longer numbers are refused even where leading zeros would make them fit.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = std::stoull(s);
    return true;
}

// One byte range "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else
// (several ranges, other units, malformed) is ignored and the whole
// file is sent.
RangeResult parse_range(const std::string &value, uint64_t size, uint64_t &start, uint64_t &length)
{
    std::string v = trim(value);
    if (lower(v.substr(0, 6)) != "bytes=")
        return RangeResult::None;
    v = trim(v.substr(6));
    if (v.find(',') != std::string::npos)
        return RangeResult::None;
    size_t dash = v.find('-');
    if (dash == std::string::npos)
        return RangeResult::None;
    std::string a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
    uint64_t x = 0, y = 0;
    // The suffix form asks for the last bytes: "bytes=-500" of a 2000-byte file gives start 1500
    // and length 500, and "bytes=-5000" is cut down to the whole file.
    if (a.empty()) {
        if (!parse_u64(b, y))
            return RangeResult::None;
        if (y == 0 || size == 0)
            return RangeResult::Unsatisfiable;
        y = std::min(y, size);
        start = size - y;
        length = y;
        return RangeResult::Ok;
    }
    if (!parse_u64(a, x))
        return RangeResult::None;
    if (b.empty()) {
        // An open end is the largest value, which the clamp to size - 1 below turns into the last
        // byte.
        y = UINT64_MAX;
    } else if (!parse_u64(b, y) || y < x) {
        return RangeResult::None;
    }
    // This also catches an empty file, where size - 1 in the next step would wrap around.
    if (x >= size)
        return RangeResult::Unsatisfiable;
    y = std::min(y, size - 1);
    start = x;
    // Both ends are inclusive: "bytes=100-199" gives 199 - 100 + 1 = 100 bytes. start and length
    // are written just for Ok, so the caller's whole-file values survive the other results.
    length = y - x + 1;
    return RangeResult::Ok;
}

// A fresh P-256 key and a self-signed certificate for `host`, valid from
// an hour ago for a day.
bool make_self_signed(const std::string &host, EVP_PKEY **key_out, X509 **cert_out)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting an hour back keeps the certificate valid for a client whose clock runs a little
        // behind.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(host.c_str()),
                                   -1, -1, 0);
        // Issuer equal to subject makes it self-signed. The signature covers the fields set above,
        // so signing has to come last.
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    // On failure both objects are freed and the outputs stay untouched; on success the caller owns
    // both. The free functions accept null, so a partly made pair needs no extra case.
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return false;
    }
    *key_out = key;
    *cert_out = cert;
    return true;
}

// A server context with a fresh self-signed certificate for `host`.
SSL_CTX *make_tls_context(const std::string &host)
{
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx && make_self_signed(host, &key, &cert) && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references to the certificate and key, so these are dropped
    // whether or not the setup worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Partial writes let send_all() advance piece by piece and look at stop_ in between. The
    // second mode lifts the rule that a retried write must pass the same buffer address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

}  // namespace

// Writes the certificate first and the key, unencrypted, only if that worked. When the key fails,
// the certificate file stays on disk although the result is false.
bool write_self_signed_certificate(const std::string &host, const std::string &cert_path,
                                   const std::string &key_path)
{
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    if (!make_self_signed(host, &key, &cert))
        return false;
    bool ok = false;
    if (FILE *f = fopen(cert_path.c_str(), "w")) {
        ok = PEM_write_X509(f, cert) == 1;
        // fclose() flushes buffered data and can fail itself, so its result counts. It stands
        // first in the condition so that the file is closed even when the write failed.
        ok = fclose(f) == 0 && ok;
    }
    if (FILE *f = ok ? fopen(key_path.c_str(), "w") : nullptr) {
        ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        ok = fclose(f) == 0 && ok;
    } else {
        ok = false;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// State of one client. The list in conns_ owns it, and its thread works on it through a plain
// reference, so it must not be destroyed before that thread is joined.
struct HttpPeer::Connection {
    int fd = -1;
    SSL *ssl = nullptr;  // TLS mode
    std::thread thread;
    // Set by the connection's thread as its last act, which tells reap_finished() that a join will
    // not wait long.
    std::atomic<bool> done{false};
    std::string in;  // received bytes not yet parsed
};

// What a route's body function writes through. It holds references and lives on the stack of
// handle_request(), so a route must not keep it after its body returns.
class ConnectionStream : public HttpStream {
public:
    ConnectionStream(HttpPeer &peer, HttpPeer::Connection &c) : peer_(peer), c_(c) {}
    bool write(const void *data, size_t size) override
    {
        return peer_.send_all(c_, static_cast<const char *>(data), size);
    }
    // Returns false when the peer stops before the time is reached, which is a route's cue to
    // return.
    bool sleep_until(std::chrono::steady_clock::time_point t) override { return peer_.wait_until(t); }
    bool stopping() const override { return peer_.stop_.load(); }

private:
    HttpPeer &peer_;
    HttpPeer::Connection &c_;
};

HttpPeer::HttpPeer(std::string root, uint16_t port, std::string host, bool tls)
    : root_(std::move(root)), host_(std::move(host))
{
    if (!detail::is_loopback_address(host_))
        throw std::runtime_error("HttpPeer serves on loopback addresses only, not " + host_);
    if (tls && !(tls_ctx_ = make_tls_context(host_)))
        throw std::runtime_error("HttpPeer: cannot set up the TLS context");
    bool v6 = host_.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) {
        // The message is taken before close(), which may change errno.
        std::string err = std::strerror(errno);
        ::close(listen_fd_);
        // A constructor that throws gets no destructor call, so the context is freed by hand.
        SSL_CTX_free(tls_ctx_);
        throw std::runtime_error("bind/listen on " + host_ + ": " + err);
    }
    len = sizeof ss;
    // Reads back the bound port, which the system chose if the caller passed 0.
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    // Started last, because the thread uses the socket and the TLS context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer()
{
    // Connection threads use the TLS context, so they must have ended before it is freed.
    stop();
    SSL_CTX_free(tls_ctx_);
}

std::string HttpPeer::url(const std::string &path) const
{
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return (tls_ctx_ ? "https://" : "http://") + h + ":" + std::to_string(port_) + path;
}

// Ends the threads in a fixed order: flag and wake-up, acceptor, connections, then the listening
// socket. A later call, such as the destructor's, finds nothing left to join or close.
void HttpPeer::stop()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
        // its condition and going to sleep.
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // With the acceptor gone nobody adds connections, so the swap below takes the complete list.
    if (acceptor_.joinable())
        acceptor_.join();
    std::list<std::unique_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The list is moved out and joined without the lock, because connection threads take mu_
        // to record requests and to wait; joining them under it would deadlock.
        conns.swap(conns_);
    }
    for (auto &c : conns)
        if (c->thread.joinable())
            c->thread.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

// The rate is in bytes per second for each file transfer on its own, and 0 means unpaced. A
// running transfer picks up a change as it prepares its next chunk.
void HttpPeer::set_throttle(uint64_t bps) { throttle_ = bps; cv_.notify_all(); }
// A negative count turns the stall off. A hold of 0 or less lasts until release_stall(), a stop or
// the client leaving. The hold is stored first so that a transfer that sees the new threshold does
// not pair it with the old hold.
void HttpPeer::set_stall_after(int64_t bytes, std::chrono::milliseconds hold)
{
    stall_hold_ms_ = hold.count();
    stall_after_ = bytes;
}
void HttpPeer::release_stall()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A counter rather than a flag: a stalled transfer waits for it to differ from the value
        // it saw on entry, so one call frees those stalled now and leaves later stalls alone.
        release_gen_++;
    }
    cv_.notify_all();
}
// Counts body bytes of one response, not the offset in the file. With 0 the connection ends right
// after the headers, and a negative value turns this off.
void HttpPeer::set_close_after(int64_t bytes) { close_after_ = bytes; }
void HttpPeer::set_header_delay(std::chrono::milliseconds d) { header_delay_ms_ = d.count(); }
void HttpPeer::set_content_length(bool send) { content_length_ = send; }
void HttpPeer::set_idle_timeout(std::chrono::milliseconds t) { idle_timeout_ms_ = t.count(); }
// From 0 up, a satisfiable range is answered with a 206 of at most this many bytes and no
// Content-Range header; a negative value restores normal range replies.
void HttpPeer::set_partial_without_content_range(int64_t length) { partial_length_ = length; }
void HttpPeer::set_ignore_ranges(bool ignore) { ignore_ranges_ = ignore; }
void HttpPeer::set_close_notify(bool send) { close_notify_ = send; }

void HttpPeer::add_route(const std::string &path, HttpRoute route)
{
    std::lock_guard<std::mutex> lk(mu_);
    // A route with the same path is replaced. Requests already running the old one hold a shared
    // pointer to it, so it lives until they finish.
    routes_[path] = std::make_shared<HttpRoute>(std::move(route));
}

int HttpPeer::request_count() const { std::lock_guard<std::mutex> lk(mu_); return request_count_; }
int HttpPeer::connection_count() const { std::lock_guard<std::mutex> lk(mu_); return connection_count_; }
int HttpPeer::stalled_count() const { std::lock_guard<std::mutex> lk(mu_); return stalled_count_; }
std::vector<HttpRequestRecord> HttpPeer::requests() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
}
void HttpPeer::clear_requests()
{
    std::lock_guard<std::mutex> lk(mu_);
    // Drops the records but leaves request_count_ as a running total.
    records_.clear();
}

// Callers record before they send, so a client that has its reply can already find the request
// here.
void HttpPeer::record(HttpRequestRecord r)
{
    std::lock_guard<std::mutex> lk(mu_);
    request_count_++;
    records_.push_back(std::move(r));
}

// True when the time was reached, false when the peer is stopping. mu_ is free during the wait,
// but a caller must not hold it on entry.
bool HttpPeer::wait_until(Clock::time_point t)
{
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, t, [&] { return stop_.load(); });
    return !stop_;
}

// Joins connections that have finished, so that their threads do not pile up until stop(). They
// are moved out under the lock and joined after it, so other threads are not held up. The acceptor
// alone calls this, and stop() joins it before taking the list, so no thread is joined twice.
void HttpPeer::reap_finished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : finished)
        c->thread.join();
}

void HttpPeer::accept_loop()
{
    while (!stop_) {
        reap_finished();
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        // Client sockets are non-blocking, so that a slow client shows up as EAGAIN and the loops
        // can poll in slices and look at stop_.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        // Sends small pieces at once; otherwise the system could hold a paced chunk back while it
        // waits for an acknowledgement.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // The pointer stays valid when the owning unique_ptr is moved between lists, because the
        // object itself does not move.
        Connection *raw = c.get();
        std::lock_guard<std::mutex> lk(mu_);
        connection_count_++;
        conns_.push_back(std::move(c));
        raw->thread = std::thread([this, raw] {
            serve(*raw);
            raw->done = true;
        });
    }
}

// Returns true once the socket has taken all bytes, false on a stop, an error or a lost client. A
// client that merely reads slowly is waited for without a time limit. bytes_sent_ counts headers
// as well as bodies, before encryption.
bool HttpPeer::send_all(Connection &c, const char *data, size_t size)
{
    while (size > 0) {
        if (stop_)
            return false;
        ssize_t n;
        short wait_for = POLLOUT;
        if (c.ssl) {
            n = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n <= 0) {
                int e = SSL_get_error(c.ssl, static_cast<int>(n));
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return false;
                // A TLS write may first have to read from the client, so the poll below waits for
                // the direction the library asked for.
                wait_for = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                n = -1;
                // Makes a TLS retry look like a full socket, so both modes share the waiting code
                // below.
                errno = EAGAIN;
            }
        } else {
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE, which by default ends the process.
            n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        }
        if (n > 0) {
            bytes_sent_ += static_cast<uint64_t>(n);
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{c.fd, wait_for, 0};
            ::poll(&p, 1, static_cast<int>(kSlice.count()));
            if (p.revents & (POLLERR | POLLHUP))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool HttpPeer::tls_accept(Connection &c)
{
    c.ssl = SSL_new(tls_ctx_);
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1)
        return false;
    // Bounds the handshake, so a client that connects and stays silent does not hold its thread
    // forever. On failure serve() frees c.ssl.
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!stop_ && Clock::now() < give_up) {
        int r = SSL_accept(c.ssl);
        if (r == 1)
            return true;
        int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return false;
        pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, static_cast<int>(kSlice.count()));
    }
    return false;
}

// Received bytes as recv() gives them: > 0 data, 0 end, < 0 with errno.
long HttpPeer::recv_some(Connection &c, char *buf, size_t size)
{
    if (!c.ssl)
        return static_cast<long>(::recv(c.fd, buf, size, 0));
    int n = SSL_read(c.ssl, buf, static_cast<int>(size));
    if (n > 0)
        return n;
    // Maps TLS results to what recv() would report, so that serve() needs one set of checks: a
    // retry becomes EAGAIN, the client's close_notify becomes 0, and the rest becomes EIO.
    int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0;
    errno = EIO;
    return -1;
}

void HttpPeer::serve(Connection &c)
{
    // A failed handshake skips the request loop but still goes through the cleanup below.
    bool keep_alive = !tls_ctx_ || tls_accept(c);
    auto idle_since = Clock::now();
    while (keep_alive && !stop_) {
        // The buffer is searched before the socket is read, so requests sent back to back are
        // answered without waiting for new input.
        size_t end = c.in.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = c.in.substr(0, end);
            c.in.erase(0, end + 4);
            if (!handle_request(c, head, keep_alive))
                break;
            // Restarted after the response, so a long transfer does not count as idle. Arriving
            // bytes do not restart it: a head that trickles in must be complete within the idle
            // timeout.
            idle_since = Clock::now();
            continue;
        }
        if (c.in.size() > kMaxHead)
            break;
        if (Clock::now() - idle_since > std::chrono::milliseconds(idle_timeout_ms_.load()))
            break;
        pollfd p{c.fd, POLLIN, 0};
        // Bytes the TLS library has already decrypted are invisible to poll() on the socket.
        // Without the SSL_pending() test they would sit there until the client sent more.
        if (!(c.ssl && SSL_pending(c.ssl) > 0) && ::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        char buf[4096];
        long n = recv_some(c, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            break;
        }
        c.in.append(buf, static_cast<size_t>(n));
    }
    if (c.ssl) {
        // Without close_notify the client sees the connection end with no TLS goodbye, as if it
        // had been cut off.
        if (close_notify_)
            SSL_shutdown(c.ssl);  // sends close_notify; the client's is not awaited
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    // Half-close and drain briefly so that data already sent is not lost
    // to a reset caused by unread input.
    ::shutdown(c.fd, SHUT_WR);
    auto drain_end = Clock::now() + std::chrono::milliseconds(200);
    while (!stop_ && Clock::now() < drain_end) {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    ::close(c.fd);
}

// Answers one request. A false result makes serve() end the connection at once; after true it goes
// on only if keep_alive is still set.
bool HttpPeer::handle_request(Connection &c, const std::string &head, bool &keep_alive)
{
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    HttpRequestRecord rec;
    rec.request_line = line;
    std::string version;
    {
        std::istringstream rl(line);
        std::string target;
        rl >> rec.method >> target >> version;
        size_t q = target.find('?');
        // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
        // Without a "?" q is npos and the whole target is kept.
        rec.path = percent_decode(target.substr(0, q));
    }
    std::map<std::string, std::string> headers;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    rec.range = headers.count("range") ? headers["range"] : "";
    std::string conn_hdr = lower(headers["connection"]);
    // HTTP/1.1 connections persist unless the client says close; other versions close unless it
    // asks for keep-alive.
    keep_alive = version == "HTTP/1.1" ? conn_hdr.find("close") == std::string::npos
                                        : conn_hdr.find("keep-alive") != std::string::npos;
    bool head_only = rec.method == "HEAD";
    bool with_length = content_length_;

    auto delay = std::chrono::milliseconds(header_delay_ms_.load());
    if (delay.count() > 0 && !wait_until(Clock::now() + delay))
        return false;

    // Sends a complete small response. Without a length the end of the connection has to mark the
    // end of the body, so keep_alive is cleared before the Connection header is written. HEAD gets
    // the length of the body but not the body.
    auto reply = [&](int status, const std::string &extra, const std::string &body) {
        rec.status = status;
        record(rec);
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra;
        if (with_length)
            h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        else
            keep_alive = false;
        h += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (!head_only)
            h += body;
        return send_all(c, h.data(), h.size());
    };

    if (rec.method != "GET" && rec.method != "HEAD") {
        keep_alive = false;
        // The "&& false" sends the reply and still returns false, so the connection ends whether
        // or not the send worked.
        return reply(501, "", "") && false;
    }
    if (rec.path.empty() || rec.path[0] != '/') {
        keep_alive = false;
        return reply(400, "", "") && false;
    }

    std::shared_ptr<HttpRoute> route;
    {
        // The lock covers just the lookup. The route then runs unlocked, since its body may wait
        // through the stream, which takes mu_ itself.
        std::lock_guard<std::mutex> lk(mu_);
        auto it = routes_.find(rec.path);
        if (it != routes_.end())
            route = it->second;
    }
    if (route) {
        rec.status = 200;
        record(rec);
        // A route's length is not known in advance, so closing the connection marks its end. Its
        // extra_headers must end each line with CRLF, because the blank line follows directly.
        keep_alive = false;
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: " + route->content_type +
                        "\r\nCache-Control: no-cache\r\nConnection: close\r\n" +
                        route->extra_headers + "\r\n";
        if (!send_all(c, h.data(), h.size()) || head_only)
            return false;
        ConnectionStream stream(*this, c);
        route->body(stream);
        return false;
    }

    // Works on the decoded path, so "%2e%2e" is caught as well. The added slashes make a trailing
    // ".." match: "/a/.." becomes "//a/../", while "/a..b" passes. A NUL would cut the name short
    // in c_str().
    bool bad = rec.path.find('\0') != std::string::npos || ("/" + rec.path + "/").find("/../") != std::string::npos;
    std::string file = root_ + rec.path;
    struct stat st{};
    int fd = bad ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // open() also succeeds on a folder, so anything but a regular file is turned into a 404 here.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        return reply(404, "Content-Type: text/plain\r\n", "not found\n");

    uint64_t size = static_cast<uint64_t>(st.st_size), start = 0, length = size;
    RangeResult rr = rec.range.empty() || ignore_ranges_ ? RangeResult::None
                                                         : parse_range(rec.range, size, start, length);
    if (rr == RangeResult::Unsatisfiable) {
        ::close(fd);
        return reply(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
    }
    int status = rr == RangeResult::Ok ? 206 : 200;
    // Read once, so that the Content-Range decision and the length agree if the setting changes
    // meanwhile.
    int64_t partial = partial_length_;
    bool content_range = status == 206 && partial < 0;
    // With a 5000-byte file, start 4950 and a setting of 100, the length becomes 50, so it never
    // runs past the end of the file.
    if (status == 206 && partial >= 0)
        length = std::min<uint64_t>(static_cast<uint64_t>(partial), size - start);
    rec.status = status;
    record(rec);
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += std::string("Content-Type: ") + content_type_for(rec.path) + "\r\nAccept-Ranges: bytes\r\n";
    // The last position is inclusive: start 100 and length 100 of 1000 bytes give "bytes
    // 100-199/1000".
    if (content_range)
        h += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
             std::to_string(size) + "\r\n";
    if (with_length)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
    else
        keep_alive = false;
    h += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    bool ok = send_all(c, h.data(), h.size());
    if (ok && !head_only)
        ok = send_file_body(c, fd, start, length);
    ::close(fd);
    // False after a body that was cut short: the client still expects the missing bytes, so
    // another response on this connection would be taken for them.
    return ok;
}

// Sends the range chunk by chunk and reads the close, stall and throttle settings anew in each
// round, so a test can change them during a transfer. sent counts from the start of this response.
// A false result ends the connection.
bool HttpPeer::send_file_body(Connection &c, int fd, uint64_t offset, uint64_t length)
{
    uint64_t sent = 0;
    // A response stalls at most once, even if the threshold is changed later.
    bool stalled = false;
    uint64_t rate = 0, rate_base = 0;
    auto rate_t0 = Clock::now();
    std::vector<char> buf(kChunk);
    while (sent < length) {
        if (stop_)
            return false;
        int64_t close_at = close_after_;
        if (close_at >= 0 && sent >= static_cast<uint64_t>(close_at))
            return false;
        int64_t stall_at = stall_after_;
        if (!stalled && stall_at >= 0 && sent >= static_cast<uint64_t>(stall_at)) {
            stalled = true;
            uint64_t gen;
            {
                std::lock_guard<std::mutex> lk(mu_);
                stalled_count_++;
                // Read under the same lock that raises stalled_count_, so a test that sees the
                // count rise and then calls release_stall() is sure to change the value compared
                // here.
                gen = release_gen_;
            }
            int64_t hold = stall_hold_ms_;
            auto until = Clock::now() + std::chrono::milliseconds(hold);
            for (;;) {
                {
                    std::unique_lock<std::mutex> lk(mu_);
                    // Waits in slices because cv_ does not report a client that leaves; the poll
                    // below looks for that between slices.
                    cv_.wait_for(lk, kSlice, [&] { return stop_ || release_gen_ != gen; });
                    if (stop_)
                        return false;
                    if (release_gen_ != gen)
                        break;
                }
                if (hold > 0 && Clock::now() >= until)
                    break;
                pollfd p{c.fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    return false;  // the client went away while stalled
            }
            rate = 0;  // restart pacing after the pause
        }

        size_t chunk = static_cast<size_t>(std::min<uint64_t>(kChunk, length - sent));
        // Chunks are cut to end exactly on a threshold: with a close at 20000 bytes the unpaced
        // chunks are 16384 and 3616, and the next round closes.
        if (close_at >= 0 && static_cast<uint64_t>(close_at) > sent)
            chunk = static_cast<size_t>(std::min<uint64_t>(chunk, static_cast<uint64_t>(close_at) - sent));
        if (!stalled && stall_at >= 0 && static_cast<uint64_t>(stall_at) > sent)
            chunk = static_cast<size_t>(std::min<uint64_t>(chunk, static_cast<uint64_t>(stall_at) - sent));

        uint64_t bps = throttle_;
        // A new rate starts a new reckoning from the current byte and time. Without that, time
        // spent before the change, or in a stall, would count as credit and be followed by a
        // burst.
        if (bps != rate) {
            rate = bps;
            rate_base = sent;
            rate_t0 = Clock::now();
        }
        if (rate > 0) {
            // A chunk is at most a twentieth of a second of data: 100000 bytes per second gives
            // 5000-byte chunks, due 50 ms apart. The minimum of 1 keeps rates below 20 moving.
            chunk = static_cast<size_t>(std::min<uint64_t>(chunk, std::max<uint64_t>(1, rate / 20)));
            // A chunk leaves only once the pace allows all of its bytes.
            double secs = static_cast<double>(sent - rate_base + chunk) / static_cast<double>(rate);
            // Due times count from the start of the reckoning, not from the previous chunk, so
            // small delays do not add up.
            auto due = rate_t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
            if (!wait_until(due))
                return false;
            if (throttle_ != rate)
                continue;  // changed while waiting: pace again at the new rate
        }

        // Reads at an explicit position, so the descriptor's own offset plays no part. A short
        // read is carried by n, and 0 means the file has become shorter than it was when the
        // headers were built.
        ssize_t n = ::pread(fd, buf.data(), chunk, static_cast<off_t>(offset + sent));
        if (n <= 0)
            return false;
        if (!send_all(c, buf.data(), static_cast<size_t>(n)))
            return false;
        sent += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace morvu::peers
