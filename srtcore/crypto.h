// Encryption control of a connection: the passphrase copy, the key lengths,
// the key-material states reported by the socket options, the outgoing
// key-material slots and the evaluation of the peer's KMRSP.
//
// This build creates no keys and no cipher contexts: both outgoing slots
// stay empty (so a caller with a passphrase cannot build its handshake), a
// peer's KMREQ produces no answer, and decrypt leaves packets unchanged.
//
// No lock: used by the thread that runs the handshake or control
// processing; the states are 32-bit values read and written whole.
#ifndef MORVU_SRTCORE_CRYPTO_H
#define MORVU_SRTCORE_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "srtcore/handshake.h"

class CUDT;
class CPacket;
struct vcrypt_Session_str;

enum SRT_KM_STATE : int32_t
{
    SRT_KM_S_UNSECURED = 0,
    SRT_KM_S_SECURING = 1,
    SRT_KM_S_SECURED = 2,
    SRT_KM_S_NOSECRET = 3,
    SRT_KM_S_BADSECRET = 4
};

// "UNSECURED" .. "BADSECRET", "??? (N)" for any other value.
std::string KmStateStr(SRT_KM_STATE state);

enum Whether2RegenKm
{
    DONT_REGEN_KM = 0,
    REGEN_KM = 1
};

// Extension commands of the handshake and of the legacy control messages.
enum SrtCommand
{
    SRT_CMD_NONE = -1,
    SRT_CMD_REJECT = 0,
    SRT_CMD_HSREQ = 1,
    SRT_CMD_HSRSP = 2,
    SRT_CMD_KMREQ = 3,
    SRT_CMD_KMRSP = 4,
    SRT_CMD_SID = 5,
    SRT_CMD_SMOOTHER = 6,
    SRT_CMD_FILTER = 7
};

// The secret a connection encrypts with.
struct SRT_CRYPTO_SECRET
{
    enum
    {
        SRT_CTYPE_KEK = 1,
        SRT_CTYPE_PASSPHRASE = 2
    };
    int32_t typ;
    size_t len;
    unsigned char str[80];
};

// Wipes a secret so that the compiler cannot drop the stores.
void srtSecureZero(void* p, size_t n);

class CCryptoControl
{
public:
    static const size_t SRT_KMR_KMSTATE = 0;
    static const size_t MAX_KM_MSG = 104;   // the largest key-material message

    CCryptoControl(CUDT* parent, int32_t socketID);
    ~CCryptoControl();
    CCryptoControl(const CCryptoControl&) = delete;
    CCryptoControl& operator=(const CCryptoControl&) = delete;

    bool init(HandshakeSide side, bool bidirectional) { return true; }
    void close() {}
    void createFakeSndContext() {}
    void sendKeysToPeer(Whether2RegenKm regen) {}
    void regenCryptoKm(bool sendit, bool bidir) {}

    // Always SRT_CMD_KMRSP; writes no answer (answer length unchanged).
    int processSrtMsg_KMREQ(const uint32_t* srtdata, size_t bytelen, uint32_t* answer, size_t& answerLen, int hsv);
    // Evaluates the peer's response; always -1.
    int processSrtMsg_KMRSP(const uint32_t* srtdata, size_t bytelen, int hsv);
    // After a KMREQ (3) or KMRSP (4) message was sent to a version-4 peer.
    void updateKmState(int cmd, size_t words);
    std::string FormatKmMessage(const std::string& hdr, int cmd, size_t bytelen) const;

    // 0: clear (no cipher context and no secret), -1: failed.
    int encrypt(CPacket& packet);
    // Creates a crypto record into `h` (direction 1: send side). Nothing
    // in this system calls it.
    bool createCryptoCtx(vcrypt_Session_str*& h, size_t keylen, int direction);
    int decrypt(CPacket& packet) { return 0; }

    std::string CONID() const;

    // The passphrase given by the connection (copied).
    void setSecret(const SRT_CRYPTO_SECRET& secret);
    bool hasPassphrase() const { return m_KmSecret.len > 0; }

    size_t sndKeyLen() const { return m_iSndKmKeyLen; }
    size_t rcvKeyLen() const { return m_iRcvKmKeyLen; }
    void setKeyLen(size_t len)
    {
        m_iSndKmKeyLen = len;
        m_iRcvKmKeyLen = len;
    }
    SRT_KM_STATE sndKmState() const { return m_iSndKmState.load(); }
    SRT_KM_STATE rcvKmState() const { return m_iRcvKmState.load(); }
    void setSndKmState(SRT_KM_STATE s) { m_iSndKmState = s; }
    void setRcvKmState(SRT_KM_STATE s) { m_iRcvKmState = s; }

    // Outgoing key-material slots (0 even, 1 odd).
    struct KmSlot
    {
        unsigned char Msg[MAX_KM_MSG];
        size_t MsgLen;
        int iPeerRetry;
    };
    KmSlot m_SndKmMsg[2];
    uint64_t m_SndKmLastTime;

private:
    CUDT* m_parent;
    int32_t m_SocketID;
    size_t m_iSndKmKeyLen;
    size_t m_iRcvKmKeyLen;
    std::atomic<SRT_KM_STATE> m_iSndKmState;
    std::atomic<SRT_KM_STATE> m_iRcvKmState;
    int m_KmRefreshRatePkt;
    int m_KmPreAnnouncePkt;
    SRT_CRYPTO_SECRET m_KmSecret;
    vcrypt_Session_str* m_hSndCrypto;
    vcrypt_Session_str* m_hRcvCrypto;
    bool m_bErrorReported;
};

#endif
