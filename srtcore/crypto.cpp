// Encryption control: key-material bookkeeping without key handling.
#include "srtcore/crypto.h"

#include <string.h>

#include <algorithm>
#include <sstream>

#include "srtcore/logging.h"
#include "srtcore/packet.h"
#include "srtcore/vyxcrypt.h"

// Tracks how far key exchange with the peer has got and passes packets to the cipher library,
// which does the actual encryption. Two states, one for sending and one for receiving, move as key
// messages are sent and answered: updateKmState marks the start, and processSrtMsg_KMRSP settles
// the outcome by comparing the reply with the stored messages. setSecret has to come before
// createCryptoCtx, which refuses to build a session without a secret. encrypt then works through
// the send session.
void srtSecureZero(void* p, size_t n)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead,
    // which it may do with a plain memset on memory about to be released.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}

std::string KmStateStr(SRT_KM_STATE state)
{
    switch (state)
    {
    case SRT_KM_S_UNSECURED: return "UNSECURED";
    case SRT_KM_S_SECURING: return "SECURING";
    case SRT_KM_S_SECURED: return "SECURED";
    case SRT_KM_S_NOSECRET: return "NOSECRET";
    case SRT_KM_S_BADSECRET: return "BADSECRET";
    default: return "??? (" + std::to_string(int(state)) + ")";
    }
}

CCryptoControl::CCryptoControl(CUDT* parent, int32_t socketID)
    : m_SndKmLastTime(0), m_parent(parent), m_SocketID(socketID), m_iSndKmKeyLen(0), m_iRcvKmKeyLen(0),
      m_iSndKmState(SRT_KM_S_UNSECURED), m_iRcvKmState(SRT_KM_S_UNSECURED), m_KmRefreshRatePkt(0),
      m_KmPreAnnouncePkt(0), m_hSndCrypto(nullptr), m_hRcvCrypto(nullptr), m_bErrorReported(false)
{
    // Raw zeroing requires both types to stay plain data; a member with its own constructor would
    // be overwritten here.
    memset(m_SndKmMsg, 0, sizeof(m_SndKmMsg));
    memset(&m_KmSecret, 0, sizeof(m_KmSecret));
}

CCryptoControl::~CCryptoControl()
{
    // The secret must not outlive the control in freed memory.
    srtSecureZero(&m_KmSecret, sizeof(m_KmSecret));
    srtSecureZero(m_SndKmMsg, sizeof(m_SndKmMsg));
    // The control owns both sessions, so handles taken from it must not be used after this point.
    VyxCrypt_Close(m_hSndCrypto);
    VyxCrypt_Close(m_hRcvCrypto);
}

void CCryptoControl::setSecret(const SRT_CRYPTO_SECRET& secret)
{
    m_KmSecret = secret;
    // The struct copy takes the whole array whatever len says; clamping len afterwards keeps later
    // readers inside str.
    if (m_KmSecret.len > sizeof(m_KmSecret.str))
        m_KmSecret.len = sizeof(m_KmSecret.str);
}

std::string CCryptoControl::CONID() const
{
    if (m_SocketID == 0)
        return "";
    // Socket 42 gives "%42:", ready to prefix a log line.
    return "%" + std::to_string(m_SocketID) + ":";
}

int CCryptoControl::processSrtMsg_KMREQ(const uint32_t*, size_t, uint32_t*, size_t&, int)
{
    return SRT_CMD_KMRSP;
}

// bytelen is in bytes, so callers counting words must multiply by 4. Any command other than KMREQ
// is labelled KMRSP.
std::string CCryptoControl::FormatKmMessage(const std::string& hdr, int cmd, size_t bytelen) const
{
    std::ostringstream os;
    os << hdr << ": cmd=" << cmd << "(" << (cmd == SRT_CMD_KMREQ ? "KMREQ" : "KMRSP") << ") len=" << bytelen
       << " KmState: SND=" << KmStateStr(m_iSndKmState) << " RCV=" << KmStateStr(m_iRcvKmState);
    return os.str();
}

int CCryptoControl::processSrtMsg_KMRSP(const uint32_t* srtdata, size_t len, int)
{
    // The words were converted to host order by the channel; reversing each
    // gives the message's own byte order.
    unsigned char msg[MAX_KM_MSG];
    // len counts bytes. The cap keeps the copy inside msg; a length of 10 gives two whole words
    // and a remainder of 2.
    const size_t copied = std::min(len, sizeof(msg));
    const size_t words = copied / 4;
    for (size_t i = 0; i < words; ++i)
    {
        const uint32_t w = __builtin_bswap32(srtdata[i]);
        memcpy(msg + i * 4, &w, 4);
    }
    const size_t rem = copied % 4;
    if (rem)
    {
        // A partial trailing word cannot match a message of ours; copy only
        // the bytes that are there.
        memcpy(msg + words * 4, reinterpret_cast<const char*>(srtdata) + words * 4, rem);
    }

    m_bErrorReported = false;

    // A reply holding just one whole word is a status code instead of an echoed key message. It is
    // read from srtdata directly, since the host-order value is needed here, not the swapped bytes
    // in msg.
    if (len >= 4 && len < 8)
    {
        m_SndKmMsg[0].iPeerRetry = 0;
        m_SndKmMsg[1].iPeerRetry = 0;
        const SRT_KM_STATE peerstate = SRT_KM_STATE(int32_t(srtdata[0]));
        switch (peerstate)
        {
        case SRT_KM_S_NOSECRET:
            m_iSndKmState = SRT_KM_S_NOSECRET;
            m_iRcvKmState = SRT_KM_S_UNSECURED;
            break;
        case SRT_KM_S_BADSECRET:
            m_iSndKmState = SRT_KM_S_BADSECRET;
            m_iRcvKmState = SRT_KM_S_BADSECRET;
            break;
        case SRT_KM_S_UNSECURED:
            m_iSndKmState = SRT_KM_S_UNSECURED;
            m_iRcvKmState = SRT_KM_S_NOSECRET;
            break;
        // SECURING and SECURED also end up here, as neither is accepted as a failure status.
        default:
            LOGC(mglog.Fatal, log << "processSrtMsg_KMRSP: IPE: unknown peer error state: " << KmStateStr(peerstate)
                                  << " (" << int(peerstate) << ")");
            m_iSndKmState = SRT_KM_S_NOSECRET;
            m_iRcvKmState = SRT_KM_S_NOSECRET;
            break;
        }
        LOGC(mglog.Error, log << "processSrtMsg_KMRSP: received failure report. STATE: " << KmStateStr(m_iRcvKmState));
    }
    else
    {
        bool matched = false;
        for (int i = 0; i < 2 && !matched; ++i)
        {
            // Length is compared first, so memcmp runs only when the reply is exactly as long as
            // the stored message. Either slot may match, and only the matching one has its retry
            // count cleared.
            if (len == m_SndKmMsg[i].MsgLen && memcmp(m_SndKmMsg[i].Msg, msg, len) == 0)
            {
                m_SndKmMsg[i].iPeerRetry = 0;
                matched = true;
            }
        }
        if (matched)
        {
            m_iSndKmState = SRT_KM_S_SECURED;
            m_iRcvKmState = SRT_KM_S_SECURED;
        }
        else
        {
            LOGC(mglog.Error, log << "processSrtMsg_KMRSP: IPE??? KM response key matches no key");
            m_iSndKmState = SRT_KM_S_BADSECRET;
            m_iRcvKmState = SRT_KM_S_BADSECRET;
        }
    }

    LOGC(mglog.Note, log << FormatKmMessage("processSrtMsg_KMRSP", SRT_CMD_KMRSP, len));
    // The return value is the same for success and failure; the outcome is found in the two state
    // fields.
    return -1;
}

void CCryptoControl::updateKmState(int cmd, size_t words)
{
    // Only the first request moves the state, so sending another while SECURED does not drop it
    // back to SECURING.
    if (cmd == SRT_CMD_KMREQ && m_iSndKmState == SRT_KM_S_UNSECURED)
        m_iSndKmState = SRT_KM_S_SECURING;
    LOGC(mglog.Note, log << FormatKmMessage("sendSrtMsg", cmd, words * 4));
}

int CCryptoControl::encrypt(CPacket& packet)
{
    if (m_hSndCrypto)
    {
        // With no key flags set on the session, the packet is left unchanged and success is
        // returned.
        if (VyxCrypt_Tx_GetKeyFlags(m_hSndCrypto) == 0)
            return 0;
    }
    else if (m_KmSecret.len == 0)
    {
        return 0;
    }
    // Without a record (a secret but no cipher context) this fails.
    const int rc = VyxCrypt_Tx_Data(m_hSndCrypto, reinterpret_cast<unsigned char*>(packet.m_nHeader),
                                    reinterpret_cast<unsigned char*>(packet.m_pcData), packet.getLength());
    if (rc < 0)
        return -1;
    // The cipher may change the payload size, so a positive result becomes the new packet length;
    // zero leaves the length as it was.
    if (rc > 0)
        packet.setLength(size_t(rc));
    return 0;
}

bool CCryptoControl::createCryptoCtx(vcrypt_Session_str*& h, size_t keylen, int direction)
{
    // An existing session is kept as it is, so a later secret or key length has no effect on it.
    if (h)
        return true;
    if (keylen == 0 || m_KmSecret.len == 0)
    {
        LOGC(mglog.Error, log << CONID() << "cryptoCtx: missing secret (" << m_KmSecret.len << ") or key length ("
                              << keylen << ")");
        return false;
    }
    VyxCryptCfg cfg;
    memset(&cfg, 0, sizeof(cfg));
    // Direction 1 means sending; any other value creates a receiving session.
    cfg.flags = VYXCRYPT_CFG_F_CRYPTO | (direction == 1 ? VYXCRYPT_CFG_F_TX : 0);
    cfg.secret.typ = m_KmSecret.typ;
    cfg.secret.len = std::min(m_KmSecret.len, sizeof(cfg.secret.str));
    memcpy(cfg.secret.str, m_KmSecret.str, cfg.secret.len);
    cfg.cipher = VyxCryptCipher_Get_Instance();
    cfg.key_len = keylen;
    cfg.data_max_len = 1500;
    cfg.xport = VYXCRYPT_XPT_SRT;
    cfg.km_tx_period_ms = 0;
    // Zero means not configured and selects the defaults: a refresh rate of 16777216 packets and a
    // pre-announcement of 65536.
    cfg.km_refresh_rate_pkt = m_KmRefreshRatePkt == 0 ? (1u << 24) : unsigned(m_KmRefreshRatePkt);
    cfg.km_pre_announce_pkt = m_KmPreAnnouncePkt == 0 ? (1u << 16) : unsigned(m_KmPreAnnouncePkt);
    const int rc = VyxCrypt_Create(&cfg, &h);
    // Wipes the stack copy of the secret before the result is checked, so both the failure and
    // success returns are covered.
    srtSecureZero(&cfg.secret, sizeof(cfg.secret));
    if (rc < 0)
    {
        LOGC(mglog.Error, log << CONID() << "cryptoCtx: could not create " << (direction == 1 ? "tx" : "rx")
                              << " crypto ctx");
        return false;
    }
    return true;
}
