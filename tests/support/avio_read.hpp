// Reading an FFmpeg I/O context to its end, for tests of the project's
// FFmpeg build (include only where morvu::ffmpeg is linked).
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <string>
#include <vector>

namespace morvu::test {

// Appends everything `pb` gives to `out`; returns the code that ended the
// reading (AVERROR_EOF at a clean end).
inline int avio_read_to_end(AVIOContext *pb, std::string &out) {
    std::vector<unsigned char> buf(8192);
    for (;;) {
        int n = avio_read(pb, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0)
            return n == 0 ? AVERROR_EOF : n;
        out.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    }
}

}  // namespace morvu::test
