// Key-material messages from arbitrary bytes, parsed by a receive record.
// The first byte picks the secret (a passphrase, whose key-encrypting key is
// derived again for a new salt, or a key-encrypting key given directly) and
// the transport; the rest is the KM message. A parse must read nothing past
// the input, and keys taken must be usable for data.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "srtcore/vyxcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    VyxCryptCfg cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.flags = VYXCRYPT_CFG_F_CRYPTO;
    if (mode & 1)
    {
        cfg.secret.typ = VYXCRYPT_SECTYPE_PASSPHRASE;
        cfg.secret.len = 10;
        memcpy(cfg.secret.str, "passphrase", 10);
    }
    else
    {
        cfg.secret.typ = VYXCRYPT_SECTYPE_KEK;
        cfg.secret.len = 16u + 8u * ((mode >> 2) % 3);
        memset(cfg.secret.str, 0x42, cfg.secret.len);
    }
    cfg.cipher = VyxCryptCipher_Get_Instance();
    cfg.key_len = 16;
    cfg.data_max_len = 1500;
    cfg.xport = (mode & 2) ? VYXCRYPT_XPT_SRT : VYXCRYPT_XPT_STANDALONE;
    VyxCrypt_Handle h = nullptr;
    if (VyxCrypt_Create(&cfg, &h) != 0)
        abort();
    // A heap copy of exactly the input, so that a read past it is caught.
    const size_t n = size - 1;
    unsigned char* km = static_cast<unsigned char*>(malloc(n ? n : 1));
    memcpy(km, data + 1, n);
    const int rc = vcryptCtx_Rx_ParseKM(h, km, n);
    if (rc == 0)
    {
        for (const vcryptCtx& c : h->ctx_pair)
            if (c.status == VYXCRYPT_CTX_S_KEYED && c.sek_len != 16 && c.sek_len != 24 && c.sek_len != 32)
                abort();
    }
    else if (rc != -1 && rc != -2)
    {
        abort();
    }
    // The format classifier over the same bytes.
    if (n >= 16)
        (void)h->msg_info->parseMsg(km);
    free(km);
    VyxCrypt_Close(h);
    return 0;
}
