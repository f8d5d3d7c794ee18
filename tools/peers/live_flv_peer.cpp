/*
 * Turns an FLV file into an endless live stream served over HTTP. The constructor parses the file
 * once into configuration tags and looping media tags, then registers a route whose body is the
 * streaming method. Each run of that method sends the configuration first, then repeats the media
 * against its own start time, shifting timestamps by the loop duration on every pass. The parsed
 * file is only read after construction, so concurrent clients share it without a lock.
 */
#include "live_flv_peer.hpp"

#include "socket_util.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace morvu::peers {

namespace {

constexpr uint8_t kAudio = 8, kVideo = 9, kScript = 18;

// Bytes are widened before shifting so the top one cannot land in a sign bit; 01 02 03 gives
// 0x010203.
uint32_t be24(const unsigned char *p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t be32(const unsigned char *p) { return (uint32_t(p[0]) << 24) | be24(p + 1); }

// Codec configuration: AVC/HEVC sequence headers and AAC specific config.
bool is_config(const FlvTag &t)
{
    // Script tags count as configuration, so they go out once per client and never enter the loop.
    if (t.type == kScript)
        return true;
    if (t.data.size() < 2)
        return false;
    auto b0 = static_cast<unsigned char>(t.data[0]);
    auto b1 = static_cast<unsigned char>(t.data[1]);
    if (t.type == kVideo && ((b0 & 0x0f) == 7 || (b0 & 0x0f) == 12))
        return b1 == 0;
    if (t.type == kAudio && (b0 >> 4) == 10)
        return b1 == 0;
    return false;
}

// AVC end of sequence: would end the stream at every loop.
bool is_end_of_sequence(const FlvTag &t)
{
    return t.type == kVideo && t.data.size() >= 2 && ((static_cast<unsigned char>(t.data[0]) & 0x0f) == 7) &&
           static_cast<unsigned char>(t.data[1]) == 2;
}

}  // namespace

FlvFile parse_flv(const std::string &bytes)
{
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0)
        throw std::runtime_error("not an FLV file");
    uint32_t header_size = be32(p + 5);
    if (header_size < 9 || header_size + 4 > bytes.size())
        throw std::runtime_error("bad FLV header");
    FlvFile f;
    f.header = bytes.substr(0, header_size);
    // The header kept above excludes these four bytes, so stream() has to add them back.
    size_t pos = header_size + 4;  // skip PreviousTagSize0
    // Per tag type: last timestamp and smallest step, to end a loop one
    // frame after the last tag of the stream that ends last.
    std::map<uint8_t, std::pair<uint32_t, uint32_t>> last_step;
    while (pos + 11 <= bytes.size()) {
        FlvTag t;
        t.type = p[pos] & 0x1f;
        uint32_t size = be24(p + pos + 1);
        // The low 24 bits come first and the top 8 bits follow in a separate byte: 00 00 28 01
        // reads as 0x01000028.
        t.timestamp = be24(p + pos + 4) | (uint32_t(p[pos + 7]) << 24);
        if (pos + 11 + size > bytes.size())
            break;  // truncated last tag
        t.data = bytes.substr(pos + 11, size);
        pos += 11 + size + 4;
        if (t.type != kAudio && t.type != kVideo && t.type != kScript)
            continue;
        if (is_config(t)) {
            t.timestamp = 0;
            f.config.push_back(std::move(t));
            continue;
        }
        if (is_end_of_sequence(t))
            continue;
        auto it = last_step.find(t.type);
        if (it == last_step.end()) {
            last_step[t.type] = {t.timestamp, 0};
        } else {
            // Steps are measured from the highest timestamp so far, so a repeated or backward
            // timestamp gives 0 and is ignored.
            uint32_t step = t.timestamp > it->second.first ? t.timestamp - it->second.first : 0;
            if (step > 0 && (it->second.second == 0 || step < it->second.second))
                it->second.second = step;
            it->second.first = std::max(it->second.first, t.timestamp);
        }
        f.media.push_back(std::move(t));
    }
    if (f.media.empty())
        throw std::runtime_error("FLV file has no media tags");
    // With video ending at 80 in steps of 40 and audio ending at 115 in steps of 23, the
    // candidates are 120 and 138, so the loop lasts 138 ms. A type with no positive step uses 40,
    // which also keeps the duration above zero for a single tag at 0.
    for (const auto &ls : last_step)
        f.loop_duration_ms = std::max(f.loop_duration_ms, ls.second.first + (ls.second.second ? ls.second.second : 40));
    return f;
}

std::string flv_tag_bytes(uint8_t type, uint32_t ts, const std::string &data)
{
    std::string out;
    uint32_t size = static_cast<uint32_t>(data.size());
    out.reserve(11 + data.size() + 4);
    out += static_cast<char>(type);
    out += static_cast<char>(size >> 16);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size);
    out += static_cast<char>(ts >> 16);
    out += static_cast<char>(ts >> 8);
    out += static_cast<char>(ts);
    out += static_cast<char>(ts >> 24);
    out.append(3, '\0');
    out += data;
    // The trailing size covers the 11-byte tag header plus the body, not itself: a 5-byte body
    // gives 16.
    uint32_t prev = 11 + size;
    out += static_cast<char>(prev >> 24);
    out += static_cast<char>(prev >> 16);
    out += static_cast<char>(prev >> 8);
    out += static_cast<char>(prev);
    return out;
}

LiveFlvPeer::LiveFlvPeer(const std::string &flv_file, LiveFlvOptions options, uint16_t port)
    : options_(std::move(options)), file_(std::make_shared<FlvFile>(parse_flv(detail::read_file(flv_file))))
{
    size_t slash = flv_file.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : flv_file.substr(0, slash);
    http_ = std::make_unique<HttpPeer>(dir, port);
    // The route captures this, so the object must stay in place while the server runs.
    http_->add_route(options_.path, HttpRoute{"video/x-flv", [this](HttpStream &out) { stream(out); }});
}

// Stopping joins the server threads, so no stream() call still reads the members when they are
// destroyed.
LiveFlvPeer::~LiveFlvPeer() { http_->stop(); }

void LiveFlvPeer::stream(HttpStream &out) const
{
    using namespace std::chrono;
    const FlvFile &f = *file_;
    std::string start = f.header;
    start.append(4, '\0');
    for (const auto &t : f.config)
        start += flv_tag_bytes(t.type, 0, t.data);
    if (!out.write(start.data(), start.size()))
        return;

    const auto t0 = steady_clock::now();
    const int64_t lead = options_.initial_lead.count();
    const int64_t burst = options_.burst.count();
    const int64_t limit = options_.limit.count();
    std::string pending;
    for (uint64_t loop = 0;; loop++) {
        for (const auto &t : f.media) {
            // Computed in 64 bits: 40 in pass 2 of a 138 ms loop becomes 316. Only the value
            // written to the tag is cut to 32 bits.
            int64_t ts = static_cast<int64_t>(loop) * f.loop_duration_ms + t.timestamp;
            // The limit is exclusive, and tags already gathered are flushed before the stream
            // ends.
            if (limit > 0 && ts >= limit) {
                out.write(pending.data(), pending.size());
                return;
            }
            // Media time at which this tag may leave.
            int64_t due = ts - lead;
            // Rounds down to the start of the burst period: with a burst of 500 and no lead, a tag
            // at 740 leaves at 500.
            if (burst > 0)
                due = (due / burst) * burst;
            auto when = t0 + milliseconds(std::max<int64_t>(due, 0));
            // Tags already due pile up in pending and go out in one write just before the next
            // wait, so a burst or the initial lead leaves together.
            if (when > steady_clock::now()) {
                if (!pending.empty() && !out.write(pending.data(), pending.size()))
                    return;
                pending.clear();
                if (!out.sleep_until(when))
                    return;
            }
            pending += flv_tag_bytes(t.type, static_cast<uint32_t>(ts), t.data);
        }
    }
}

}  // namespace morvu::peers
