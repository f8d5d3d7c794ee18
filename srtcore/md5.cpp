// MD5 message digest, after RFC 1321.
#include "srtcore/md5.h"

#include <stdint.h>
#include <string.h>

namespace
{

struct Md5State
{
    uint32_t a, b, c, d;
    uint64_t total;           // bytes processed
    unsigned char buf[64];    // pending partial block
    size_t used;
};

inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

void block(Md5State& s, const unsigned char* p)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16
             | uint32_t(p[4 * i + 3]) << 24;

    uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
    for (int i = 0; i < 64; ++i)
    {
        uint32_t f;
        int g;
        if (i < 16)
        {
            f = (b & c) | (~b & d);
            g = i;
        }
        else if (i < 32)
        {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        }
        else if (i < 48)
        {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        }
        else
        {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + kT[i] + x[g], kShift[i]);
        a = t;
    }
    s.a += a;
    s.b += b;
    s.c += c;
    s.d += d;
}

void update(Md5State& s, const unsigned char* p, size_t n)
{
    s.total += n;
    while (n > 0)
    {
        const size_t take = (64 - s.used) < n ? (64 - s.used) : n;
        memcpy(s.buf + s.used, p, take);
        s.used += take;
        p += take;
        n -= take;
        if (s.used == 64)
        {
            block(s, s.buf);
            s.used = 0;
        }
    }
}

} // namespace

void CMD5::compute(const void* data, size_t len, unsigned char result[16])
{
    Md5State s;
    s.a = 0x67452301;
    s.b = 0xefcdab89;
    s.c = 0x98badcfe;
    s.d = 0x10325476;
    s.total = 0;
    s.used = 0;

    update(s, static_cast<const unsigned char*>(data), len);

    const uint64_t bits = s.total * 8;
    static const unsigned char pad[64] = {0x80};
    const size_t padlen = s.used < 56 ? 56 - s.used : 120 - s.used;
    update(s, pad, padlen);
    unsigned char lenbytes[8];
    for (int i = 0; i < 8; ++i)
        lenbytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(s, lenbytes, 8);

    const uint32_t words[4] = {s.a, s.b, s.c, s.d};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            result[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

void CMD5::compute(const char* input, unsigned char result[16])
{
    compute(input, input ? strlen(input) : 0, result);
}
