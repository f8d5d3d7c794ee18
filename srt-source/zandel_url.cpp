// Decoder of the private "zandel://" stream addresses.

#include "srt-source/zandel_url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

extern "C" {
#include <libavutil/log.h>
}

#include "srt-source/aes_text.h"

#if __has_include("player/vyx_utils.h")
#include "player/vyx_utils.h"
#else
extern "C" int vyx_av_strstart(const char *str, const char *pfx, const char **ptr);
#endif

#ifndef MORVU_ZANDEL_KEY
#error "MORVU_ZANDEL_KEY (the 16-character scheme key) must be defined by the build"
#endif

namespace {

constexpr char kScheme[] = "zandel://";
constexpr char kUidMark[] = "&uid=";
constexpr char kStreamIdMark[] = "streamid=";
constexpr char kKey[] = MORVU_ZANDEL_KEY;
// 16 characters and the terminating zero make 17.
static_assert(sizeof(kKey) == 17, "the scheme key must be 16 characters");

// A string that wipes its bytes when it goes away; it holds deciphered
// addresses, which may carry passphrases and user ids.
struct SecretString {
    // Only the final buffer is wiped. Growing the string would leave the old buffer behind
    // unwiped, so reserve the full length before appending.
    std::string s;
    ~SecretString() {
        if (!s.empty())
            OPENSSL_cleanse(&s[0], s.size());
    }
};

// What the log shows of an address: its scheme (when it has a plain one)
// and its length, never its content.
std::string redacted(std::string_view text) {
    std::string shown;
    size_t colon = text.find("://");
    if (colon != std::string_view::npos && colon > 0 && colon <= 16) {
        bool plain = true;
        for (size_t i = 0; i < colon; i++) {
            char c = text[i];
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
            plain = plain && (alpha || (i > 0 && other));
        }
        if (plain)
            shown.assign(text.substr(0, colon + 3));
    }
    shown += "<" + std::to_string(text.size()) + " bytes>";
    return shown;
}

// The format must hold exactly one %s.
void log_text(const char *fmt, std::string_view text) {
    av_log(nullptr, AV_LOG_WARNING, fmt, redacted(text).c_str());
}

// Leaves an empty string, so a caller that ignores the error finds no partial address. Accepts a
// null or zero-sized buffer.
int refuse(char *out, size_t out_size, int err) {
    if (out && out_size > 0)
        out[0] = '\0';
    return err;
}

int put(std::string_view result, char *out, size_t out_size) {
    // Equality is refused too, because the terminating zero needs a byte: 10 characters need a
    // buffer of 11.
    if (result.size() >= out_size)
        return refuse(out, out_size, -ENOSPC);
    memmove(out, result.data(), result.size());  // in and out may be one buffer
    out[result.size()] = '\0';
    return 0;
}

// Frees a deciphered text after wiping it.
struct PlainFree {
    // unique_ptr does not call its deleter for null, so strlen is always given a text.
    void operator()(char *p) const {
        OPENSSL_cleanse(p, strlen(p));
        free(p);
    }
};

int decode(const char *in, char *out, size_t out_size) {
    log_text("file_name : %s\n", in);

    const char *rest = nullptr;
    // An address without the scheme is handed back unchanged.
    if (!vyx_av_strstart(in, kScheme, &rest))
        return put(in, out, out_size);

    const char *uid_mark = strstr(rest, kUidMark);
    size_t enc_len = uid_mark ? static_cast<size_t>(uid_mark - rest) : strlen(rest);
    if (enc_len > ZANDEL_MAX_ENCIPHERED)
        return refuse(out, out_size, -E2BIG);
    // The decryption takes a zero-terminated text, so the part before the uid mark is copied out.
    std::string enciphered(rest, enc_len);
    log_text("zandel_enc : %s\n", enciphered);

    clock_t start = clock();
    SecretString decoded;
    {
        // The inner block wipes and frees this buffer as soon as its text has been copied.
        std::unique_ptr<char, PlainFree> plain(AES_128_ECB_PKCS5Padding_Decrypt(enciphered.c_str(), kKey));
        if (!plain)
            return refuse(out, out_size, -EBADMSG);
        decoded.s.assign(plain.get());
    }
    log_text("srt_name decode : %s\n", decoded.s);

    const std::string &d = decoded.s;
    size_t sid = d.find(kStreamIdMark);
    int ret;
    if (sid != std::string::npos && uid_mark) {
        // Still points into the input, which may also be the output buffer, so it is copied into
        // the result before put writes anything.
        std::string_view uid(uid_mark + strlen(kUidMark));
        size_t value = sid + strlen(kStreamIdMark);
        size_t amp = d.find('&', value);
        size_t id_end = amp == std::string::npos ? d.size() : amp;
        SecretString stream_id, result;
        // The exact length, id plus '@' plus uid, so that appending never reallocates: 3 + 1 + 2
        // for "abc@42".
        stream_id.s.reserve(id_end - value + 1 + uid.size());
        stream_id.s.append(d, value, id_end - value).append(1, '@').append(uid);
        result.s.reserve(d.size() + 1 + uid.size());
        result.s.append(d, 0, value).append(stream_id.s).append(d, id_end, std::string::npos);
        log_text("streamid : %s\n", stream_id.s);
        log_text("stream_name : %s\n", result.s);
        ret = put(result.s, out, out_size);
    } else {
        ret = put(d, out, out_size);
    }

    av_log(nullptr, AV_LOG_WARNING, "Time : %lf\n",
           static_cast<double>(clock() - start) / CLOCKS_PER_SEC);
    return ret;
}

}  // namespace

// Returns 0 or a negative errno value.
extern "C" int decode_zandel_url(const char *in, char *out, size_t out_size) {
    if (!in || !out || out_size == 0)
        return refuse(out, out_size, -EINVAL);
    // No exception may cross into the C callers.
    try {
        return decode(in, out, out_size);
    } catch (...) {  // std::bad_alloc from the work strings
        return refuse(out, out_size, -ENOMEM);
    }
}

// Points to static storage, so the caller must not free it.
extern "C" const char *zandel_scheme_key(void) {
    return kKey;
}
