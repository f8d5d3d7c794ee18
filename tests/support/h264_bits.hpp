// H.264 syntax written bit by bit (u(n), ue(v)), for parameter sets and
// other NAL payloads built in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace morvu::test {

class H264Bits {
public:
    void u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; i--)
            bit((v >> i) & 1);
    }
    void ue(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            len++;
        u(len, 0);
        u(len + 1, x);
    }
    // The bits with the stop bit and byte alignment, emulation prevention
    // bytes inserted.
    std::vector<uint8_t> rbsp() {
        bit(1);
        while (n_ % 8)
            bit(0);
        std::vector<uint8_t> out;
        int zeros = 0;
        for (uint8_t b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b ? 0 : zeros + 1;
        }
        return out;
    }

private:
    void bit(int b) {
        if (n_ % 8 == 0)
            bytes_.push_back(0);
        if (b)
            bytes_.back() |= 0x80 >> (n_ % 8);
        n_++;
    }
    std::vector<uint8_t> bytes_;
    int n_ = 0;
};

}  // namespace morvu::test
