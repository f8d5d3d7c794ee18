// Records FFmpeg's log lines (av_log) while alive.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace morvu::test {

// Collects what FFmpeg logs through av_log as formatted strings that a test can search or copy
// out. FFmpeg's callback is process-wide, so a static pointer names the one capture that receives,
// and a static mutex guards both it and the stored text. Destruction installs FFmpeg's default
// callback, whatever was set before.
class FFmpegLogCapture {
public:
    FFmpegLogCapture() {
        std::lock_guard<std::mutex> lock(global_mutex());
        current() = this;
        av_log_set_callback(&FFmpegLogCapture::callback);
    }
    ~FFmpegLogCapture() {
        std::lock_guard<std::mutex> lock(global_mutex());
        av_log_set_callback(av_log_default_callback);
        current() = nullptr;
    }
    FFmpegLogCapture(const FFmpegLogCapture &) = delete;
    FFmpegLogCapture &operator=(const FFmpegLogCapture &) = delete;

    bool contains(const std::string &text) const {
        std::lock_guard<std::mutex> lock(global_mutex());
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(global_mutex());
        return lines_;
    }

private:
    static std::mutex &global_mutex() { static std::mutex m; return m; }
    static FFmpegLogCapture *&current() { static FFmpegLogCapture *c = nullptr; return c; }
    static void callback(void *, int level, const char *fmt, va_list vl) {
        char buf[4096];
        // Text beyond 4095 characters is cut off.
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> lock(global_mutex());
        // A call still formatting while the capture is destroyed finds null here and drops its
        // text. Lower levels are more severe: AV_LOG_INFO (32) is kept, AV_LOG_VERBOSE (40) is
        // not.
        if (current() && level <= AV_LOG_INFO)
            current()->lines_.push_back(buf);
    }
    std::vector<std::string> lines_;
};

}  // namespace morvu::test
