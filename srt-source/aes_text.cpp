// AES-128-ECB text encryption with PKCS#7 padding and Base64 wrapping,
// on top of libcrypto's EVP interface.

#include "srt-source/aes_text.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Turns text into encrypted Base64 and back, with single-block and chained-buffer variants beside
// that. Each cipher operation goes through ecb_run, which reports failure as false; the functions
// above it turn that into null, -1 or a zeroed output. Encrypting a text means padding, ecb_run,
// then base64_encode; decrypting runs base64_decode and ecb_run, then cuts the result with
// findPaddingIndex. The CBC routines alone keep state between calls, a key and a chaining value
// per thread, so a buffer continued with null arguments must stay on one thread and in order.
constexpr size_t kBlock = 16;
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Runs AES-128-ECB without padding over len bytes (a multiple of 16) from
// in to out (which may be the same buffer).
bool ecb_run(bool encrypt, const uint8_t *key, const uint8_t *in, size_t len, uint8_t *out) {
    // EVP_CipherUpdate takes its length as an int, hence the upper limit; without it the cast
    // below could turn a large size negative.
    if (!key || !in || !out || len % kBlock != 0 || len > static_cast<size_t>(INT_MAX))
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // Padding is switched off because callers pass whole blocks; left on, encryption would append
    // a block and write past len bytes of out.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    int written = 0, tail = 0;
    if (ok)
        ok = EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(len)) == 1;
    // With padding off the final call adds no bytes, so the two counts must come to exactly len.
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, out + written, &tail) == 1 &&
             static_cast<size_t>(written) + static_cast<size_t>(tail) == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The key text must hold at least 16 bytes; only the first 16 are used.
const uint8_t *key_bytes(const char *key) {
    // strnlen looks at no more than 16 bytes, and a shorter key is refused before the cipher could
    // read past its terminator.
    if (!key || strnlen(key, kBlock) < kBlock)
        return nullptr;
    return reinterpret_cast<const uint8_t *>(key);
}

// Key and chaining value the CBC routines continue with when the caller
// passes none; one set per thread.
struct CbcState {
    uint8_t key[kBlock] = {};
    uint8_t iv[kBlock] = {};
    // Tells a supplied key from the zero-filled initial array, so a thread cannot run the cipher
    // before it was given a key.
    bool has_key = false;
};
thread_local CbcState t_cbc;

// Takes the caller's key and IV into this thread's state (null keeps what
// the state holds). False when the thread has no key at all.
bool cbc_begin(const uint8_t *key, const uint8_t *iv) {
    if (key) {
        memcpy(t_cbc.key, key, kBlock);
        t_cbc.has_key = true;
    }
    // The IV is stored even if the thread has no key yet, so a later call that brings just a key
    // starts from it.
    if (iv)
        memcpy(t_cbc.iv, iv, kBlock);
    return t_cbc.has_key;
}

// Runs the CBC routines: whole blocks chained through t_cbc.iv, a final
// partial block zero-padded and run by itself.
void cbc_run(bool encrypt, uint8_t *output, uint8_t *input, uint32_t length, const uint8_t *key,
             const uint8_t *iv) {
    if (!output || (!input && length))
        return;
    // For length 20, whole is 16, tail is 4 and total is 32: output is written, or zeroed on
    // failure, for 32 bytes.
    const size_t whole = length / kBlock * kBlock, tail = length % kBlock;
    const size_t total = whole + (tail ? kBlock : 0);
    if (!cbc_begin(key, iv)) {
        memset(output, 0, total);
        return;
    }
    bool ok = true;
    for (size_t off = 0; ok && off < whole; off += kBlock) {
        uint8_t *in = input + off, *out = output + off;
        if (encrypt) {
            for (size_t i = 0; i < kBlock; i++)
                in[i] ^= t_cbc.iv[i];
            ok = ecb_run(true, t_cbc.key, in, kBlock, out);
            // The cipher block just written feeds the next block, and also the next call on this
            // thread that passes a null iv.
            memcpy(t_cbc.iv, out, kBlock);
        } else {
            uint8_t next[kBlock];
            memcpy(next, in, kBlock);  // in and out may be the same buffer
            ok = ecb_run(false, t_cbc.key, in, kBlock, out);
            for (size_t i = 0; i < kBlock; i++)
                out[i] ^= t_cbc.iv[i];
            memcpy(t_cbc.iv, next, kBlock);
        }
    }
    // The local block keeps the read within the tail bytes of input. The chaining value stays
    // where the last whole block left it.
    if (ok && tail) {
        uint8_t block[kBlock] = {};
        memcpy(block, input + whole, tail);
        ok = ecb_run(encrypt, t_cbc.key, block, kBlock, output + whole);
        OPENSSL_cleanse(block, sizeof(block));
    }
    // One failed block voids the whole output, because the function returns nothing and zeros are
    // the sign a caller can see.
    if (!ok)
        memset(output, 0, total);
}

// Inverse of kAlphabet: 'b' gives 27 and '0' gives 52. The -1 is what base64_decode rejects input
// by.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

extern "C" {

size_t findPaddingIndex(const char *text) {
    if (!text)
        return 0;
    size_t i = 0;
    for (; text[i]; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 1 && c <= 16)
            return i;
    }
    return i;
}

char *base64_encode(const unsigned char *data, size_t size) {
    if (!data && size)
        return nullptr;
    // Keeps the size computation below from wrapping: up to this limit both size + 2 and out_len +
    // 1 fit in size_t.
    if (size > (SIZE_MAX - 1) / 4 * 3 - 2)
        return nullptr;
    size_t out_len = (size + 2) / 3 * 4;
    char *out = static_cast<char *>(calloc(out_len + 1, 1));
    if (!out)
        return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < size; i += 3) {
        size_t n = size - i < 3 ? size - i : 3;
        // The bytes fill the group from the top. A single byte 0x4D gives 0x4D0000, whose first
        // two sextets are 19 and 16, so the output is "TQ==".
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (n > 1) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (n > 2) group |= data[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out[o++] = n > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

unsigned char *base64_decode(const char *text, size_t length, size_t *out_size) {
    if (out_size)
        *out_size = 0;
    if ((!text && length) || length % 4 != 0)
        return nullptr;
    size_t pad = 0;
    while (pad < 2 && pad < length && text[length - 1 - pad] == '=')
        pad++;
    size_t chars = length - pad;  // characters that carry bits
    // Checking everything before allocating means base64_value cannot return -1 in the decoding
    // loop, where its result is cast to unsigned.
    for (size_t i = 0; i < chars; i++)
        if (base64_value(static_cast<unsigned char>(text[i])) < 0)
            return nullptr;  // also refuses a third '=' or '=' inside the text
    // Four characters stand for three bytes, less one for each '=': "TQ==" gives 3 - 2 = 1.
    size_t size = length / 4 * 3 - pad;
    unsigned char *out = static_cast<unsigned char *>(calloc(size + 1, 1));
    if (!out)
        return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < chars; i += 4) {
        size_t k = chars - i < 4 ? chars - i : 4;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; j++)
            group = (group << 6) | (j < k ? static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i + j]))) : 0u);
        // k characters carry k * 6 bits: 4 -> 3 bytes, 3 -> 2, 2 -> 1 (the
        // leftover low bits of a padded group are dropped).
        size_t bytes = k - 1;
        for (size_t j = 0; j < bytes; j++)
            out[o++] = static_cast<unsigned char>(group >> (16 - 8 * j));
    }
    if (out_size)
        *out_size = size;
    return out;
}

// Input and key must each have 16 readable bytes; a null one makes ecb_run fail, which ends in a
// zeroed output and -1.
int AES128_ECB_encrypt(const uint8_t *input, const uint8_t *key, uint8_t *output) {
    if (!output)
        return -1;
    if (!ecb_run(true, key, input, kBlock, output)) {
        memset(output, 0, kBlock);
        return -1;
    }
    return 0;
}

int AES128_ECB_decrypt(const uint8_t *input, const uint8_t *key, uint8_t *output) {
    if (!output)
        return -1;
    if (!ecb_run(false, key, input, kBlock, output)) {
        memset(output, 0, kBlock);
        return -1;
    }
    return 0;
}

void AES128_CBC_encrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length, const uint8_t *key,
                               const uint8_t *iv) {
    cbc_run(true, output, input, length, key, iv);
}

void AES128_CBC_decrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length, const uint8_t *key,
                               const uint8_t *iv) {
    cbc_run(false, output, input, length, key, iv);
}

char *AES_128_ECB_PKCS5Padding_Encrypt(const char *text, const char *key) {
    const uint8_t *k = key_bytes(key);
    if (!text || !k)
        return nullptr;
    size_t n = strlen(text);
    if (n > SIZE_MAX - 2 * kBlock)
        return nullptr;
    // Five characters give 16 bytes with eleven pad bytes of value 11; sixteen characters give 32
    // with sixteen of value 16.
    size_t padded = (n / kBlock + 1) * kBlock;
    uint8_t *buf = static_cast<uint8_t *>(malloc(padded));
    if (!buf)
        return nullptr;
    memcpy(buf, text, n);
    memset(buf + n, static_cast<int>(padded - n), padded - n);
    char *result = nullptr;
    if (ecb_run(true, k, buf, padded, buf))
        result = base64_encode(buf, padded);
    // After a failed cipher run buf may still hold the plain text, so it is wiped on both paths
    // before being freed.
    OPENSSL_cleanse(buf, padded);
    free(buf);
    return result;
}

char *AES_128_ECB_PKCS5Padding_Decrypt(const char *base64_text, const char *key) {
    const uint8_t *k = key_bytes(key);
    if (!base64_text || !k)
        return nullptr;
    size_t size = 0;
    unsigned char *cipher = base64_decode(base64_text, strlen(base64_text), &size);
    if (!cipher)
        return nullptr;
    // An empty text decodes without error to size 0, so that case has to be refused here.
    if (size == 0 || size % kBlock != 0) {
        free(cipher);
        return nullptr;
    }
    // The extra zero byte stops findPaddingIndex inside the buffer when no byte from 1 to 16 turns
    // up.
    char *plain = static_cast<char *>(calloc(size + 1, 1));
    bool ok = plain && ecb_run(false, k, cipher, size, reinterpret_cast<uint8_t *>(plain));
    free(cipher);
    if (!ok) {
        if (plain) {
            OPENSSL_cleanse(plain, size);
            free(plain);
        }
        return nullptr;
    }
    size_t cut = findPaddingIndex(plain);
    // Zeroing from cut onward removes the padding and terminates the string there: five characters
    // plus eleven pad bytes leave cut at 5 and bytes 5 to 15 zero.
    OPENSSL_cleanse(plain + cut, size - cut);
    return plain;
}

}  // extern "C"
