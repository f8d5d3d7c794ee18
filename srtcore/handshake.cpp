/*
 * Converts the handshake record and the HSREQ/HSRSP contents between their fields and 32-bit
 * words, and names their values for log lines. Both formats go through put_word and get_word,
 * which copy words in host order, so byte swapping has to happen outside these functions. The
 * store and load sides share a word order that is kept by position alone, so a change to one needs
 * the same change in the other. Sizes are checked before the buffer is touched, while field values
 * are taken as they come.
 */
#include "srtcore/handshake.h"

#include <string.h>

#include <sstream>

namespace
{

// Number of 32-bit words of the serialised record.
const size_t HS_WORDS = CHandShake::m_iContentSize / sizeof(int32_t);

// Copies through memcpy: packet payloads carry no alignment guarantee.
inline void put_word(char* buf, size_t index, int32_t value)
{
    memcpy(buf + index * sizeof(int32_t), &value, sizeof(value));
}

inline int32_t get_word(const char* buf, size_t index)
{
    int32_t value;
    memcpy(&value, buf + index * sizeof(int32_t), sizeof(value));
    return value;
}

}  // namespace

CHandShake::CHandShake()
    : m_iVersion(0)
    , m_iType(0)
    , m_iISN(0)
    , m_iMSS(0)
    , m_iFlightFlagSize(0)
    , m_iReqType(URQ_WAVEAHAND)
    , m_iID(0)
    , m_iCookie(0)
    , m_piPeerIP()
    , m_extension(false)
{
}

int CHandShake::store_to(char* buf, ref_t<size_t> r_size)
{
    size_t& size = *r_size;
    if (size < m_iContentSize)
        return -1;

    // The position in this list is the wire position that load_from reads by index. Too many
    // entries would not compile, but a missing one would silently become a trailing zero word.
    int32_t words[HS_WORDS] = {
        m_iVersion, m_iType, m_iISN, m_iMSS, m_iFlightFlagSize, m_iReqType, m_iID, m_iCookie,
        int32_t(m_piPeerIP[0]), int32_t(m_piPeerIP[1]), int32_t(m_piPeerIP[2]), int32_t(m_piPeerIP[3]),
    };
    for (size_t i = 0; i < HS_WORDS; ++i)
        put_word(buf, i, words[i]);

    size = m_iContentSize;
    return 0;
}

int CHandShake::load_from(const char* buf, size_t size)
{
    if (size < m_iContentSize)
        return -1;

    m_iVersion = get_word(buf, 0);
    m_iType = get_word(buf, 1);
    m_iISN = get_word(buf, 2);
    m_iMSS = get_word(buf, 3);
    m_iFlightFlagSize = get_word(buf, 4);
    // The value is cast without a range check, so an unknown request type is kept as received and
    // shows up as "INVALID" in show().
    m_iReqType = UDTRequestType(get_word(buf, 5));
    m_iID = get_word(buf, 6);
    m_iCookie = get_word(buf, 7);
    // The address fills words 8 to 11, the last of the twelve.
    for (size_t i = 0; i < 4; ++i)
        m_piPeerIP[i] = uint32_t(get_word(buf, 8 + i));
    return 0;
}

std::string RequestTypeStr(UDTRequestType rq)
{
    switch (rq)
    {
    case URQ_INDUCTION:
        return "induction";
    case URQ_WAVEAHAND:
        return "waveahand";
    case URQ_CONCLUSION:
        return "conclusion";
    case URQ_AGREEMENT:
        return "agreement";
    case URQ_DONE:
        return "done(HSv5RDV)";
    case URQ_ERROR_REJECT:
        return "ERROR:reject";
    case URQ_ERROR_INVALID:
        return "ERROR:invalid";
    // URQ_FAILURE_TYPES also ends up here, as it is a threshold and not a request type of its own.
    default:
        return "INVALID";
    }
}

std::string CHandShake::RdvStateStr(RendezvousState s)
{
    switch (s)
    {
    case RDV_WAVING:
        return "waving";
    case RDV_ATTENTION:
        return "attention";
    case RDV_FINE:
        return "fine";
    case RDV_INITIATED:
        return "initiated";
    case RDV_CONNECTED:
        return "connected";
    case RDV_INVALID:
    default:
        return "invalid";
    }
}

std::string CHandShake::ExtensionFlagStr(int32_t type)
{
    std::string out;
    if (type & HS_EXT_HSREQ)
        out += " hsx";
    if (type & HS_EXT_KMREQ)
        out += " kmx";
    if (type & HS_EXT_CONFIG)
        out += " config";

    // The key length code sits above bit 15, so a smaller value carries none. For example, 0x20005
    // gives " hsx config AES-128": bits 0x1 and 0x4, then code 2 * 64.
    if (type < 0x10000)
    {
        out += " no-pbklen";
    }
    else
    {
        // Key length code: bytes / 8; the name gives bits (code * 64).
        int64_t bits = int64_t(type >> 16) * 64;
        out += " AES-" + std::to_string(bits);
    }
    return out;
}

std::string CHandShake::show() const
{
    std::ostringstream so;
    // std::hex stays in force on the stream, so std::dec has to follow each hexadecimal field or
    // the later numbers would change base.
    so << "version=" << m_iVersion << " type=" << std::hex << m_iType << std::dec << " ISN=" << m_iISN
       << " MSS=" << m_iMSS << " FLW=" << m_iFlightFlagSize << " reqtype=" << RequestTypeStr(m_iReqType)
       << " srcID=" << m_iID << " cookie=" << std::hex << m_iCookie << std::dec << " srcIP=";

    unsigned char bytes[sizeof(m_piPeerIP)];
    memcpy(bytes, m_piPeerIP, sizeof(bytes));
    for (unsigned char b : bytes)
        so << unsigned(b) << ".";

    // In a version 4 record the type word is a socket type, so decoding it as extension flags
    // would be meaningless.
    if (m_iVersion > HS_VERSION_UDT4)
    {
        so << "EXT: ";
        if (m_iType == 0)
            so << "none";
        else
            so << ExtensionFlagStr(m_iType);
    }
    return so.str();
}

bool SrtHSRequest::serialize(char* buf, size_t size) const
{
    if (size < SRT_HS_SIZE)
        return false;

    put_word(buf, 0, int32_t(m_iSrtVersion));
    put_word(buf, 1, int32_t(m_iSrtFlags));
    put_word(buf, 2, int32_t(m_iSrtTsbpd));
    // The reserved word goes out as 0 whatever m_iSrtReserved holds, whereas deserialize keeps the
    // received one.
    put_word(buf, 3, 0);
    return true;
}

bool SrtHSRequest::deserialize(const char* buf, size_t size)
{
    // Cleared before the size check, so after a short input the version reads 0 while the other
    // fields keep their old values.
    m_iSrtVersion = 0;
    if (size < SRT_HS_SIZE)
        return false;

    m_iSrtVersion = uint32_t(get_word(buf, 0));
    m_iSrtFlags = uint32_t(get_word(buf, 1));
    m_iSrtTsbpd = uint32_t(get_word(buf, 2));
    m_iSrtReserved = uint32_t(get_word(buf, 3));
    return true;
}
