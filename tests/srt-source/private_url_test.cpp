// Private "zandel://" addresses: the AES-128-ECB/Base64 text routines and
// the address decoder.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_log_capture.hpp"
#include "srt-source/aes_text.h"
#include "srt-source/zandel_url.h"

namespace {

// Test key (not the scheme key): "morvutestkey2468",
// hex 6d6f727675746573746b657932343638.
constexpr char kTestKey[] = "morvutestkey2468";

// Holds the malloc'd text that the encoders and decoders return and frees it at the end of the
// scope, also when an assertion leaves the test early. Copying is deleted because two owners would
// free the same pointer. A null pointer may be held, since free accepts it.
struct Owned {
    char *p;
    explicit Owned(char *q) : p(q) {}
    ~Owned() { free(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    bool null() const { return p == nullptr; }
    // Null becomes the visible text "<null>", so a refused call differs from an empty result in a
    // comparison and std::string is not built from a null pointer.
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

// A null result is reported with EXPECT, because ASSERT can only be used in functions returning
// void; the test then goes on with the text "<null>".
std::string encrypt(const std::string &text, const char *key) {
    Owned r(AES_128_ECB_PKCS5Padding_Encrypt(text.c_str(), key));
    EXPECT_FALSE(r.null());
    return r.str();
}

// Builds an address whose body is encrypted under the scheme key. Callers append "&uid=..."
// themselves, as that part stays outside the encryption.
std::string zandel(const std::string &plain) {
    return "zandel://" + encrypt(plain, zandel_scheme_key());
}

// The first vector is taken by value, so the caller's bytes stay as they were while the copy
// grows.
std::vector<uint8_t> cat_bytes(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two lower-case digits per byte, high half first: 0x4b gives d[4] and d[11], "4b". This is the
// form the expected strings have.
std::string hex(const uint8_t *b, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Decodes into a buffer of out_size bytes followed by a guard area, checks
// that the guard is untouched and returns the result code and text.
struct Decoded {
    // 0 on success, otherwise a negative errno value such as -ENOSPC.
    int rc;
    std::string text;
};
Decoded decode(const std::string &in, size_t out_size) {
    const size_t guard = 64;
    // The capacity is filled with 'X' as well as the guard, so a decoder that writes no terminator
    // leaves no accidental zero byte behind.
    std::vector<char> buf(out_size + guard, 'X');
    int rc = decode_zandel_url(in.c_str(), buf.data(), out_size);
    for (size_t i = out_size; i < buf.size(); i++) {
        EXPECT_EQ(buf[i], 'X') << "written past the capacity at " << i;
    }
    // The search stops at the capacity, so a missing terminator gives len == out_size and fails
    // the check below without reading into the guard.
    const size_t len = strnlen(buf.data(), out_size);
    if (out_size > 0) {
        EXPECT_LT(len, out_size) << "result not terminated";
    }
    return {rc, std::string(buf.data(), len)};
}

// FIPS-197 appendix C.1 (AES-128).
TEST(AesBlock, Fips197Vector) {
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    uint8_t cipher[16], back[16];
    // Each call must return 0 before its output is looked at. The decryption takes the cipher
    // block just made, so `back` matches `plain` only if the two directions undo each other.
    ASSERT_EQ(AES128_ECB_encrypt(plain, key, cipher), 0);
    EXPECT_EQ(hex(cipher, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    ASSERT_EQ(AES128_ECB_decrypt(cipher, key, back), 0);
    EXPECT_EQ(hex(back, 16), hex(plain, 16));
}

// Vectors made with the openssl command line:
//   printf '%s' TEXT | openssl enc -aes-128-ecb -K 6d6f727675746573746b657932343638 | base64 -w0
// (openssl's enc pads with PKCS#7, so the padding is checked as well).
TEST(AesText, EncryptAndDecryptMatchOpensslVectors) {
    // The 48-byte URL's Base64 ends with the whole text of the empty case. Its pad block starts at
    // byte 48, a multiple of 3, so a new Base64 group begins there. After 16 bytes the same block
    // falls across groups and its characters look different.
    struct Case {
        const char *text;
        const char *base64;
    } cases[] = {
        // Empty text: one whole block of sixteen 16s, 24 Base64 characters.
        {"", "DbxNrKcZgNA/+nMesBfMjw=="},
        {"a", "l45mN/V4JIGbYLQQMM+RMg=="},
        // 15 bytes: one pad byte of value 1 completes the single block.
        {"0123456789abcde", "nufnhSVsNowsL4H/oM1R4w=="},
        // 16 bytes: a second block of pure padding (32 bytes, 44 characters);
        // in ECB that block encrypts like the empty text.
        {"0123456789abcdef", "OLYQ4fv+W3C3Ikx8spM2cw28TaynGYDQP/pzHrAXzI8="},
        {"srt://127.0.0.1:9000?streamid=live/a&latency=200",
         "ZCX/FID2FamRR852n0/+ftHBUIg4DLub044eK5uvAiROXsI1+5Inp/9C5sF4GwbUDbxNrKcZgNA/+nMesBfMjw=="},
    };
    // Decryption starts from the expected Base64, not from the text just encrypted, so an error in
    // one direction cannot hide or cause one in the other.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encrypt(c.text, kTestKey), c.base64);
        Owned plain(AES_128_ECB_PKCS5Padding_Decrypt(c.base64, kTestKey));
        EXPECT_EQ(plain.str(), c.text);
    }
}

// CBC buffers against the openssl command line (key as above):
//   printf '%s' TEXT | openssl enc -aes-128-cbc -K 6d6f...3638 -iv IV -nopad | xxd -p
// and, for a final partial block (zero-padded, run by itself):
//   printf 'abcde\0...' | openssl enc [-d] -aes-128-ecb -K 6d6f...3638 -nopad | xxd -p
TEST(AesCbc, BuffersMatchOpensslVectors) {
    const std::string text = "srt://127.0.0.1:9000?streamid=live/a&latency=200";  // 48 bytes
    const std::string cipher_hex =
        "4ba379d19c0351c52833b092c05dbb3cbc3347b455908611acc454e7e8e79eca"
        "6b8f61776d643c0744229fedd8e0b868";
    // The partial block is neither XORed with the block before it on encryption nor on decryption,
    // so its expected value does not depend on the 48 bytes ahead and can simply be appended.
    const std::string tail_enc_hex = "848f45dcdca1c53ef6bfaa32944d31c6";  // "abcde" + 11 zeros
    const std::string tail_dec_hex = "186a7105928e369b76dc734cf842e233";
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto *key = reinterpret_cast<const uint8_t *>(kTestKey);
    auto bytes_of = [](const std::string &t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    // Reads two digits per byte. The test i + 1 < size also holds for an empty string, where size
    // - 1 would wrap around.
    auto from_hex = [](const std::string &h) {
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
        return b;
    };
    struct Case {
        const char *name;
        bool encrypt;
        std::vector<uint8_t> input;
        std::string expected_hex;
    } cases[] = {
        {"encrypt whole blocks", true, bytes_of(text), cipher_hex},
        {"decrypt whole blocks", false, from_hex(cipher_hex), hex(bytes_of(text).data(), 48)},
        {"encrypt with a partial last block", true, bytes_of(text + "abcde"), cipher_hex + tail_enc_hex},
        {"decrypt with a partial last block", false, cat_bytes(from_hex(cipher_hex), bytes_of("abcde")),
         hex(bytes_of(text).data(), 48) + tail_dec_hex},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The output is rounded up to whole blocks, because a partial block still produces 16
        // bytes: 53 input bytes give (53 + 15) / 16 * 16 = 64. The 0xAA fill exposes bytes left
        // unwritten. `in` is a copy, so c.input keeps the original for the checks below.
        std::vector<uint8_t> in = c.input, out((in.size() + 15) / 16 * 16, 0xAA);
        (c.encrypt ? AES128_CBC_encrypt_buffer : AES128_CBC_decrypt_buffer)(
            out.data(), in.data(), uint32_t(in.size()), key, iv);
        EXPECT_EQ(hex(out.data(), out.size()), c.expected_hex);
        // Encryption works in the caller's input buffer, so a caller that needs the plain text
        // afterwards must keep a copy. For example 'r' (0x72) at index 1 becomes 0x72 ^ 0x01 =
        // 0x73.
        if (c.encrypt) {  // the first input block now holds text XOR IV
            for (size_t i = 0; i < 16; i++)
                EXPECT_EQ(in[i], uint8_t(c.input[i] ^ iv[i])) << i;
        } else {
            // Decryption must leave its input alone, including the 5-byte tail that is padded with
            // zeros.
            EXPECT_EQ(in, c.input);
        }
    }
}

// The CBC routines keep the key and the last chain block per thread between calls. A null key or
// null IV means "go on with what this thread has", so the order of the calls below matters.
TEST(AesCbc, NullKeyAndIvContinueTheThreadsChain) {
    const std::string text = "srt://127.0.0.1:9000?streamid=live/a&latency=200";
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto *key = reinterpret_cast<const uint8_t *>(kTestKey);
    std::vector<uint8_t> in(text.begin(), text.end()), out(48);
    // 32 bytes with key and IV, then 16 with neither: the same cipher text
    // as one call over all 48 bytes.
    AES128_CBC_encrypt_buffer(out.data(), in.data(), 32, key, iv);
    // Takes up the chain where the 32-byte call ended, so the third block is mixed with the second
    // cipher block and not with the IV.
    AES128_CBC_encrypt_buffer(out.data() + 32, in.data() + 32, 16, nullptr, nullptr);
    EXPECT_EQ(hex(out.data(), 48),
              "4ba379d19c0351c52833b092c05dbb3cbc3347b455908611acc454e7e8e79eca"
              "6b8f61776d643c0744229fedd8e0b868");
    // The key stays with the thread; a new IV starts a new chain:
    //   printf 0123456789abcdef | openssl enc -aes-128-cbc -K ... -iv 00...00 -nopad
    const uint8_t zero_iv[16] = {};
    std::vector<uint8_t> block = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    uint8_t cipher[16];
    AES128_CBC_encrypt_buffer(cipher, block.data(), 16, nullptr, zero_iv);
    // With a zero IV the first block is encrypted as in plain ECB, so these 16 bytes equal the
    // first block of the "0123456789abcdef" vector in the ECB test (OLYQ... decodes to 38b610...).
    EXPECT_EQ(hex(cipher, 16), "38b610e1fbfe5b70b7224c7cb2933673");

    // Another thread has no key of its own: its output is zeroed.
    std::vector<uint8_t> other(16, 0xAA);
    // The join comes before `other` is read and before it goes out of scope, as the lambda holds
    // it by reference. Its earlier 0xAA fill shows that the zeros were really written.
    std::thread([&] {
        std::vector<uint8_t> input(16, 'x');
        AES128_CBC_decrypt_buffer(other.data(), input.data(), 16, nullptr, nullptr);
    }).join();
    EXPECT_EQ(other, std::vector<uint8_t>(16, 0));
}

// The pad count in the last byte does not decide the length. "abc\x05def" has 7 bytes and gets 9
// pad bytes, yet 13 bytes are dropped, because the 5 already ends the text. In the third case no
// pad value occurs and the zero bytes end the string.
TEST(AesText, DecryptCutsAtFirstByteBelowSeventeen) {
    // Made like the vectors above; "-nopad" for whole blocks given as they are.
    struct Case {
        const char *base64;
        const char *plain;
        const char *what;
    } cases[] = {
        {"p2/rfdF1veQZnVLhsOmtPA==", "abc", "text \"abc\\x05def\": cut at the 5"},
        {"p2wujIlLQiXR2VrUKyTf/A==", "", "block \"\\x10abcdefghijklmno\" (nopad): first byte is a pad value"},
        {"+CECGuNaNle7TsBMN62+og==", "abcdefgh", "block \"abcdefgh\" + 8 zero bytes (nopad)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Owned plain(AES_128_ECB_PKCS5Padding_Decrypt(c.base64, kTestKey));
        EXPECT_EQ(plain.str(), c.plain);
    }
    // A different key gives some text, never a crash; the wrong key is not
    // detectable by the cut.
    Owned other(AES_128_ECB_PKCS5Padding_Decrypt("DbxNrKcZgNA/+nMesBfMjw==", "another16charkey"));
    EXPECT_FALSE(other.null());
}

// Refusal is a null pointer, not an empty string, which would be a valid result for an encrypted
// empty text. Twenty characters decode to 20 / 4 * 3 = 15 bytes, so that case is valid Base64 and
// fails only on the block size.
TEST(AesText, RefusesMalformedInputAndBadKeys) {
    struct Case {
        const char *base64;
        const char *what;
    } cases[] = {
        {"", "empty text: no block at all"},
        {"AAAAAAAAAAAAAAAAAAAA", "15 bytes: not a whole block"},
        {"DbxNrKcZgNA/+nMesBfMjw==AAAA", "19 bytes"},
        {"DbxNrKcZgNA/+nMesBfMj*==", "character outside the alphabet"},
        {"DbxNrKcZgNA/+nMesBfMjw=", "length not a multiple of four"},
        {"DbxNrKcZgNA/+nMe\nsBfMjw==", "line break"},
        {"DbxNrKcZgNA_-nMesBfMjw==", "URL-safe alphabet"},
        {"DbxNrKcZgNA/+nMesBfM===", "three '='"},
        {"DbxNrKcZ=NA/+nMesBfMjw==", "'=' inside the text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Owned plain(AES_128_ECB_PKCS5Padding_Decrypt(c.base64, kTestKey));
        EXPECT_TRUE(plain.null()) << plain.str();
    }
    // Null arguments and keys that are not 16 characters long are refused in both directions;
    // "fifteen-chars!!" is one character short.
    EXPECT_EQ(AES_128_ECB_PKCS5Padding_Decrypt(nullptr, kTestKey), nullptr);
    EXPECT_EQ(AES_128_ECB_PKCS5Padding_Decrypt("DbxNrKcZgNA/+nMesBfMjw==", nullptr), nullptr);
    EXPECT_EQ(AES_128_ECB_PKCS5Padding_Decrypt("DbxNrKcZgNA/+nMesBfMjw==", "short"), nullptr);
    EXPECT_EQ(AES_128_ECB_PKCS5Padding_Encrypt("x", "fifteen-chars!!"), nullptr);
    EXPECT_EQ(AES_128_ECB_PKCS5Padding_Encrypt(nullptr, kTestKey), nullptr);
}

TEST(AesText, LongTextRoundTrips) {
    std::string text;
    // The characters run from '!' (33) to 'z' (122), all above 16, so the cut at pad values cannot
    // shorten the text.
    for (int i = 0; i < 5000; i++)
        text += static_cast<char>('!' + i % 90);
    std::string b64 = encrypt(text, kTestKey);
    // 5000 bytes are padded to 313 blocks, 5008 bytes. Base64 rounds up to groups of three: 5010 /
    // 3 * 4 = 6680 characters.
    EXPECT_EQ(b64.size(), (5008 + 2) / 3 * 4);
    Owned back(AES_128_ECB_PKCS5Padding_Decrypt(b64.c_str(), kTestKey));
    EXPECT_EQ(back.str(), text);
}

TEST(Base64, EncodeAndDecodeVectors) {
    struct Case {
        // A std::string with its own length, since one case starts with a zero byte that would end
        // a C string.
        std::string bytes;
        const char *text;
    } cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {std::string("\x00\xff\x10", 3), "AP8Q"},  // bytes taken unsigned
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Owned enc(base64_encode(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size()));
        EXPECT_EQ(enc.str(), c.text);
        // A value no case expects, so a decoder that leaves the size unset is noticed, also for
        // the empty text.
        size_t size = 99;
        unsigned char *dec = base64_decode(c.text, strlen(c.text), &size);
        // Null stands for refused text, so even the empty text must return a buffer, with size 0.
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(size, c.bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), size), c.bytes);
        EXPECT_EQ(dec[size], 0) << "decoded bytes are followed by a zero byte";
        free(dec);
    }
}

// A refusal gives null and also sets the size to 0, so a caller looking only at the size finds no
// bytes. The 0x80 character is negative where char is signed and must still be rejected as outside
// the alphabet.
TEST(Base64, DecodeRefusesTextsOutsideTheAlphabet) {
    const char *bad[] = {"Q", "QQ=", "QQ===", "Q===", "====", "QQ=A", "QQ!=", "QU I", "QUJD\n", "QUJ\x80"};
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        size_t size = 99;
        unsigned char *dec = base64_decode(t, strlen(t), &size);
        EXPECT_EQ(dec, nullptr);
        EXPECT_EQ(size, 0u);
        free(dec);
    }
}

// The result is the index of the first byte from 1 to 16, or the text's length if there is none.
// Index 0 therefore comes both from an empty text and from one that starts with a pad value.
TEST(PaddingIndex, FirstByteFromOneToSixteen) {
    struct Case {
        // Some literals are split in two because a hex escape swallows every hex digit after it:
        // "\x10abc" would be read as one oversized escape.
        const char *text;
        size_t index;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\x10" "abc", 0},
        {"ab\x01" "cd", 2},
        {"ab\x11" "cd", 5},    // 17 is not a pad value
        {"\x7f\x80\xff", 3},   // high bytes are not pad values (unsigned)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findPaddingIndex(c.text), c.index);
    }
}

TEST(ZandelUrl, SchemeKeyIsSixteenCharacters) {
    ASSERT_NE(zandel_scheme_key(), nullptr);
    // AES-128 takes a 16-byte key and the text routines refuse shorter ones, so every address
    // built by zandel() depends on this length.
    EXPECT_EQ(strlen(zandel_scheme_key()), 16u);
}

// An address without the exact prefix at its very start is copied as it is and counts as success,
// so callers can pass any address through the decoder.
TEST(ZandelUrl, OtherAddressesPassUnchanged) {
    const char *urls[] = {
        "",
        "http://127.0.0.1:8080/a.mp4",
        "srt://127.0.0.1:9000?streamid=live/a&passphrase=secret123",
        "file:///sdcard/zandel://x.mp4",  // the scheme further on
        "ZANDEL://QUJD",                  // the prefix is case-sensitive
        "zandel:/QUJD",
    };
    for (const char *u : urls) {
        SCOPED_TRACE(u);
        Decoded d = decode(u, 512);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.text, u);
    }
    // The same buffer may be input and output.
    char same[64] = "rtmp://127.0.0.1/live/a";
    EXPECT_EQ(decode_zandel_url(same, same, sizeof(same)), 0);
    EXPECT_STREQ(same, "rtmp://127.0.0.1/live/a");
}

// '@' and the user id go in at the end of the stream id's value, which is the next '&' or the end
// of the URL. Without a "streamid=" the user id is dropped and the call still succeeds.
TEST(ZandelUrl, UserIdFoldsIntoTheStreamId) {
    struct Case {
        const char *plain;
        // Null and "" differ: with an empty id the "&uid=" is still there and leaves a bare '@'
        // behind the stream id.
        const char *uid;  // null: no "&uid="
        const char *result;
    } cases[] = {
        {"srt://127.0.0.1:9000?streamid=live/a&latency=200", "42",
         "srt://127.0.0.1:9000?streamid=live/a@42&latency=200"},
        {"srt://127.0.0.1:9000?latency=200&streamid=live/a", "42",
         "srt://127.0.0.1:9000?latency=200&streamid=live/a@42"},
        {"srt://127.0.0.1:9000?streamid=live/a&latency=200", nullptr,
         "srt://127.0.0.1:9000?streamid=live/a&latency=200"},
        {"srt://127.0.0.1:9000?latency=200", "42", "srt://127.0.0.1:9000?latency=200"},
        {"srt://127.0.0.1:9000?streamid=&latency=200", "42", "srt://127.0.0.1:9000?streamid=@42&latency=200"},
        {"srt://127.0.0.1:9000?streamid=live/a", "", "srt://127.0.0.1:9000?streamid=live/a@"},
        // The user id runs to the end of the address, '&' included.
        {"srt://127.0.0.1:9000?streamid=live/a&latency=200", "42&x=1",
         "srt://127.0.0.1:9000?streamid=live/a@42&x=1&latency=200"},
        // Only the first "streamid=" takes the user id.
        {"srt://127.0.0.1:9000?streamid=a&b=streamid=c", "7", "srt://127.0.0.1:9000?streamid=a@7&b=streamid=c"},
        {"", "42", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.plain) + " uid " + (c.uid ? c.uid : "(none)"));
        std::string in = zandel(c.plain);
        // '&' is not a Base64 character, so the first one marks the end of the body and the start
        // of the clear user id.
        if (c.uid)
            in += std::string("&uid=") + c.uid;
        Decoded d = decode(in, 1024);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.text, c.result);
    }
}

// The capacity is measured against the folded text plus its terminator. The plain URL has 48
// characters and "@42" makes 51, so 52 bytes are enough and 51 are refused, although the unfolded
// URL would fit. A result that does not fit is emptied, not cut.
TEST(ZandelUrl, ResultMustFitTheCapacity) {
    const std::string plain = "srt://127.0.0.1:9000?streamid=live/a&latency=200";
    const std::string folded = "srt://127.0.0.1:9000?streamid=live/a@42&latency=200";
    const std::string in = zandel(plain) + "&uid=42";
    Decoded fit = decode(in, folded.size() + 1);
    EXPECT_EQ(fit.rc, 0);
    EXPECT_EQ(fit.text, folded);
    Decoded tight = decode(in, folded.size());
    EXPECT_EQ(tight.rc, -ENOSPC);
    EXPECT_EQ(tight.text, "");

    const std::string other = "http://127.0.0.1/a.mp4";
    EXPECT_EQ(decode(other, other.size() + 1).rc, 0);
    // An unchanged address follows the same rule: 22 characters need 23 bytes.
    Decoded pass = decode(other, other.size());
    EXPECT_EQ(pass.rc, -ENOSPC);
    EXPECT_EQ(pass.text, "");

    // Very long addresses against the engine's 512-byte buffer.
    const std::string long_url = "http://127.0.0.1/" + std::string(1 << 20, 'a');
    EXPECT_EQ(decode(long_url, 512).rc, -ENOSPC);
    const std::string long_uid(100000, '9');
    // The length limit on the body does not count the user id: 100000 digits fail here only for
    // lack of room, and the next call accepts them with a larger buffer.
    EXPECT_EQ(decode(zandel(plain) + "&uid=" + long_uid, 1024).rc, -ENOSPC);
    Decoded big = decode(zandel(plain) + "&uid=" + long_uid, 200000);
    EXPECT_EQ(big.rc, 0);
    EXPECT_EQ(big.text, "srt://127.0.0.1:9000?streamid=live/a@" + long_uid + "&latency=200");
}

TEST(ZandelUrl, RefusesMalformedOrOversizedBodies) {
    // The longest accepted body: a 751-character URL is 47 blocks, 1004
    // Base64 characters.
    const std::string long_plain = "srt://127.0.0.1:9000?streamid=" + std::string(751 - 30, 's');
    // One more character would make 752 bytes, an exact 47 blocks, and so add a 48th block of
    // padding: 768 bytes or 1024 Base64 characters, just over the limit of 1023.
    const std::string long_in = zandel(long_plain);
    ASSERT_EQ(long_in.size() - strlen("zandel://"), 1004u);
    Decoded ok = decode(long_in, 1024);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.text, long_plain);

    // 36 characters pad to 48 bytes and 64 Base64 characters without '='. Cutting one group leaves
    // valid Base64 for 45 bytes, which is not a whole number of blocks.
    const std::string good = zandel("srt://127.0.0.1:9000?streamid=live/a");
    struct Case {
        std::string in;
        int rc;
        const char *what;
    } cases[] = {
        {"zandel://", -EBADMSG, "empty body"},
        {"zandel://&uid=42", -EBADMSG, "empty body with a user id"},
        {"zandel://AAAAAAAAAAAAAAAAAAAA", -EBADMSG, "15 cipher bytes"},
        {good.substr(0, good.size() - 4), -EBADMSG, "body cut by one group"},
        {good + "%3D", -EBADMSG, "URL-escaped character"},
        {"zandel://DbxNrKcZgNA/+nMe sBfMjw==", -EBADMSG, "blank in the body"},
        {"zandel://" + std::string(1023, 'A'), -EBADMSG, "1023 characters: within the limit, but not Base64"},
        {"zandel://" + std::string(1024, 'A'), -E2BIG, "1024 characters"},
        {"zandel://" + std::string(1 << 20, 'A') + "&uid=1", -E2BIG, "a megabyte"},
    };
    // The code tells the causes apart: -E2BIG for length alone, -EBADMSG for content. 1024 times
    // 'A' is valid Base64 for 48 whole blocks, so only the length check can refuse it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = decode(c.in, 1024);
        EXPECT_EQ(d.rc, c.rc);
        EXPECT_EQ(d.text, "");
    }

    // Starts as "X" to show that a null address still empties the output. The last two calls have
    // no buffer or no capacity, so not even a terminator could be stored.
    char out[8] = "X";
    EXPECT_EQ(decode_zandel_url(nullptr, out, sizeof(out)), -EINVAL);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(decode_zandel_url("http://a", nullptr, 16), -EINVAL);
    EXPECT_EQ(decode_zandel_url("http://a", out, 0), -EINVAL);
}

TEST(ZandelUrl, LogNeverShowsAddressesInTheClear) {
    const std::string plain = "srt://127.0.0.1:9000?streamid=live/secretstream&passphrase=hunter2hunter2";
    // Encrypted here and not through zandel(), because the start of the body is itself one of the
    // strings searched for in the log.
    const std::string body = encrypt(plain, zandel_scheme_key());
    morvu::test::FFmpegLogCapture log;
    Decoded d = decode("zandel://" + body + "&uid=user31337", 1024);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.text, "srt://127.0.0.1:9000?streamid=live/secretstream@user31337&passphrase=hunter2hunter2");
    // An address outside the scheme also passes through the decoder's logging, and its passphrase
    // must stay out as well.
    EXPECT_EQ(decode("srt://127.0.0.1:9000?passphrase=plainsecret99", 512).rc, 0);

    const auto lines = log.lines();
    // The step labels must be present; otherwise the search below would also pass on an empty log.
    for (const char *step : {"file_name : ", "zandel_enc : ", "srt_name decode : ", "streamid : ",
                             "stream_name : ", "Time : "})
        EXPECT_TRUE(log.contains(step)) << step;
    for (const auto &l : lines) {
        SCOPED_TRACE(l);
        // Sixteen characters of the body are enough to find it even where a line holds only its
        // beginning.
        for (const std::string &secret : {std::string("secretstream"), std::string("hunter2"),
                                          std::string("user31337"), std::string("plainsecret99"),
                                          std::string("127.0.0.1"), body.substr(0, 16),
                                          std::string(zandel_scheme_key())})
            EXPECT_EQ(l.find(secret), std::string::npos);
    }
}

TEST(ZandelUrl, DecodersOnSeveralThreadsAgree) {
    const std::string in = zandel("srt://127.0.0.1:9000?streamid=live/a&latency=200") + "&uid=42";
    const std::string want = "srt://127.0.0.1:9000?streamid=live/a@42&latency=200";
    // The FFmpeg log level is shared by the whole process, so the old value is kept and put back
    // for later tests.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);  // keep 1200 decodes' step lines off the console
    std::vector<std::thread> threads;
    // Sized before the threads start and written by each thread only at its own index, so the
    // counters need no lock and the vector never moves.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                char out[512];
                // The text is compared only after a return code of 0; `want` is a std::string, so
                // this compares characters, not pointers.
                if (decode_zandel_url(in.c_str(), out, sizeof(out)) != 0 || want != out)
                    wrong[t]++;
            }
        });
    // All threads must end before the level is restored and the counters are read.
    for (auto &th : threads)
        th.join();
    av_log_set_level(level);
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
