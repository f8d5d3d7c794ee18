// The protocol record as a native component outside the media framework
// declares it (200 bytes), for tests that register a protocol of their own
// in a placeholder slot.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

struct OutsideProtocol {
    const char *name;
    int (*url_open)(void *h, const char *url, int flags);
    int (*url_open2)(void *h, const char *url, int flags, AVDictionary **options);
    int (*url_accept)(void *s, void **c);
    int (*url_handshake)(void *c);
    int (*url_read)(void *h, unsigned char *buf, int size);
    int (*url_write)(void *h, const unsigned char *buf, int size);
    int64_t (*url_seek)(void *h, int64_t pos, int whence);
    int (*url_close)(void *h);
    void *url_read_pause, *url_read_seek, *url_get_file_handle, *url_get_multi_file_handle,
        *url_get_short_seek, *url_shutdown;
    int priv_data_size;
    const AVClass *priv_data_class;
    int flags;
    void *url_check, *url_open_dir, *url_read_dir, *url_close_dir, *url_delete, *url_move;
    const char *default_whitelist;
};
static_assert(sizeof(OutsideProtocol) == 200, "record size");
static_assert(offsetof(OutsideProtocol, priv_data_size) == 120, "priv_data_size");
static_assert(offsetof(OutsideProtocol, flags) == 136, "flags");
static_assert(offsetof(OutsideProtocol, default_whitelist) == 192, "default_whitelist");

// A network protocol record with the given operations (URL_PROTOCOL_FLAG_NETWORK).
inline OutsideProtocol outside_network_protocol(const char *name,
                                                int (*open2)(void *, const char *, int, AVDictionary **),
                                                int (*read)(void *, unsigned char *, int),
                                                int (*write)(void *, const unsigned char *, int),
                                                int (*close)(void *)) {
    OutsideProtocol p{};
    p.name = name;
    p.url_open2 = open2;
    p.url_read = read;
    p.url_write = write;
    p.url_close = close;
    p.flags = 2;
    return p;
}

// The inner connections of a pass-through protocol, by the URL context the
// framework opened it with.
template <typename Inner>
class InnerConnections {
public:
    void put(void *h, Inner *inner) {
        std::lock_guard<std::mutex> l(mu_);
        map_[h] = inner;
    }
    Inner *get(void *h) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : it->second;
    }
    Inner *take(void *h) {
        std::lock_guard<std::mutex> l(mu_);
        Inner *inner = map_[h];
        map_.erase(h);
        return inner;
    }

private:
    std::mutex mu_;
    std::map<void *, Inner *> map_;
};
