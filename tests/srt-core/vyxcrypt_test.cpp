// Cipher layer: published vectors for the primitives, KM messages, the
// counter block, record creation refusals and key rotation.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srtcore/vyxcrypt.h"

namespace
{
// Tests the key wrap, counter mode and PBKDF2 primitives first, then the VyxCrypt_Handle records
// that use them. The record tests recompute expected results with those same primitives, for
// instance deriving the key-encrypting key to open a KM message, so look at a failing vector test
// first. A shared builder supplies a valid configuration, and a case then changes the fields it is
// about. A record has two contexts, for the even and the odd key: ctx points to the sending one
// and ctx->alt to the other, and they trade places at a key switch.
std::vector<unsigned char> hex(const char* s)
{
    std::vector<unsigned char> v;
    // Takes two digits at a time and stops at the NUL, so an odd last digit is dropped and an
    // empty string gives an empty vector.
    for (; s[0] && s[1]; s += 2)
        v.push_back((unsigned char)std::stoul(std::string(s, 2), nullptr, 16));
    return v;
}

VyxCryptCfg passCfg(bool tx, size_t key_len, const char* pass = "a secret passphrase")
{
    VyxCryptCfg c;
    // Zeroes the bytes of secret.str behind the passphrase too; the 80-byte passphrase case relies
    // on them having a defined value.
    memset(&c, 0, sizeof(c));
    // Without the TX flag the record is a receiving one, for which VyxCrypt_Tx_GetKeyFlags returns
    // -1.
    c.flags = VYXCRYPT_CFG_F_CRYPTO | (tx ? VYXCRYPT_CFG_F_TX : 0);
    c.secret.typ = VYXCRYPT_SECTYPE_PASSPHRASE;
    c.secret.len = strlen(pass);
    // The text is copied without its NUL, so secret.len alone marks its end, and pass must fit in
    // secret.str.
    memcpy(c.secret.str, pass, c.secret.len);
    c.cipher = VyxCryptCipher_OpenSSL_EVP_CTR();
    c.key_len = key_len;
    c.data_max_len = 1500;
    c.xport = VYXCRYPT_XPT_SRT;
    // 2^24 packets per key with an announcement 2^16 packets ahead; the boundary checks in the
    // rotation test depend on these two values.
    c.km_refresh_rate_pkt = 1u << 24;
    c.km_pre_announce_pkt = 1u << 16;
    return c;
}

TEST(VyxCryptVectors, KeyWrapRfc3394)
{
    struct
    {
        const char *kek, *data, *wrapped;
    } cases[] = {
        // 4.1: 128-bit data with a 128-bit KEK.
        {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        // 4.2: 128-bit data with a 192-bit KEK.
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
         "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        // 4.6: 256-bit data with a 256-bit KEK.
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (auto& c : cases)
    {
        const auto kek = hex(c.kek), data = hex(c.data), want = hex(c.wrapped);
        // Wrapping adds 8 bytes, so 16 bytes of key data give 24 and 32 give 40. Both functions
        // return the number of bytes produced.
        std::vector<unsigned char> out(data.size() + 8), back(data.size());
        ASSERT_EQ(int(want.size()), vcryptWrapKey(kek.data(), kek.size(), data.data(), data.size(), out.data()));
        EXPECT_EQ(want, out) << c.wrapped;
        ASSERT_EQ(int(data.size()), vcryptUnwrapKey(kek.data(), kek.size(), want.data(), want.size(), back.data()));
        EXPECT_EQ(data, back);
        // A damaged wrap fails its integrity check.
        auto bad = want;
        // One flipped bit is enough, as unwrapping verifies the whole block.
        bad[5] ^= 1;
        EXPECT_EQ(-1, vcryptUnwrapKey(kek.data(), kek.size(), bad.data(), bad.size(), back.data()));
    }
}

TEST(VyxCryptVectors, CounterModeSp800_38a)
{
    // F.5.1 (AES-128), F.5.3 (AES-192) and F.5.5 (AES-256): four blocks
    // from the counter f0f1...feff.
    const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const auto plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct
    {
        const char *key, *cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (auto& c : cases)
    {
        // The counter ends in feff, so the second block uses ff00: the vectors also cover the
        // carry out of the last byte.
        const auto key = hex(c.key), want = hex(c.cipher);
        std::vector<unsigned char> out(plain.size());
        ASSERT_EQ(0, vcryptCtrEncrypt(key.data(), key.size(), iv.data(), plain.data(), plain.size(), out.data()));
        EXPECT_EQ(want, out) << c.key;
    }
}

TEST(VyxCryptVectors, Pbkdf2Rfc6070)
{
    struct
    {
        const char *pwd, *salt;
        int iter;
        const char* dk;
    } cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    };
    for (auto& c : cases)
    {
        const auto want = hex(c.dk);
        // The expected value sets the output length. The last row asks for 25 bytes, more than the
        // 20 that one HMAC-SHA1 block yields, so a second block has to be derived and cut.
        std::vector<unsigned char> out(want.size());
        ASSERT_EQ(0, vcryptPbkdf2(reinterpret_cast<const unsigned char*>(c.pwd), strlen(c.pwd),
                                  reinterpret_cast<const unsigned char*>(c.salt), strlen(c.salt), c.iter, out.data(),
                                  out.size()));
        EXPECT_EQ(want, out) << c.pwd << " " << c.iter;
    }
    // The embedded NUL case of the RFC: "pass\0word" / "sa\0lt", 16 bytes.
    const auto want = hex("56fa6aa75548099dcc37d7f03425e0c3");
    unsigned char out[16];
    // The lengths are written out because strlen would stop at the embedded NUL, giving 4 instead
    // of 9 and 2 instead of 5.
    ASSERT_EQ(0, vcryptPbkdf2(reinterpret_cast<const unsigned char*>("pass\0word"), 9,
                              reinterpret_cast<const unsigned char*>("sa\0lt"), 5, 4096, out, 16));
    EXPECT_EQ(want, std::vector<unsigned char>(out, out + 16));
}

TEST(VyxCryptLayer, CounterBlockCarriesThePacketIndex)
{
    unsigned char salt[16];
    for (int i = 0; i < 16; ++i)
        salt[i] = (unsigned char)(0xA0 + i);
    // Zeroing bytes 10 to 13 lets the index appear unmixed: 258 is 0x00000102, stored high byte
    // first, so bytes 12 and 13 become 01 and 02.
    memset(salt + 10, 0, 4);
    unsigned char iv[16];
    vcryptCounterBlock(salt, 1, iv);
    EXPECT_EQ(hex("a0a1a2a3a4a5a6a7a8a9000000010000"), std::vector<unsigned char>(iv, iv + 16));
    vcryptCounterBlock(salt, 258, iv);
    EXPECT_EQ(hex("a0a1a2a3a4a5a6a7a8a9000001020000"), std::vector<unsigned char>(iv, iv + 16));
    // Salt bytes 10-13 are XORed with the index; 14-15 (block counter) 0.
    salt[13] = 0x03;
    // With 0x03 in salt byte 13, the low index byte gives 0x02 ^ 0x03 = 0x01, while byte 12 stays
    // 0x01. The 0xFF in byte 15 must not reach the result.
    salt[15] = 0xFF;
    vcryptCounterBlock(salt, 258, iv);
    EXPECT_EQ(0x01, iv[12]);
    EXPECT_EQ(0x01, iv[13]);
    EXPECT_EQ(0, iv[14]);
    EXPECT_EQ(0, iv[15]);
}

TEST(VyxCryptLayer, KmMessagesOf56_72And104Bytes)
{
    struct
    {
        size_t key_len;
        bool both;
        // Size is 16 header bytes, 16 salt bytes, 8 for the wrap and the keys: 40 + 16 = 56 for
        // one 16-byte key, 40 + 2 * 32 = 104 for two 32-byte keys.
        size_t size;
    } cases[] = {{16, false, 56}, {16, true, 72}, {24, false, 64}, {32, true, 104}};
    for (auto& c : cases)
    {
        const VyxCryptCfg cfg = passCfg(true, c.key_len);
        VyxCrypt_Handle h = nullptr;
        ASSERT_EQ(0, VyxCrypt_Create(&cfg, &h));
        vcryptCtx* ctx = h->ctx;
        ASSERT_EQ(&h->ctx_pair[0], ctx);
        EXPECT_EQ(unsigned(VYXCRYPT_CTX_S_ACTIVE), ctx->status);
        EXPECT_EQ(1, VyxCrypt_Tx_GetKeyFlags(h));
        // A refresh puts a new key into the alternate context, and the message cached there
        // carries both keys. The sending context is not switched by this, which is why the message
        // is taken from alt.
        if (c.both) { ASSERT_EQ(0, vcryptCtx_Tx_Refresh(h)); }
        const vcryptCtx* msgctx = c.both ? ctx->alt : ctx;
        const unsigned char* km = msgctx->KMmsg_cache;
        ASSERT_EQ(c.size, msgctx->KMmsg_len);
        EXPECT_EQ(0x12, km[0]);
        EXPECT_EQ(0x20, km[1]);
        EXPECT_EQ(0x29, km[2]);
        // One bit per key: 1 for the even key, 3 when the odd key's 2 is added.
        EXPECT_EQ(c.both ? 3 : 1, km[3]);
        // The OR is zero only if the four bytes are all zero.
        EXPECT_EQ(0, km[4] | km[5] | km[6] | km[7]);
        EXPECT_EQ(2, km[8]);
        EXPECT_EQ(0, km[9]);
        // 2 goes with the SRT transport of this configuration; the standalone transport gives 1 in
        // the creation test.
        EXPECT_EQ(2, km[10]);
        EXPECT_EQ(0, km[11] | km[12] | km[13]);
        // Lengths are in units of 4 bytes: 4 stands for the 16-byte salt, and a 24-byte key gives
        // 6 in the next byte.
        EXPECT_EQ(4, km[14]);
        EXPECT_EQ(c.key_len / 4, km[15]);
        EXPECT_EQ(0, memcmp(km + 16, msgctx->salt, 16));

        // The wrapped keys come back with the key-encrypting key derived
        // from the passphrase over the last 8 salt bytes, even key first.
        unsigned char kek[32], keys[64];
        // The derived key is as long as the data key it protects. Changing the 2048 iterations or
        // the salt range on one side only would stop the keys from unwrapping.
        ASSERT_EQ(0, vcryptPbkdf2(cfg.secret.str, cfg.secret.len, msgctx->salt + 8, 8, 2048, kek, c.key_len));
        const size_t n = c.both ? 2 : 1;
        // The wrapped part starts after header and salt. For 72 bytes that leaves 40, which unwrap
        // to 32: two 16-byte keys, the even one in front.
        ASSERT_EQ(int(c.key_len * n), vcryptUnwrapKey(kek, c.key_len, km + 32, c.size - 32, keys));
        EXPECT_EQ(0, memcmp(keys, h->ctx_pair[0].sek, c.key_len));
        if (c.both)
        {
            EXPECT_EQ(0, memcmp(keys + c.key_len, h->ctx_pair[1].sek, c.key_len));
        }

        // A receive record with the same passphrase takes the keys.
        VyxCryptCfg rcfg = passCfg(false, 0);
        rcfg.key_len = c.key_len;
        VyxCrypt_Handle r = nullptr;
        ASSERT_EQ(0, VyxCrypt_Create(&rcfg, &r));
        EXPECT_EQ(-1, VyxCrypt_Tx_GetKeyFlags(r));
        ASSERT_EQ(0, vcryptCtx_Rx_ParseKM(r, km, c.size));
        // A parsed key is only KEYED here, whereas the sender's first context is ACTIVE right
        // after creation.
        EXPECT_EQ(unsigned(VYXCRYPT_CTX_S_KEYED), r->ctx_pair[0].status);
        EXPECT_EQ(0, memcmp(r->ctx_pair[0].sek, h->ctx_pair[0].sek, c.key_len));
        if (c.both)
        {
            EXPECT_EQ(0, memcmp(r->ctx_pair[1].sek, h->ctx_pair[1].sek, c.key_len));
        }
        // Malformed: wrong total length, cipher, encapsulation.
        std::vector<unsigned char> bad(km, km + c.size);
        // Each refusal has one cause: the length is wrong here, then byte 8, which is restored
        // before byte 10 is changed.
        EXPECT_EQ(-1, vcryptCtx_Rx_ParseKM(r, bad.data(), c.size - 4));
        bad[8] = 1;
        EXPECT_EQ(-1, vcryptCtx_Rx_ParseKM(r, bad.data(), c.size));
        bad[8] = 2;
        bad[10] = 1;
        EXPECT_EQ(-1, vcryptCtx_Rx_ParseKM(r, bad.data(), c.size));
        VyxCrypt_Close(r);

        // Another passphrase: the keys do not unwrap.
        VyxCryptCfg wcfg = passCfg(false, c.key_len, "not the secret");
        ASSERT_EQ(0, VyxCrypt_Create(&wcfg, &r));
        // -2 tells a failed unwrap apart from the -1 of a malformed message, so a wrong passphrase
        // can be recognised.
        EXPECT_EQ(-2, vcryptCtx_Rx_ParseKM(r, km, c.size));
        VyxCrypt_Close(r);
        EXPECT_EQ(0, VyxCrypt_Close(h));
    }
    EXPECT_EQ(-1, VyxCrypt_Close(nullptr));
}

TEST(VyxCryptLayer, DataIsAesCounterModeOverTheSequenceNumber)
{
    const VyxCryptCfg cfg = passCfg(true, 16);
    VyxCrypt_Handle h = nullptr;
    ASSERT_EQ(0, VyxCrypt_Create(&cfg, &h));
    // The first header word is the packet index that enters the counter block; 258 fills two of
    // its bytes, so a byte-order mistake would show.
    uint32_t hdr[4] = {258, 0x88000001u, 1234, 99};
    std::vector<unsigned char> plain(1316), data;
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = (unsigned char)(i * 7);
    data = plain;
    ASSERT_EQ(0, VyxCrypt_Tx_Data(h, reinterpret_cast<unsigned char*>(hdr), data.data(), data.size()));
    EXPECT_NE(plain, data);
    // The count is 1 on a new context, so one packet brings it to 2. The rotation thresholds below
    // are counted from that start.
    EXPECT_EQ(2u, h->ctx->pkt_cnt);
    unsigned char iv[16];
    vcryptCounterBlock(h->ctx->salt, 258, iv);
    std::vector<unsigned char> back(data.size());
    // Counter mode XORs a key stream, so encrypting again with the same key and counter block
    // restores the plain text.
    ASSERT_EQ(0, vcryptCtrEncrypt(h->ctx->sek, 16, iv, data.data(), data.size(), back.data()));
    EXPECT_EQ(plain, back);

    // The output buffer is sized from the maximum data length: longer
    // payloads are refused and left alone.
    std::vector<unsigned char> big(1501, 0x5A), orig = big;
    // One byte over the data_max_len of 1500.
    EXPECT_EQ(-1, VyxCrypt_Tx_Data(h, reinterpret_cast<unsigned char*>(hdr), big.data(), big.size()));
    EXPECT_EQ(orig, big);
    EXPECT_EQ(-1, VyxCrypt_Tx_Data(nullptr, reinterpret_cast<unsigned char*>(hdr), data.data(), 10));

    // With output slots the encrypted message goes out behind the prefix.
    unsigned char* msgs[3];
    size_t lens[3];
    std::vector<unsigned char> msg(16 + 100, 1);
    memcpy(msg.data(), hdr, 16);
    // The message is passed in one piece, a 16-byte header and 100 bytes of payload. The header
    // comes out unchanged in front of the encrypted payload, hence 116 bytes.
    const int n = VyxCrypt_Tx_Process(h, msg.data(), msg.size(), msgs, lens, 3);
    ASSERT_EQ(2, n);   // the first key's KM message is due, then the data
    EXPECT_EQ(56u, lens[0]);
    EXPECT_EQ(0x12, msgs[0][0]);
    EXPECT_EQ(116u, lens[1]);
    EXPECT_EQ(0, memcmp(msgs[1], hdr, 16));
    VyxCrypt_Close(h);
}

TEST(VyxCryptLayer, CreateRefusals)
{
    // A non-null start value shows that a refused creation sets the handle to null instead of
    // leaving it alone.
    VyxCrypt_Handle h = reinterpret_cast<VyxCrypt_Handle>(1);
    VyxCryptCfg c = passCfg(true, 20);
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    EXPECT_EQ(nullptr, h);
    // The configuration is rebuilt before most cases so that one bad field does not hide another;
    // only the two secret lengths, 0 and 81, share one.
    c = passCfg(true, 16);
    c.secret.len = 0;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    c.secret.len = 81;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    c = passCfg(true, 16);
    c.flags = VYXCRYPT_CFG_F_TX;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    c = passCfg(true, 16);
    c.cipher = nullptr;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    c = passCfg(true, 16);
    c.data_max_len = 0;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    c = passCfg(true, 16);
    c.xport = 2;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    // A key-encrypting key shorter than the key.
    c = passCfg(true, 24);
    c.secret.typ = VYXCRYPT_SECTYPE_KEK;
    c.secret.len = 16;
    EXPECT_EQ(-1, VyxCrypt_Create(&c, &h));
    // Accepted edges: 80-byte passphrase, a direct key-encrypting key,
    // the standalone transport.
    c = passCfg(true, 32);
    // The length now reaches past the text into the zero bytes behind it, which count as part of
    // the passphrase.
    c.secret.len = 80;
    ASSERT_EQ(0, VyxCrypt_Create(&c, &h));
    VyxCrypt_Close(h);
    c = passCfg(true, 16);
    // The first 16 bytes of the text now serve directly as the key-encrypting key, just long
    // enough for a 16-byte key.
    c.secret.typ = VYXCRYPT_SECTYPE_KEK;
    c.secret.len = 16;
    c.xport = VYXCRYPT_XPT_STANDALONE;
    ASSERT_EQ(0, VyxCrypt_Create(&c, &h));
    EXPECT_EQ(1, h->ctx->KMmsg_cache[10]);
    EXPECT_EQ(56u, h->ctx->KMmsg_len);
    VyxCrypt_Handle rx = nullptr;
    // The clone receives although its source sends. That it can open the source's KM message shows
    // that it holds the same key-encrypting key. Both records are closed separately.
    ASSERT_EQ(0, VyxCrypt_Clone(h, false, &rx));
    EXPECT_EQ(0, vcryptCtx_Rx_ParseKM(rx, h->ctx->KMmsg_cache, h->ctx->KMmsg_len));
    EXPECT_EQ(0, memcmp(rx->ctx_pair[0].sek, h->ctx->sek, 16));
    VyxCrypt_Close(rx);
    VyxCrypt_Close(h);
}

// Drives ManageKeys and Tx_Data packet by packet; returns the packet count
// at which the odd key was first announced and at which it took over.
struct Rotation
{
    // 0 means not seen yet, which works because packets are numbered from 1. postSwitched is the
    // packet at which the replaced key reached VYXCRYPT_CTX_S_SARDY.
    uint32_t announced = 0, switched = 0, postSwitched = 0;
};

Rotation rotate(VyxCrypt_Handle h, uint32_t packets)
{
    Rotation r;
    uint32_t hdr[4] = {1, 0, 0, 0};
    unsigned char pay[16] = {};
    unsigned char* msgs[2];
    size_t lens[2];
    for (uint32_t i = 1; i <= packets; ++i)
    {
        // Keys are managed before the packet is encrypted, so the thresholds see the count without
        // the current packet and a switch already applies to it.
        const int n = VyxCrypt_Tx_ManageKeys(h, msgs, lens, 2);
        // A length of 72 picks out the message with two 16-byte keys; the first key's own message
        // is 56 bytes and is not counted as an announcement. Other key lengths would need another
        // number.
        if (n > 0 && !r.announced && lens[0] == 72)
            r.announced = i;
        if (!r.switched && VyxCrypt_Tx_GetKeyFlags(h) == 2)
            r.switched = i;
        // After the switch alt is the old even key, so its status shows when it retires.
        if (r.switched && !r.postSwitched && h->ctx->alt->status == VYXCRYPT_CTX_S_SARDY)
            r.postSwitched = i;
        EXPECT_EQ(0, VyxCrypt_Tx_Data(h, reinterpret_cast<unsigned char*>(hdr), pay, sizeof(pay)));
        // The index must move on, because two packets with the same key and index would be
        // encrypted with the same key stream.
        ++hdr[0];
    }
    return r;
}

TEST(VyxCryptLayer, RotationThresholds)
{
    VyxCryptCfg c = passCfg(true, 16);
    c.km_refresh_rate_pkt = 10;
    c.km_pre_announce_pkt = 4;
    VyxCrypt_Handle h = nullptr;
    ASSERT_EQ(0, VyxCrypt_Create(&c, &h));
    // Packet i is sent with count i before it: the odd key is announced
    // (a KM message with both keys) once the count exceeds 10 - 4, takes
    // over once it exceeds 10, and the even key retires once the new
    // key's count exceeds 4.
    const Rotation r = rotate(h, 20);
    // Packet 7 is the first with a count above 6, and packet 11 the first above 10. The new key
    // then sends packets 11 to 15, so its count is 5 at packet 16, above the limit of 4.
    EXPECT_EQ(7u, r.announced);
    EXPECT_EQ(11u, r.switched);
    EXPECT_EQ(16u, r.postSwitched);
    EXPECT_EQ(unsigned(VYXCRYPT_CTX_S_ACTIVE), h->ctx->status);
    // After the retirement the active key's message holds its key alone.
    EXPECT_EQ(56u, h->ctx->KMmsg_len);
    // 2 is the odd key's bit alone; the even key's 1 is gone.
    EXPECT_EQ(2, h->ctx->KMmsg_cache[3]);
    VyxCrypt_Close(h);

    // The defaults: R = 2^24, P = 2^16, checked at the boundaries.
    c = passCfg(true, 16);
    ASSERT_EQ(0, VyxCrypt_Create(&c, &h));
    // Writing the count directly avoids sending millions of packets: 16777216 - 65536 = 16711680.
    // Both thresholds are strict, so the exact value does nothing and one more triggers the step.
    h->ctx->pkt_cnt = 16711680;   // = R - P: nothing yet
    ASSERT_EQ(0, vcryptCtx_Tx_ManageKM(h));
    EXPECT_FALSE(h->ctx->alt->flags & VYXCRYPT_CTX_F_ANNOUNCE);
    h->ctx->pkt_cnt = 16711681;
    ASSERT_EQ(0, vcryptCtx_Tx_ManageKM(h));
    EXPECT_TRUE(h->ctx->alt->flags & VYXCRYPT_CTX_F_ANNOUNCE);
    // Announcing does not switch: the even key keeps encrypting until the refresh threshold is
    // passed.
    EXPECT_EQ(1, VyxCrypt_Tx_GetKeyFlags(h));
    h->ctx->pkt_cnt = 16777216;   // = R: still the even key
    ASSERT_EQ(0, vcryptCtx_Tx_ManageKM(h));
    EXPECT_EQ(1, VyxCrypt_Tx_GetKeyFlags(h));
    h->ctx->pkt_cnt = 16777217;
    ASSERT_EQ(0, vcryptCtx_Tx_ManageKM(h));
    EXPECT_EQ(2, VyxCrypt_Tx_GetKeyFlags(h));
    // The replaced key is only deprecated at first; it retires later, once the new key has sent
    // enough packets.
    EXPECT_EQ(unsigned(VYXCRYPT_CTX_S_DEPRECATED), h->ctx->alt->status);
    VyxCrypt_Close(h);
}
}  // namespace
