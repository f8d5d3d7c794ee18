// MD5 digest (RFC 1321), computed by libcrypto.
#ifndef MORVU_SRTCORE_MD5_H
#define MORVU_SRTCORE_MD5_H

#include <stddef.h>

class CMD5
{
public:
    // Digest of the NUL-terminated `input` (without the terminator).
    static void compute(const char* input, unsigned char result[16]);
    // Digest of `len` bytes.
    static void compute(const void* data, size_t len, unsigned char result[16]);
};

#endif
