// Endless live HTTP-FLV source for tests: loops the tags of an FLV file
// with timestamps that keep increasing, paced in real time, optionally in
// bursts. Each client gets its own stream, starting at timestamp 0 with the
// file's metadata and codec configuration tags.
#pragma once

#include "http_peer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvu::peers {

struct LiveFlvOptions {
    std::string path = "/live.flv";
    // 0: each tag leaves at its timestamp. N > 0: tags are delivered N ms
    // at a time, each burst at the start of its period, then a pause.
    std::chrono::milliseconds burst{0};
    // Media sent at once when a client connects, ahead of real time (as a
    // server's cache of recent data would).
    std::chrono::milliseconds initial_lead{0};
    // Each client's stream ends after this much media; 0 = never.
    std::chrono::milliseconds limit{0};
};

// The parsed file: header, configuration tags and the media tags that loop.
struct FlvTag {
    uint8_t type = 0;
    uint32_t timestamp = 0;  // milliseconds
    std::string data;        // tag body
};

struct FlvFile {
    std::string header;               // FLV header, 9 bytes or more
    std::vector<FlvTag> config;       // script data and codec sequence headers
    std::vector<FlvTag> media;        // looped tags
    uint32_t loop_duration_ms = 0;    // timestamp added at each loop
};

// Throws std::runtime_error for a file that is not FLV.
FlvFile parse_flv(const std::string &bytes);
// Serialises one tag with its trailing previous-tag-size.
std::string flv_tag_bytes(uint8_t type, uint32_t timestamp, const std::string &data);

class LiveFlvPeer {
public:
    // Serves `flv_file` on its own HttpPeer (files below the file's folder
    // are served too). Throws std::runtime_error on a bad file or socket.
    explicit LiveFlvPeer(const std::string &flv_file, LiveFlvOptions options = {}, uint16_t port = 0);
    ~LiveFlvPeer();

    uint16_t port() const { return http_->port(); }
    std::string url() const { return http_->url(options_.path); }
    HttpPeer &http() { return *http_; }
    const FlvFile &file() const { return *file_; }
    void stop() { http_->stop(); }

private:
    void stream(HttpStream &out) const;

    LiveFlvOptions options_;
    std::shared_ptr<const FlvFile> file_;
    std::unique_ptr<HttpPeer> http_;
};

}  // namespace morvu::peers
