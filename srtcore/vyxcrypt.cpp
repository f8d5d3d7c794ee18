// VyxCrypt over OpenSSL EVP: AES counter mode, RFC 3394 key wrap through the
// EVP wrap ciphers, PBKDF2-HMAC-SHA1 and RAND_bytes.
#include "srtcore/vyxcrypt.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "srtcore/crypto.h"

namespace
{
// Rounds up to whole 16-byte AES blocks: 0 stays 0, 16 stays 16 and 17 becomes 32.
size_t roundUp16(size_t n)
{
    return (n + 15) / 16 * 16;
}

// The null result for any length but 16, 24 or 32 is the callers' only check of the key length, so
// a new case here also widens what they accept.
const EVP_CIPHER* ctrCipher(size_t key_len)
{
    switch (key_len)
    {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
    }
}

const EVP_CIPHER* wrapCipher(size_t kek_len)
{
    switch (kek_len)
    {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
    }
}

// Returns the number of bytes written, or -1. Wrapping adds 8 bytes (16 in, 24 out) and unwrapping
// takes 8 away. Unwrapping also checks the integrity value inside the data, so a wrong KEK or
// altered input ends in -1 rather than in garbage keys.
int wrapRun(bool enc, const unsigned char* kek, size_t kek_len, const unsigned char* in, size_t in_len,
            unsigned char* out)
{
    const EVP_CIPHER* c = wrapCipher(kek_len);
    if (!c || in_len < 16 || in_len % 8 != 0)
        return -1;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    if (!x)
        return -1;
    // OpenSSL refuses to initialise a wrap-mode cipher on a context without this flag, so it has
    // to be set before EVP_CipherInit_ex.
    EVP_CIPHER_CTX_set_flags(x, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int n = 0, fin = 0;
    // With a null IV OpenSSL uses the default initial value of RFC 3394, the same one in both
    // directions.
    int ok = EVP_CipherInit_ex(x, c, nullptr, kek, nullptr, enc ? 1 : 0) == 1 &&
             EVP_CipherUpdate(x, out, &n, in, int(in_len)) == 1 && EVP_CipherFinal_ex(x, out + n, &fin) == 1;
    EVP_CIPHER_CTX_free(x);
    return ok ? n + fin : -1;
}

// One run of AES counter mode over `in` with the initial counter `iv`.
bool ctrRun(EVP_CIPHER_CTX* x, const unsigned char iv[16], const unsigned char* in, size_t len, unsigned char* out)
{
    int n = 0, fin = 0;
    // Null cipher and key keep the key schedule already loaded and only restart the counter; -1
    // leaves the direction as it was. The context must therefore have been keyed beforehand.
    if (EVP_CipherInit_ex(x, nullptr, nullptr, nullptr, iv, -1) != 1 ||
        EVP_CipherUpdate(x, out, &n, in, int(len)) != 1 || EVP_CipherFinal_ex(x, out + n, &fin) != 1)
        return false;
    return size_t(n + fin) == len;
}

// --- message formats --------------------------------------------------

uint32_t rdBe32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void wrBe32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Reads word i in host byte order. The copy avoids an unaligned access, since msg may start at any
// address.
uint32_t hostWord(const unsigned char* msg, int i)
{
    uint32_t w;
    memcpy(&w, msg + 4 * i, 4);
    return w;
}

bool isKmHeader(const unsigned char* msg)
{
    return msg[0] == 0x12 && msg[1] == 0x20 && msg[2] == 0x29;
}

// The key bits are bits 27 and 28 of the second word, read in host order: 0x08000000 gives 1
// (even) and 0x10000000 gives 2 (odd). A header still in network order would give wrong flags on a
// little-endian host.
unsigned srtKeyFlags(const unsigned char* msg)
{
    return (hostWord(msg, 1) >> 27) & 3;
}
uint32_t srtGetPki(const unsigned char* msg, bool nwk)
{
    const uint32_t w = hostWord(msg, 0);
    return nwk ? __builtin_bswap32(w) : w;
}
void srtSetPki(unsigned char* msg, uint32_t pki)
{
    memcpy(msg, &pki, 4);
}
// Only a KM prefix is written. For data the call leaves the cache alone, because the packet header
// comes from the caller and srtIndexMsg copies nothing into it.
void srtResetCache(unsigned char* pfx, unsigned type, unsigned kflags)
{
    if (type == VYXCRYPT_MSG_T_KM)
    {
        pfx[0] = 0x12;
        pfx[1] = 0x20;
        pfx[2] = 0x29;
        pfx[3] = (unsigned char)kflags;
    }
}
void srtIndexMsg(unsigned char*, unsigned char*) {}
int srtParseMsg(const unsigned char* msg)
{
    // The KM signature is tested first, since the same bytes could otherwise be read as a data
    // header. Data must name exactly one key, so flag values 0 and 3 are refused.
    if (isKmHeader(msg))
    {
        if (msg[10] == VYXCRYPT_SE_TSSRT && (msg[3] & 3) != 0)
            return VYXCRYPT_MSG_T_KM;
        return -1;
    }
    const unsigned k = srtKeyFlags(msg);
    return (k == 1 || k == 2) ? int(VYXCRYPT_MSG_T_DATA) : -1;
}

unsigned staKeyFlags(const unsigned char* msg)
{
    return msg[3] & 3;
}
uint32_t staGetPki(const unsigned char* msg, bool nwk)
{
    const uint32_t v = rdBe32(msg + 4);
    return nwk ? __builtin_bswap32(v) : v;
}
void staSetPki(unsigned char* msg, uint32_t pki)
{
    wrBe32(msg + 4, pki);
}
void staResetCache(unsigned char* pfx, unsigned type, unsigned kflags)
{
    pfx[0] = (unsigned char)(0x10 | type);
    pfx[1] = 0x20;
    pfx[2] = 0x29;
    pfx[3] = (unsigned char)kflags;
    // The message index restarts at 0, and the first message carries that 0 because staIndexMsg
    // copies the prefix before it increments it.
    if (type == VYXCRYPT_MSG_T_DATA)
        memset(pfx + 4, 0, 4);
}
// Stamps the cached 8-byte prefix into the message, then advances the big-endian index in the
// cache: with 5 cached, the message carries 5 and the cache holds 6. The index wraps to 0 after
// 0xFFFFFFFF.
void staIndexMsg(unsigned char* msg, unsigned char* pfx)
{
    memcpy(msg, pfx, 8);
    wrBe32(pfx + 4, rdBe32(pfx + 4) + 1);
}
// The low nibble of the first byte selects the type. An unknown type gives 0, which differs from
// the -1 for a header that is malformed or has bad key flags.
int staParseMsg(const unsigned char* msg)
{
    if ((msg[0] >> 4) != 1 || msg[1] != 0x20 || msg[2] != 0x29)
        return -1;
    switch (msg[0] & 0xF)
    {
    case VYXCRYPT_MSG_T_DATA: return (staKeyFlags(msg) == 1 || staKeyFlags(msg) == 2) ? 1 : -1;
    case VYXCRYPT_MSG_T_KM: return (msg[10] == 1 && staKeyFlags(msg) == 0) ? -1 : 2;
    default: return 0;
    }
}

// --- the OpenSSL counter-mode cipher ----------------------------------

struct EvpCtrData
{
    EVP_CIPHER_CTX* ctx[2];   // even, odd
    unsigned char* outbuf;
    size_t outbuf_ofs;
    size_t outbuf_siz;
};

// Reserves room for six payloads of the rounded maximum length; max_len 1450 gives 6 * 1456 = 8736
// bytes. The structure is zeroed, so the failure path can free members that were never allocated.
void* evpOpen(size_t max_len)
{
    EvpCtrData* d = static_cast<EvpCtrData*>(calloc(1, sizeof(EvpCtrData)));
    if (!d)
        return nullptr;
    d->outbuf_siz = 6 * roundUp16(max_len);
    d->outbuf = static_cast<unsigned char*>(calloc(1, d->outbuf_siz));
    d->ctx[0] = EVP_CIPHER_CTX_new();
    d->ctx[1] = EVP_CIPHER_CTX_new();
    if (!d->outbuf || !d->ctx[0] || !d->ctx[1])
    {
        EVP_CIPHER_CTX_free(d->ctx[0]);
        EVP_CIPHER_CTX_free(d->ctx[1]);
        free(d->outbuf);
        free(d);
        return nullptr;
    }
    return d;
}

int evpClose(void* cd)
{
    EvpCtrData* d = static_cast<EvpCtrData*>(cd);
    if (!d)
        return -1;
    EVP_CIPHER_CTX_free(d->ctx[0]);   // clears the key schedules
    EVP_CIPHER_CTX_free(d->ctx[1]);
    // The buffer can hold decrypted payload, so it is wiped while its size is still known and
    // before it is released.
    srtSecureZero(d->outbuf, d->outbuf_siz);
    free(d->outbuf);
    free(d);
    return 0;
}

int parityIndex(const vcryptCtx* ctx)
{
    return (ctx->flags & VYXCRYPT_MSG_F_oSEK) ? 1 : 0;
}

// Loads the key into the slot for the context's parity and leaves the other slot untouched. The
// direction is always encrypt, because counter mode decrypts with the same operation; the IV
// follows with each message in evpCrypt.
int evpSetKey(void* cd, vcryptCtx* ctx, const unsigned char* key, size_t key_len)
{
    EvpCtrData* d = static_cast<EvpCtrData*>(cd);
    const EVP_CIPHER* c = ctrCipher(key_len);
    if (!d || !c)
        return -1;
    EVP_CIPHER_CTX* x = d->ctx[parityIndex(ctx)];
    if (EVP_CipherInit_ex(x, c, nullptr, key, nullptr, 1) != 1)
        return -1;
    EVP_CIPHER_CTX_set_padding(x, 0);
    return 0;
}

// Serves both directions. With out_msgs and nb_out the result stays in the ring and is appended to
// the caller's list at *nb_out, which is not checked against the list's size; without them it is
// copied back over data. On failure data is unchanged.
int evpCrypt(void* cd, vcryptCtx* ctx, const unsigned char* pfx, size_t pfx_len, uint32_t pki, unsigned char* data,
             size_t len, unsigned char** out_msgs, size_t* out_lens, int* nb_out)
{
    EvpCtrData* d = static_cast<EvpCtrData*>(cd);
    if (!d || ctx->mode != VYXCRYPT_CTX_MODE_AESCTR)
        return -1;
    // Decryption outputs payload only, so no prefix space is reserved.
    if (!(ctx->flags & VYXCRYPT_CTX_F_ENCRYPT))
        pfx_len = 0;
    const size_t need = pfx_len + len;
    // This test comes before the wrap below: a message that passes it is sure to fit at offset 0.
    if (need > d->outbuf_siz)
        return -1;
    size_t at = d->outbuf_ofs;
    // A message is never split over the end of the ring. With a 96-byte buffer and 32 bytes per
    // message the offsets run 0, 32, 64 and then 0 again, so a returned pointer holds its data
    // only until the ring comes round.
    if (need > d->outbuf_siz - at)
        at = 0;
    d->outbuf_ofs = at + need;
    unsigned char* out = d->outbuf + at;

    unsigned char iv[16];
    vcryptCounterBlock(ctx->salt, pki, iv);
    if (!ctrRun(d->ctx[parityIndex(ctx)], iv, data, len, out + pfx_len))
        return -1;
    if (out_msgs && nb_out)
    {
        if (pfx_len)
            memcpy(out, pfx, pfx_len);
        out_msgs[*nb_out] = out;
        out_lens[*nb_out] = pfx_len + len;
        ++*nb_out;
    }
    else
    {
        memcpy(data, out + pfx_len, len);
    }
    return 0;
}

// Encrypt and decrypt share one function. The null last entry is getinbuf, which makes
// VyxCrypt_Create allocate the input buffer itself.
const VyxCryptCipherOps kEvpCtr = {evpOpen, evpClose, evpSetKey, evpCrypt, evpCrypt, nullptr};

void nowTime(vcryptTime& t)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    t.sec = tv.tv_sec;
    t.usec = tv.tv_usec;
}

// Uses the cached KM message itself as the record of whether it carries both keys. The length test
// keeps a context whose message was never assembled from counting.
bool kmHasBothKeys(const vcryptCtx* ctx)
{
    return ctx->KMmsg_len > 3 && (ctx->KMmsg_cache[3] & 3) == VYXCRYPT_MSG_F_xSEK;
}

void wipeCtx(vcryptCtx& c)
{
    srtSecureZero(c.pwd, sizeof(c.pwd));
    srtSecureZero(c.sek, sizeof(c.sek));
    srtSecureZero(c.kek, sizeof(c.kek));
    srtSecureZero(c.KMmsg_cache, sizeof(c.KMmsg_cache));
    c.pwd_len = c.sek_len = c.kek_len = 0;
}
}  // namespace

// In the SRT format the caller's packet header is the prefix and already holds the index that
// getPki reads, so indexMsg has nothing to do.
const vcryptMsgInfo vcryptMsg_SRT_MsgInfo = {16, 16, srtKeyFlags, srtGetPki, srtSetPki,
                                             srtResetCache, srtIndexMsg, srtParseMsg};
// In this format the session numbers the messages: indexMsg stamps the prefix and getPki then
// reads back the index just written, so the two must run in that order.
const vcryptMsgInfo vcryptMsg_STA_MsgInfo = {4, 8, staKeyFlags, staGetPki, staSetPki,
                                             staResetCache, staIndexMsg, staParseMsg};

// This getter and the two after it return the same static table, so their results compare equal
// and are never freed.
VyxCryptCipher VyxCryptCipher_OpenSSL_EVP_CTR()
{
    return &kEvpCtr;
}
VyxCryptCipher VyxCryptCipher_OpenSSL_EVP()
{
    return &kEvpCtr;
}
VyxCryptCipher VyxCryptCipher_Get_Instance()
{
    return &kEvpCtr;
}

// The out buffer needs in_len + 8 bytes; two 16-byte keys wrap to 40.
int vcryptWrapKey(const unsigned char* kek, size_t kek_len, const unsigned char* in, size_t in_len,
                  unsigned char* out)
{
    return wrapRun(true, kek, kek_len, in, in_len, out);
}

int vcryptUnwrapKey(const unsigned char* kek, size_t kek_len, const unsigned char* in, size_t in_len,
                    unsigned char* out)
{
    // The smallest valid input is a wrapped 16-byte key, 24 bytes; wrapRun alone would let 16
    // through.
    if (in_len < 24)
        return -1;
    return wrapRun(false, kek, kek_len, in, in_len, out);
}

// One-shot form with a context of its own, for use without a session. It also decrypts, as counter
// mode is symmetric. An unsupported key length leaves x null and returns -1.
int vcryptCtrEncrypt(const unsigned char* key, size_t key_len, const unsigned char iv[16], const unsigned char* in,
                     size_t len, unsigned char* out)
{
    const EVP_CIPHER* c = ctrCipher(key_len);
    EVP_CIPHER_CTX* x = c ? EVP_CIPHER_CTX_new() : nullptr;
    if (!x)
        return -1;
    bool ok = EVP_CipherInit_ex(x, c, nullptr, key, nullptr, 1) == 1;
    EVP_CIPHER_CTX_set_padding(x, 0);
    ok = ok && ctrRun(x, iv, in, len, out);
    EVP_CIPHER_CTX_free(x);
    return ok ? 0 : -1;
}

int vcryptPbkdf2(const unsigned char* pwd, size_t pwd_len, const unsigned char* salt, size_t salt_len, int iter,
                 unsigned char* out, size_t out_len)
{
    return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pwd), int(pwd_len), salt, int(salt_len), iter,
                                  int(out_len), out) == 1
               ? 0
               : -1;
}

// Builds the initial counter from 14 salt bytes with the packet index XORed big-endian into bytes
// 10 to 13, so the salt buffer must have 14 readable bytes. The last two bytes count blocks from
// 0: 65536 blocks of 16 bytes, so one message must stay within 1 MiB or its counter runs into the
// index.
void vcryptCounterBlock(const unsigned char* salt, uint32_t pki, unsigned char iv[16])
{
    memcpy(iv, salt, 14);
    iv[10] ^= (unsigned char)(pki >> 24);
    iv[11] ^= (unsigned char)(pki >> 16);
    iv[12] ^= (unsigned char)(pki >> 8);
    iv[13] ^= (unsigned char)pki;
    iv[14] = iv[15] = 0;
}

// --- contexts ---------------------------------------------------------

int vcryptCtx_SetSecret(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptSecret* secret)
{
    (void)crypto;
    switch (secret->typ)
    {
    case VYXCRYPT_SECTYPE_KEK:
        // wrapCipher doubles as the length check, which also bounds the copy to 32 bytes.
        if (!wrapCipher(secret->len))
            return -1;
        memcpy(ctx->kek, secret->str, secret->len);
        ctx->kek_len = secret->len;
        // A zero pwd_len marks the KEK as given directly; the rekey and KM parsing code then skips
        // vcryptCtx_GenSecret, which would overwrite it.
        ctx->pwd_len = 0;
        break;
    case VYXCRYPT_SECTYPE_PASSPHRASE:
        if (secret->len == 0 || secret->len > VYXCRYPT_PWD_MAX)
            return -1;
        // Only the passphrase is stored. The KEK depends on the salt and key length, which are
        // settled later by a rekey or a received KM message.
        memcpy(ctx->pwd, secret->str, secret->len);
        ctx->pwd_len = secret->len;
        break;
    default: return -1;
    }
    ctx->status = VYXCRYPT_CTX_S_SARDY;
    return 0;
}

// Derives the KEK from the passphrase. It takes its length from sek_len, so salt, salt_len and
// sek_len must be set first; a changed salt or key length needs a new call.
int vcryptCtx_GenSecret(vcrypt_Session_str* crypto, vcryptCtx* ctx)
{
    (void)crypto;
    const size_t klen = ctx->sek_len;
    if (!wrapCipher(klen) || ctx->pwd_len == 0)
        return -1;
    // PBKDF2 gets the last 8 bytes of the salt, or all of it if shorter: a 16-byte salt is used
    // from offset 8. Both ends must pick the same bytes or unwrapping fails.
    const size_t slen = std::min(ctx->salt_len, size_t(8));
    const unsigned char* salt = ctx->salt + ctx->salt_len - slen;
    unsigned char kek[VYXCRYPT_KEY_MAX];
    if (vcryptPbkdf2(ctx->pwd, ctx->pwd_len, salt, slen, VYXCRYPT_PBKDF2_ITER, kek, klen) < 0)
        return -1;
    memcpy(ctx->kek, kek, klen);
    ctx->kek_len = klen;
    srtSecureZero(kek, sizeof(kek));
    return 0;
}

// SetSecret moves the status on from INIT to SARDY, so INIT remains only if the secret was
// refused.
static int ctxInit(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptCfg* cfg)
{
    ctx->msg_info = crypto->msg_info;
    ctx->mode = VYXCRYPT_CTX_MODE_AESCTR;
    ctx->status = VYXCRYPT_CTX_S_INIT;
    return vcryptCtx_SetSecret(crypto, ctx, &cfg->secret);
}

int vcryptCtx_Tx_Init(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptCfg* cfg)
{
    ctx->cfg_key_len = cfg->key_len;
    return ctxInit(crypto, ctx, cfg);
}

// No key length is stored here, as the receiver learns it from the KM message; cfg_key_len
// therefore stays 0 on a receiving session.
int vcryptCtx_Rx_Init(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptCfg* cfg)
{
    return ctxInit(crypto, ctx, cfg);
}

// Builds the KM message as header, salt and wrapped keys in the context's cache. Salt, SEK and KEK
// must be in place. KMmsg_len is updated only on success, although the cache is cleared at the
// start.
int vcryptCtx_Tx_AsmKM(vcrypt_Session_str* crypto, vcryptCtx* ctx, const unsigned char* alt_sek)
{
    unsigned char* km = ctx->KMmsg_cache;
    memset(km, 0, sizeof(ctx->KMmsg_cache));
    const unsigned count = alt_sek ? 2 : 1;
    // The KM bytes are the same for both transports but for byte 10.
    km[0] = 0x12;
    km[1] = 0x20;
    km[2] = 0x29;
    km[3] = (unsigned char)(alt_sek ? VYXCRYPT_MSG_F_xSEK : (ctx->flags & 3));
    km[8] = VYXCRYPT_CTX_MODE_AESCTR;
    km[9] = 0;
    km[10] = (unsigned char)crypto->se;
    // Both lengths are sent in units of 4 bytes, so a 16-byte salt is 4 and a 32-byte key is 8;
    // vcryptCtx_Rx_ParseKM multiplies them back.
    km[14] = (unsigned char)(ctx->salt_len / 4);
    km[15] = (unsigned char)(ctx->sek_len / 4);
    memcpy(km + VYXCRYPT_KM_HDR, ctx->salt, ctx->salt_len);

    unsigned char keys[2 * VYXCRYPT_KEY_MAX];
    if (count == 2)
    {
        // Even key first.
        const bool even = parityIndex(ctx) == 0;
        // The order is fixed by parity and not by which key is current, because the receiver
        // assigns the unwrapped keys even first.
        memcpy(keys, even ? ctx->sek : alt_sek, ctx->sek_len);
        memcpy(keys + ctx->sek_len, even ? alt_sek : ctx->sek, ctx->sek_len);
    }
    else
    {
        memcpy(keys, ctx->sek, ctx->sek_len);
    }
    const size_t want = ctx->sek_len * count + VYXCRYPT_WRAP_EXTRA;
    const int n = vcryptWrapKey(ctx->kek, ctx->kek_len, keys, ctx->sek_len * count,
                                km + VYXCRYPT_KM_HDR + ctx->salt_len);
    srtSecureZero(keys, sizeof(keys));
    if (n < 0 || size_t(n) != want)
        return -1;
    ctx->KMmsg_len = VYXCRYPT_KM_HDR + ctx->salt_len + want;
    return 0;
}

// Loads the context's key into the cipher, assembles its KM message (with
// `alt_sek` as the other key when given) and resets its data prefix.
static int keyContext(vcrypt_Session_str* crypto, vcryptCtx* ctx, const unsigned char* alt_sek, uint32_t pkt_cnt)
{
    if (crypto->cipher->setkey(crypto->cipher_data, ctx, ctx->sek, ctx->sek_len) < 0)
        return -1;
    if (vcryptCtx_Tx_AsmKM(crypto, ctx, alt_sek) < 0)
        return -1;
    ctx->msg_info->resetCache(ctx->MSpfx_cache, VYXCRYPT_MSG_T_DATA, ctx->flags & 3);
    ctx->pkt_cnt = pkt_cnt;
    ctx->status = VYXCRYPT_CTX_S_KEYED;
    return 0;
}

// Gives the context a fresh salt and SEK. The salt and sek_len are set before the KEK is derived
// since the derivation reads both, and the KM message comes last because it needs all of them.
int vcryptCtx_Tx_Rekey(vcrypt_Session_str* crypto, vcryptCtx* ctx)
{
    ctx->salt_len = VYXCRYPT_SALT_MAX;
    if (RAND_bytes(ctx->salt, int(ctx->salt_len)) != 1)
        return -1;
    ctx->sek_len = ctx->cfg_key_len;
    if (ctx->sek_len > VYXCRYPT_KEY_MAX || RAND_bytes(ctx->sek, int(ctx->sek_len)) != 1)
        return -1;
    if (ctx->pwd_len && vcryptCtx_GenSecret(crypto, ctx) < 0)
        return -1;
    // The count starts at 1 because vcryptCtx_Tx_ManageKM takes 0 as a reason to switch keys at
    // once.
    if (keyContext(crypto, ctx, nullptr, 1) < 0)
        return -1;
    vcryptCtx* alt = ctx->alt;
    // If the other context's message still carries both keys, one of them is the key just
    // replaced, so it is rebuilt with its own key alone.
    if (alt->status >= VYXCRYPT_CTX_S_KEYED && kmHasBothKeys(alt) && vcryptCtx_Tx_AsmKM(crypto, alt, nullptr) < 0)
        return -1;
    return 0;
}

// Takes salt, SEK and KEK from the source's current sending context, but not the passphrase. A
// source that only receives has no current context and gives -1.
int vcryptCtx_Tx_CloneKey(vcrypt_Session_str* crypto, vcryptCtx* ctx, const vcrypt_Session_str* src)
{
    const vcryptCtx* s = src->ctx;
    if (!s)
        return -1;
    ctx->salt_len = s->salt_len;
    memcpy(ctx->salt, s->salt, s->salt_len);
    ctx->sek_len = s->sek_len;
    memcpy(ctx->sek, s->sek, s->sek_len);
    ctx->kek_len = s->kek_len;
    memcpy(ctx->kek, s->kek, s->kek_len);
    return keyContext(crypto, ctx, nullptr, 1);
}

// Prepares the other context with a new SEK while the current one keeps sending. Salt and KEK are
// carried over, so a receiver that sees the same salt need not repeat PBKDF2.
int vcryptCtx_Tx_Refresh(vcrypt_Session_str* crypto)
{
    vcryptCtx* ctx = crypto->ctx;
    vcryptCtx* nw = ctx->alt;
    nw->kek_len = ctx->kek_len;
    memcpy(nw->kek, ctx->kek, ctx->kek_len);
    nw->cfg_key_len = ctx->cfg_key_len;
    nw->pwd_len = ctx->pwd_len;
    memcpy(nw->pwd, ctx->pwd, ctx->pwd_len);
    nw->salt_len = ctx->salt_len;
    memcpy(nw->salt, ctx->salt, ctx->salt_len);
    nw->sek_len = ctx->sek_len;
    if (RAND_bytes(nw->sek, int(nw->sek_len)) != 1)
        return -1;
    // The new KM message carries both keys, so one announcement serves before and after the
    // switch. The count may start at 0 here, since this context is not yet current; in
    // VyxCrypt_Tx_Process the packet sent after the switch raises it to 1.
    return keyContext(crypto, nw, ctx->sek, 0);
}

// Starts announcing the next key and requests an immediate send. The current context's own message
// becomes redundant once the new one holds both keys.
int vcryptCtx_Tx_PreSwitch(vcrypt_Session_str* crypto)
{
    vcryptCtx* ctx = crypto->ctx;
    ctx->alt->flags |= VYXCRYPT_CTX_F_ANNOUNCE | VYXCRYPT_CTX_F_TTSEND;
    if (kmHasBothKeys(ctx->alt))
        ctx->flags &= ~VYXCRYPT_CTX_F_ANNOUNCE;
    return 0;
}

// Makes the prepared context current. The old one is only marked deprecated and keeps its key
// until the next refresh overwrites it.
int vcryptCtx_Tx_Switch(vcrypt_Session_str* crypto)
{
    vcryptCtx* ctx = crypto->ctx;
    ctx->status = VYXCRYPT_CTX_S_DEPRECATED;
    ctx->alt->flags |= VYXCRYPT_CTX_F_ANNOUNCE;
    ctx->alt->status = VYXCRYPT_CTX_S_ACTIVE;
    crypto->ctx = ctx->alt;
    return 0;
}

// Ends the overlap: the KM message is rebuilt without the retired key. With ANNOUNCE cleared on
// the old context, the next refresh can start.
int vcryptCtx_Tx_PostSwitch(vcrypt_Session_str* crypto)
{
    vcryptCtx* ctx = crypto->ctx;
    vcryptCtx* old = ctx->alt;
    old->status = VYXCRYPT_CTX_S_SARDY;
    old->flags &= ~VYXCRYPT_CTX_F_ANNOUNCE;
    if (kmHasBothKeys(ctx))
        return vcryptCtx_Tx_AsmKM(crypto, ctx, nullptr);
    return 0;
}

// Runs the key cycle from the packet count of the current context. With R = 1000 and P = 100 the
// next key is made and announced at count 901, the switch comes at 1001, and the old key is
// dropped from the KM message at count 101 of the new context.
int vcryptCtx_Tx_ManageKM(vcrypt_Session_str* crypto)
{
    vcryptCtx* ctx = crypto->ctx;
    if (!ctx)
        return -1;
    const uint32_t count = ctx->pkt_cnt;
    const uint64_t R = crypto->km_refresh_rate;
    const uint64_t P = crypto->km_pre_announce;
    if (count > R || count == 0)
    {
        vcryptCtx_Tx_Switch(crypto);
    }
    else if (int64_t(count) > int64_t(R) - int64_t(P) && !(ctx->alt->flags & VYXCRYPT_CTX_F_ANNOUNCE))
    {
        if (vcryptCtx_Tx_Refresh(crypto) < 0)
            return -1;
        vcryptCtx_Tx_PreSwitch(crypto);
    }
    else if (ctx->alt->status == VYXCRYPT_CTX_S_DEPRECATED && count > P)
    {
        if (vcryptCtx_Tx_PostSwitch(crypto) < 0)
            return -1;
    }

    // A period of zero turns the timed repeats off; KM messages then go out only when TTSEND is
    // set elsewhere.
    if (crypto->km_tx_period.sec || crypto->km_tx_period.usec)
    {
        vcryptTime now;
        nowTime(now);
        // Times are compared in 64-bit microseconds. km_tx_last starts at zero, so before the
        // first send the repeat counts as due.
        const int64_t due = (int64_t(crypto->km_tx_last.sec) + crypto->km_tx_period.sec) * 1000000 +
                            crypto->km_tx_last.usec + crypto->km_tx_period.usec;
        if (due < int64_t(now.sec) * 1000000 + now.usec)
        {
            for (vcryptCtx& c : crypto->ctx_pair)
                if (c.flags & VYXCRYPT_CTX_F_ANNOUNCE)
                    c.flags |= VYXCRYPT_CTX_F_TTSEND;
        }
    }
    return 0;
}

// Hands out pointers into the contexts' own caches, not copies; they hold good until that
// context's KM message is next assembled.
int vcryptCtx_Tx_InjectKM(vcrypt_Session_str* crypto, unsigned char** out_msgs, size_t* out_lens, int room)
{
    int n = 0;
    for (vcryptCtx& c : crypto->ctx_pair)
    {
        // A message that finds no room keeps its TTSEND flag and is offered again on the next
        // call.
        if (!(c.flags & VYXCRYPT_CTX_F_TTSEND) || n >= room)
            continue;
        out_msgs[n] = c.KMmsg_cache;
        out_lens[n] = c.KMmsg_len;
        ++n;
        c.flags &= ~VYXCRYPT_CTX_F_TTSEND;
    }
    if (n > 0)
        nowTime(crypto->km_tx_last);
    return n;
}

// The cipher takes the key first, so a refused length leaves the context's stored key and status
// as they were.
int vcryptCtx_Rx_Rekey(vcrypt_Session_str* crypto, vcryptCtx* ctx, const unsigned char* sek, size_t sek_len)
{
    if (crypto->cipher->setkey(crypto->cipher_data, ctx, sek, sek_len) < 0)
        return -1;
    memcpy(ctx->sek, sek, sek_len);
    ctx->sek_len = sek_len;
    ctx->status = VYXCRYPT_CTX_S_KEYED;
    return 0;
}

// Returns 0 when the keys are loaded, -1 for a malformed message or a failed setup step, and -2
// when unwrapping fails, as it does with a different passphrase.
int vcryptCtx_Rx_ParseKM(vcrypt_Session_str* crypto, const unsigned char* km, size_t len)
{
    if (!crypto || !km || len <= VYXCRYPT_KM_HDR || len > VYXCRYPT_KM_MAX)
        return -1;
    const size_t salt_len = size_t(km[14]) * 4;
    const size_t key_len = size_t(km[15]) * 4;
    const unsigned kflags = km[3] & 3;
    const size_t count = kflags == VYXCRYPT_MSG_F_xSEK ? 2 : 1;
    // These limits, a salt of at most 16 bytes and keys of 16, 24 or 32, must hold before anything
    // is copied into the contexts.
    if (km[14] > 4 || (km[15] != 4 && km[15] != 6 && km[15] != 8) || kflags == 0)
        return -1;
    // The length must match exactly. With a 16-byte salt and two 16-byte keys, 16 + 32 bytes and
    // the wrap overhead follow the header.
    if (len != VYXCRYPT_KM_HDR + VYXCRYPT_WRAP_EXTRA + salt_len + key_len * count)
        return -1;
    if (km[8] != VYXCRYPT_CTX_MODE_AESCTR || km[9] != 0 || km[10] != crypto->se)
        return -1;

    vcryptCtx* even = &crypto->ctx_pair[0];
    vcryptCtx* odd = &crypto->ctx_pair[1];
    // A repeated KM message with the same salt and key length skips the costly PBKDF2 run.
    // Checking the even context is enough because the loop below updates both alike.
    if (salt_len != even->salt_len || memcmp(even->salt, km + VYXCRYPT_KM_HDR, salt_len) != 0 ||
        key_len != even->sek_len)
    {
        for (vcryptCtx* c : {even, odd})
        {
            c->salt_len = salt_len;
            memcpy(c->salt, km + VYXCRYPT_KM_HDR, salt_len);
            c->sek_len = key_len;
            if (c->pwd_len && vcryptCtx_GenSecret(crypto, c) < 0)
                return -1;
        }
    }

    unsigned char keys[2 * VYXCRYPT_KEY_MAX];
    const int n = vcryptUnwrapKey(even->kek, even->kek_len, km + VYXCRYPT_KM_HDR + salt_len,
                                  len - VYXCRYPT_KM_HDR - salt_len, keys);
    if (n < 0 || size_t(n) != key_len * count)
    {
        srtSecureZero(keys, sizeof(keys));
        return -2;
    }
    int rc = 0;
    size_t at = 0;
    // The offset advances only past keys that are present, so a message with just the odd key is
    // read from the start of the buffer. A failure on one key does not stop the other from
    // loading.
    for (vcryptCtx* c : {even, odd})
    {
        const unsigned bit = c == even ? VYXCRYPT_MSG_F_eSEK : VYXCRYPT_MSG_F_oSEK;
        if (!(kflags & bit))
            continue;
        if (vcryptCtx_Rx_Rekey(crypto, c, keys + at, key_len) < 0)
            rc = -1;
        at += key_len;
        memcpy(c->KMmsg_cache, km, len);
        c->KMmsg_len = len;
    }
    srtSecureZero(keys, sizeof(keys));
    return rc;
}

// --- records ----------------------------------------------------------

int VyxCrypt_Create(const VyxCryptCfg* cfg, VyxCrypt_Handle* out)
{
    if (!cfg || !out)
        return -1;
    *out = nullptr;
    if (!(cfg->flags & VYXCRYPT_CFG_F_CRYPTO))
        return -1;
    if (cfg->key_len != 16 && cfg->key_len != 24 && cfg->key_len != 32)
        return -1;
    if (cfg->secret.typ == VYXCRYPT_SECTYPE_PASSPHRASE)
    {
        if (cfg->secret.len < 1 || cfg->secret.len > VYXCRYPT_PWD_MAX)
            return -1;
    }
    else if (cfg->secret.typ == VYXCRYPT_SECTYPE_KEK)
    {
        if (cfg->secret.len < cfg->key_len || cfg->secret.len > VYXCRYPT_KEY_MAX)
            return -1;
    }
    else
    {
        return -1;
    }
    if (!cfg->cipher || cfg->data_max_len == 0)
        return -1;

    int se;
    const vcryptMsgInfo* mi;
    switch (cfg->xport)
    {
    case VYXCRYPT_XPT_STANDALONE: se = VYXCRYPT_SE_TSUDP; mi = &vcryptMsg_STA_MsgInfo; break;
    case VYXCRYPT_XPT_SRT: se = VYXCRYPT_SE_TSSRT; mi = &vcryptMsg_SRT_MsgInfo; break;
    default: return -1;
    }

    // Session and input buffer share one zeroed allocation, which VyxCrypt_Close wipes and frees
    // as a single block.
    const size_t inbuf_siz = cfg->cipher->getinbuf ? 0 : roundUp16(cfg->data_max_len);
    unsigned char* mem = static_cast<unsigned char*>(calloc(1, sizeof(vcrypt_Session_str) + inbuf_siz));
    if (!mem)
        return -1;
    vcrypt_Session_str* c = reinterpret_cast<vcrypt_Session_str*>(mem);
    c->inbuf = inbuf_siz ? mem + sizeof(vcrypt_Session_str) : nullptr;
    c->inbuf_siz = inbuf_siz;
    c->se = se;
    c->msg_info = mi;
    c->cipher = cfg->cipher;
    c->data_max_len = cfg->data_max_len;
    c->km_tx_period.sec = long(cfg->km_tx_period_ms / 1000);
    // The rest of the division becomes microseconds: 1500 ms is stored as 1 s and 500000 us.
    c->km_tx_period.usec = long(cfg->km_tx_period_ms % 1000) * 1000;
    c->km_refresh_rate = cfg->km_refresh_rate_pkt;
    c->km_pre_announce = cfg->km_pre_announce_pkt;
    const bool tx = (cfg->flags & VYXCRYPT_CFG_F_TX) != 0;
    // Parity is fixed for the life of the session: slot 0 is even and slot 1 odd, as the KM parser
    // and the cipher's key slots assume.
    c->ctx_pair[0].flags = VYXCRYPT_MSG_F_eSEK | (tx ? VYXCRYPT_CTX_F_ENCRYPT : 0);
    c->ctx_pair[1].flags = VYXCRYPT_MSG_F_oSEK | (tx ? VYXCRYPT_CTX_F_ENCRYPT : 0);
    c->ctx_pair[0].alt = &c->ctx_pair[1];
    c->ctx_pair[1].alt = &c->ctx_pair[0];

    c->cipher_data = c->cipher->open(c->data_max_len);
    if (!c->cipher_data)
    {
        VyxCrypt_Close(c);
        return -1;
    }

    if (tx)
    {
        // Both contexts get the secret but only the even one gets a key; the odd one is keyed by
        // the first refresh.
        if (vcryptCtx_Tx_Init(c, &c->ctx_pair[0], cfg) < 0 || vcryptCtx_Tx_Init(c, &c->ctx_pair[1], cfg) < 0 ||
            vcryptCtx_Tx_Rekey(c, &c->ctx_pair[0]) < 0)
        {
            VyxCrypt_Close(c);
            return -1;
        }
        c->ctx = &c->ctx_pair[0];
        c->ctx->status = VYXCRYPT_CTX_S_ACTIVE;
        // Marks the first KM message for sending at once, so the receiver can get the key with the
        // first packets.
        c->ctx->flags |= VYXCRYPT_CTX_F_ANNOUNCE | VYXCRYPT_CTX_F_TTSEND;
    }
    else if (vcryptCtx_Rx_Init(c, &c->ctx_pair[0], cfg) < 0 || vcryptCtx_Rx_Init(c, &c->ctx_pair[1], cfg) < 0)
    {
        VyxCrypt_Close(c);
        return -1;
    }
    *out = c;
    return 0;
}

int VyxCrypt_Close(VyxCrypt_Handle h)
{
    if (!h)
        return -1;
    // Also used on a half-built session, where cipher_data may still be null.
    if (h->cipher && h->cipher_data)
        h->cipher->close(h->cipher_data);
    wipeCtx(h->ctx_pair[0]);
    wipeCtx(h->ctx_pair[1]);
    srtSecureZero(h, sizeof(*h) + h->inbuf_siz);
    free(h);
    return 0;
}

// Rebuilds a configuration from which a like session can be created. It holds the secret in the
// clear, so the caller has to wipe it after use, as VyxCrypt_Clone does.
int VyxCrypt_ExtractConfig(VyxCrypt_Handle h, VyxCryptCfg* cfg)
{
    if (!h || !cfg)
        return -1;
    const vcryptCtx* ctx = h->ctx ? h->ctx : &h->ctx_pair[0];
    memset(cfg, 0, sizeof(*cfg));
    cfg->flags = VYXCRYPT_CFG_F_CRYPTO | ((ctx->flags & VYXCRYPT_CTX_F_ENCRYPT) ? VYXCRYPT_CFG_F_TX : 0);
    // The passphrase takes precedence over the KEK, which in that case is only derived from one
    // salt.
    if (ctx->pwd_len)
    {
        cfg->secret.typ = VYXCRYPT_SECTYPE_PASSPHRASE;
        cfg->secret.len = ctx->pwd_len;
        memcpy(cfg->secret.str, ctx->pwd, ctx->pwd_len);
    }
    else
    {
        cfg->secret.typ = VYXCRYPT_SECTYPE_KEK;
        cfg->secret.len = ctx->kek_len;
        memcpy(cfg->secret.str, ctx->kek, ctx->kek_len);
    }
    cfg->cipher = h->cipher;
    // A receiver has no configured length and reports the one from its last KM message, or 0
    // before any has arrived.
    cfg->key_len = ctx->cfg_key_len ? ctx->cfg_key_len : ctx->sek_len;
    cfg->data_max_len = h->data_max_len;
    cfg->xport = h->se == VYXCRYPT_SE_TSSRT ? VYXCRYPT_XPT_SRT : VYXCRYPT_XPT_STANDALONE;
    cfg->km_tx_period_ms = unsigned(h->km_tx_period.sec * 1000 + h->km_tx_period.usec / 1000);
    cfg->km_refresh_rate_pkt = h->km_refresh_rate;
    cfg->km_pre_announce_pkt = h->km_pre_announce;
    return 0;
}

// Copies the secret and settings, not the session keys: a sending clone draws its own salt and SEK
// in VyxCrypt_Create.
int VyxCrypt_Clone(VyxCrypt_Handle src, bool tx, VyxCrypt_Handle* out)
{
    if (!src || !out)
        return -1;
    VyxCryptCfg cfg;
    if (VyxCrypt_ExtractConfig(src, &cfg) < 0)
        return -1;
    // Covers a receiving source that has seen no KM message yet; VyxCrypt_Create would refuse a
    // length of 0.
    if (cfg.key_len == 0)
        cfg.key_len = 16;
    if (tx)
        cfg.flags |= VYXCRYPT_CFG_F_TX;
    else
        cfg.flags &= ~VYXCRYPT_CFG_F_TX;
    const int rc = VyxCrypt_Create(&cfg, out);
    srtSecureZero(&cfg.secret, sizeof(cfg.secret));
    return rc;
}

// Gives the parity of the current key, 1 for even and 2 for odd. Key management can switch keys,
// so a value read before VyxCrypt_Tx_ManageKeys may be out of date after it.
int VyxCrypt_Tx_GetKeyFlags(VyxCrypt_Handle h)
{
    if (!h || !h->ctx)
        return -1;
    return int(h->ctx->flags & 3);
}

// Encrypts the payload in place and leaves key changes to VyxCrypt_Tx_ManageKeys. In the
// standalone format hdr must have room for the 8-byte prefix written into it.
int VyxCrypt_Tx_Data(VyxCrypt_Handle h, unsigned char* hdr, unsigned char* payload, size_t len)
{
    if (!h || !h->ctx || !hdr || (!payload && len))
        return -1;
    // The cipher's output buffer is sized from the maximum data length.
    if (len > h->data_max_len)
        return -1;
    vcryptCtx* ctx = h->ctx;
    h->msg_info->indexMsg(hdr, ctx->MSpfx_cache);
    const uint32_t pki = h->msg_info->getPki(hdr, false);
    const int rc = h->cipher->encrypt(h->cipher_data, ctx, hdr, h->msg_info->pfx_len, pki, payload, len, nullptr,
                                      nullptr, nullptr);
    // Only encrypted packets count towards the refresh limit, while a standalone message index is
    // used up even if encryption fails.
    if (rc >= 0)
        ++ctx->pkt_cnt;
    return rc;
}

int VyxCrypt_Tx_ManageKeys(VyxCrypt_Handle h, unsigned char** out_msgs, size_t* out_lens, int room)
{
    if (!h || !h->ctx || !out_msgs || !out_lens || room < 0)
        return -1;
    if (vcryptCtx_Tx_ManageKM(h) < 0)
        return -1;
    return vcryptCtx_Tx_InjectKM(h, out_msgs, out_lens, room);
}

// Returns the number of messages placed in out_msgs: any KM messages due, then the encrypted
// packet as the last. KM entries point into the contexts and the packet into the cipher's ring, so
// all must be sent or copied before later calls reuse that memory.
int VyxCrypt_Tx_Process(VyxCrypt_Handle h, unsigned char* msg, size_t len, unsigned char** out_msgs,
                        size_t* out_lens, int room)
{
    if (!h || !h->ctx || !msg || !out_msgs || !out_lens || room < 1)
        return -1;
    const size_t pfx = h->msg_info->pfx_len;
    // The first test keeps the subtraction in the second from wrapping round.
    if (len < pfx || len - pfx > h->data_max_len)
        return -1;
    if (vcryptCtx_Tx_ManageKM(h) < 0)
        return -1;
    // One slot is held back for the data message, which the cipher appends without checking for
    // room.
    int n = vcryptCtx_Tx_InjectKM(h, out_msgs, out_lens, room - 1);
    // Read only after key management, which may have made the other context current.
    vcryptCtx* ctx = h->ctx;
    h->msg_info->indexMsg(msg, ctx->MSpfx_cache);
    const uint32_t pki = h->msg_info->getPki(msg, false);
    if (h->cipher->encrypt(h->cipher_data, ctx, msg, pfx, pki, msg + pfx, len - pfx, out_msgs, out_lens, &n) < 0)
        return -1;
    ++ctx->pkt_cnt;
    return n;
}

// Returns the full buffer size, not data_len: a maximum of 1450 bytes gives 1456. There is one
// buffer per session, so each call hands out the same memory and its contents must be used before
// it is refilled.
int VyxCrypt_Tx_GetBuf(VyxCrypt_Handle h, size_t data_len, unsigned char** buf)
{
    if (!h || !buf || !h->inbuf)
        return -1;
    if (data_len > h->inbuf_siz)
        return -1;
    *buf = h->inbuf;
    return int(h->inbuf_siz);
}
