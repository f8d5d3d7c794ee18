// Bounded polling for conditions that other threads make true. The bound
// only keeps a broken build from hanging; it is never what a test measures.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morvu::test {

inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
{
    auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace morvu::test
