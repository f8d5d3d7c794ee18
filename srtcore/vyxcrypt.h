// VyxCrypt: the media encryption layer under the encryption control.
//
// A crypto record holds two cipher contexts (even and odd stream-encrypting
// key), encrypts payloads with AES in counter mode through OpenSSL EVP and
// builds the key-material (KM) messages that carry the keys to the peer,
// wrapped (RFC 3394) with a key-encrypting key given directly or derived
// from a passphrase (PBKDF2-HMAC-SHA1).
//
// KM message, byte by byte: 0x12 (version 1, type KM), 0x20 0x29, key flags
// (1 even, 2 odd, 3 both), 4 bytes key-encrypting key index 0, cipher 2,
// authentication 0, stream encapsulation (2 SRT, 1 standalone UDP), 3
// reserved bytes, salt length / 4, key length / 4, the salt, then the
// wrapped key or keys (even first): 24 + salt + key length x count bytes.
//
// No lock: a record is used by one thread at a time. Secrets, keys and
// key-encrypting keys are wiped when a record is closed.
#ifndef MORVU_SRTCORE_VYXCRYPT_H
#define MORVU_SRTCORE_VYXCRYPT_H

#include <stddef.h>
#include <stdint.h>

// Configuration flags.
const unsigned VYXCRYPT_CFG_F_TX = 0x01;       // send side
const unsigned VYXCRYPT_CFG_F_CRYPTO = 0x02;   // encryption wanted

// Secret types.
const int VYXCRYPT_SECTYPE_KEK = 1;
const int VYXCRYPT_SECTYPE_PASSPHRASE = 2;

// Transports.
const int VYXCRYPT_XPT_STANDALONE = 0;
const int VYXCRYPT_XPT_SRT = 1;

// Stream encapsulation written into KM messages.
const int VYXCRYPT_SE_TSUDP = 1;
const int VYXCRYPT_SE_TSSRT = 2;

// Key flags of a message.
const unsigned VYXCRYPT_MSG_F_eSEK = 0x01;
const unsigned VYXCRYPT_MSG_F_oSEK = 0x02;
const unsigned VYXCRYPT_MSG_F_xSEK = 0x03;

// Cipher context flags (bits 0-1: key parity).
const unsigned VYXCRYPT_CTX_F_ENCRYPT = 0x100;
const unsigned VYXCRYPT_CTX_F_ANNOUNCE = 0x200;
const unsigned VYXCRYPT_CTX_F_TTSEND = 0x400;

// Cipher context status.
enum
{
    VYXCRYPT_CTX_S_INIT = 1,
    VYXCRYPT_CTX_S_SARDY = 2,     // secret ready
    VYXCRYPT_CTX_S_KEYED = 3,
    VYXCRYPT_CTX_S_ACTIVE = 4,
    VYXCRYPT_CTX_S_DEPRECATED = 5
};

const unsigned VYXCRYPT_CTX_MODE_AESCTR = 2;
const size_t VYXCRYPT_PWD_MAX = 80;
const size_t VYXCRYPT_SALT_MAX = 16;
const size_t VYXCRYPT_KEY_MAX = 32;
const size_t VYXCRYPT_KM_MAX = 104;
const size_t VYXCRYPT_KM_HDR = 16;       // bytes in front of the salt
const size_t VYXCRYPT_WRAP_EXTRA = 8;    // RFC 3394 integrity block
const size_t VYXCRYPT_PFX_MAX = 16;
const int VYXCRYPT_PBKDF2_ITER = 2048;

struct vcryptCtx;
struct vcrypt_Session_str;

struct VyxCryptSecret
{
    int typ;
    size_t len;
    unsigned char str[VYXCRYPT_PWD_MAX];
};

// Cipher record: the operations of one cipher implementation.
struct VyxCryptCipherOps
{
    void* (*open)(size_t max_len);
    int (*close)(void* cipher_data);
    int (*setkey)(void* cipher_data, vcryptCtx* ctx, const unsigned char* key, size_t key_len);
    // Encrypts `len` bytes of `data` with the counter block of `pki`. With
    // out_msgs null the result replaces the data; otherwise the prefix and
    // the result go out as one message in slot *nb_out (which is counted up).
    int (*encrypt)(void* cipher_data, vcryptCtx* ctx, const unsigned char* pfx, size_t pfx_len, uint32_t pki,
                   unsigned char* data, size_t len, unsigned char** out_msgs, size_t* out_lens, int* nb_out);
    int (*decrypt)(void* cipher_data, vcryptCtx* ctx, const unsigned char* pfx, size_t pfx_len, uint32_t pki,
                   unsigned char* data, size_t len, unsigned char** out_msgs, size_t* out_lens, int* nb_out);
    int (*getinbuf)(void* cipher_data, size_t len, unsigned char** buf);   // absent here
};
typedef const VyxCryptCipherOps* VyxCryptCipher;

VyxCryptCipher VyxCryptCipher_OpenSSL_EVP_CTR();
VyxCryptCipher VyxCryptCipher_OpenSSL_EVP();
VyxCryptCipher VyxCryptCipher_Get_Instance();

struct VyxCryptCfg
{
    unsigned flags;
    VyxCryptSecret secret;
    VyxCryptCipher cipher;
    size_t key_len;
    size_t data_max_len;
    int xport;
    unsigned km_tx_period_ms;
    unsigned km_refresh_rate_pkt;
    unsigned km_pre_announce_pkt;
};

// Message format of a transport.
struct vcryptMsgInfo
{
    size_t hdr_len;
    size_t pfx_len;
    unsigned (*getKeyFlags)(const unsigned char* msg);
    uint32_t (*getPki)(const unsigned char* msg, bool nwk_order);
    void (*setPki)(unsigned char* msg, uint32_t pki);
    void (*resetCache)(unsigned char* pfx, unsigned msg_type, unsigned key_flags);
    void (*indexMsg)(unsigned char* msg, unsigned char* pfx);
    int (*parseMsg)(const unsigned char* msg);   // 1 data, 2 KM, 0 unknown, -1 error
};

extern const vcryptMsgInfo vcryptMsg_SRT_MsgInfo;
extern const vcryptMsgInfo vcryptMsg_STA_MsgInfo;

const unsigned VYXCRYPT_MSG_T_DATA = 1;
const unsigned VYXCRYPT_MSG_T_KM = 2;

struct vcryptCtx
{
    vcryptCtx* alt;
    unsigned flags;
    unsigned status;
    unsigned mode;
    size_t cfg_key_len;
    size_t pwd_len;
    unsigned char pwd[VYXCRYPT_PWD_MAX];
    size_t salt_len;
    unsigned char salt[VYXCRYPT_SALT_MAX];
    size_t sek_len;
    unsigned char sek[VYXCRYPT_KEY_MAX];
    // Key-encrypting key: the raw AES key the EVP wrap cipher is given
    // (the wrap direction follows the context's encrypt flag).
    size_t kek_len;
    unsigned char kek[VYXCRYPT_KEY_MAX];
    const vcryptMsgInfo* msg_info;
    uint32_t pkt_cnt;
    size_t KMmsg_len;
    unsigned char KMmsg_cache[VYXCRYPT_PFX_MAX + VYXCRYPT_KM_MAX];
    unsigned char MSpfx_cache[VYXCRYPT_PFX_MAX];
};

struct vcryptTime
{
    long sec;
    long usec;
};

struct vcrypt_Session_str
{
    vcryptCtx ctx_pair[2];   // even first
    vcryptCtx* ctx;          // active context
    VyxCryptCipher cipher;
    void* cipher_data;
    unsigned char* inbuf;
    size_t inbuf_siz;
    int se;
    const vcryptMsgInfo* msg_info;
    size_t data_max_len;
    vcryptTime km_tx_period;
    vcryptTime km_tx_last;
    unsigned km_refresh_rate;
    unsigned km_pre_announce;
};
typedef vcrypt_Session_str* VyxCrypt_Handle;

int VyxCrypt_Create(const VyxCryptCfg* cfg, VyxCrypt_Handle* out);
int VyxCrypt_Close(VyxCrypt_Handle h);
int VyxCrypt_Clone(VyxCrypt_Handle src, bool tx, VyxCrypt_Handle* out);
int VyxCrypt_ExtractConfig(VyxCrypt_Handle h, VyxCryptCfg* out);
int VyxCrypt_Tx_GetKeyFlags(VyxCrypt_Handle h);
// Encrypts `payload` in place; `hdr` is the 16-byte packet header (host
// order words for SRT). 0 or -1; refuses lengths above the maximum.
int VyxCrypt_Tx_Data(VyxCrypt_Handle h, unsigned char* hdr, unsigned char* payload, size_t len);
// Key management, due KM messages and the encrypted message into the
// slots; returns the number of slots used or -1.
int VyxCrypt_Tx_Process(VyxCrypt_Handle h, unsigned char* msg, size_t len, unsigned char** out_msgs,
                        size_t* out_lens, int room);
int VyxCrypt_Tx_ManageKeys(VyxCrypt_Handle h, unsigned char** out_msgs, size_t* out_lens, int room);
int VyxCrypt_Tx_GetBuf(VyxCrypt_Handle h, size_t data_len, unsigned char** buf);

int vcryptCtx_Tx_Init(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptCfg* cfg);
int vcryptCtx_Rx_Init(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptCfg* cfg);
int vcryptCtx_SetSecret(vcrypt_Session_str* crypto, vcryptCtx* ctx, const VyxCryptSecret* secret);
int vcryptCtx_GenSecret(vcrypt_Session_str* crypto, vcryptCtx* ctx);
int vcryptCtx_Tx_Rekey(vcrypt_Session_str* crypto, vcryptCtx* ctx);
int vcryptCtx_Tx_CloneKey(vcrypt_Session_str* crypto, vcryptCtx* ctx, const vcrypt_Session_str* src);
int vcryptCtx_Tx_Refresh(vcrypt_Session_str* crypto);
int vcryptCtx_Tx_AsmKM(vcrypt_Session_str* crypto, vcryptCtx* ctx, const unsigned char* alt_sek);
int vcryptCtx_Tx_PreSwitch(vcrypt_Session_str* crypto);
int vcryptCtx_Tx_Switch(vcrypt_Session_str* crypto);
int vcryptCtx_Tx_PostSwitch(vcrypt_Session_str* crypto);
int vcryptCtx_Tx_ManageKM(vcrypt_Session_str* crypto);
int vcryptCtx_Tx_InjectKM(vcrypt_Session_str* crypto, unsigned char** out_msgs, size_t* out_lens, int room);
int vcryptCtx_Rx_Rekey(vcrypt_Session_str* crypto, vcryptCtx* ctx, const unsigned char* sek, size_t sek_len);
// 0, -1 for a malformed message or a failed key schedule, -2 when the keys
// do not unwrap (wrong secret).
int vcryptCtx_Rx_ParseKM(vcrypt_Session_str* crypto, const unsigned char* km, size_t len);

// RFC 3394 key wrap with the default initial value through EVP; out needs
// in_len + 8 bytes (wrap) or in_len - 8 (unwrap). Bytes written, or -1.
int vcryptWrapKey(const unsigned char* kek, size_t kek_len, const unsigned char* in, size_t in_len,
                  unsigned char* out);
int vcryptUnwrapKey(const unsigned char* kek, size_t kek_len, const unsigned char* in, size_t in_len,
                    unsigned char* out);
// AES counter mode with the initial counter `iv` (16, 24 or 32-byte key).
int vcryptCtrEncrypt(const unsigned char* key, size_t key_len, const unsigned char iv[16], const unsigned char* in,
                     size_t len, unsigned char* out);
// PBKDF2 with HMAC-SHA1.
int vcryptPbkdf2(const unsigned char* pwd, size_t pwd_len, const unsigned char* salt, size_t salt_len, int iter,
                 unsigned char* out, size_t out_len);
// Counter block of AES counter mode for a packet index.
void vcryptCounterBlock(const unsigned char* salt, uint32_t pki, unsigned char iv[16]);

#endif
