// MD5 digest through libcrypto, which the stack links already.
#include "srtcore/md5.h"

#include <openssl/evp.h>
#include <string.h>

void CMD5::compute(const char* input, unsigned char result[16])
{
    compute(input, strlen(input), result);
}

void CMD5::compute(const void* data, size_t len, unsigned char result[16])
{
    unsigned int out = 16;
    if (EVP_Digest(data, len, result, &out, EVP_md5(), nullptr) != 1)
        memset(result, 0, 16);
}
