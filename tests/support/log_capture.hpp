// Records the lines written through the Android log stand-in while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "morvu_log_capture.h"

namespace morvu::test {

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

class LogCapture {
public:
    LogCapture() { morvu_log_set_sink(&LogCapture::sink, this); }
    ~LogCapture() { morvu_log_set_sink(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // True when some line of the tag (any tag when empty) contains the text.
    bool contains(const std::string &text, const std::string &tag = "") const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &l : lines_)
            if ((tag.empty() || l.tag == tag) && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void sink(void *opaque, int prio, const char *tag, const char *text) {
        auto *self = static_cast<LogCapture *>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({prio, tag, text});
    }
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace morvu::test
