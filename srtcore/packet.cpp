/*
 * Builds, reads and copies SRT packets in memory, does the wrap-around arithmetic of sequence
 * numbers and turns header fields into log text. A packet's state is its header words, the payload
 * pointer, an ownership flag and a two-entry I/O vector whose second entry holds the only copy of
 * the payload length. Allocating or packing sets pointer, length and ownership together, and
 * getPacketVector refreshes the addresses before they are handed to I/O. The flag decides whether
 * replacing the payload or destroying the packet frees it.
 */
#include "srtcore/packet.h"

#include <string.h>

namespace
{

// Exact value reduced modulo 2^32 into int32_t (two's complement).
inline int32_t wrap32(int64_t v)
{
    // Going through unsigned types makes the reduction modular: 0x80000000 comes out as INT32_MIN.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// 64-bit copies, so that sums such as d + kMaxSeq + 2 cannot overflow an int32_t.
const int64_t kSeqTH = CSeqArith::m_iSeqNoTH;
const int64_t kMaxSeq = CSeqArith::m_iMaxSeqNo;

inline int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

} // namespace

const int32_t CSeqArith::m_iSeqNoTH;
const int32_t CSeqArith::m_iMaxSeqNo;

int32_t CSeqArith::cmp(int32_t a, int32_t b)
{
    const int64_t d = int64_t(a) - int64_t(b);
    // cmp(0, 0x7FFFFFFF): d is -0x7FFFFFFF, beyond the threshold, so the result is +0x7FFFFFFF and
    // 0 counts as the later number.
    return abs64(d) < kSeqTH ? wrap32(d) : wrap32(-d);
}

int32_t CSeqArith::length(int32_t a, int32_t b)
{
    const int64_t d = int64_t(b) - int64_t(a);
    // length(0x7FFFFFFF, 0) = -0x7FFFFFFF + 0x7FFFFFFF + 2 = 2, the two numbers on either side of
    // the wrap.
    return a <= b ? wrap32(d + 1) : wrap32(d + kMaxSeq + 2);
}

int32_t CSeqArith::offset(int32_t a, int32_t b)
{
    const int64_t d = int64_t(b) - int64_t(a);
    if (abs64(d) < kSeqTH)
        return wrap32(d);
    // Here b lies behind a across the wrap: offset(0, 0x7FFFFFFF) = -1. The last return is the
    // mirror case, offset(0x7FFFFFFF, 0) = 1.
    if (a < b)
        return wrap32(d - kMaxSeq - 1);
    return wrap32(d + kMaxSeq + 1);
}

int32_t CSeqArith::inc(int32_t a)
{
    return a == m_iMaxSeqNo ? 0 : wrap32(int64_t(a) + 1);
}

int32_t CSeqArith::dec(int32_t a)
{
    return a == 0 ? m_iMaxSeqNo : wrap32(int64_t(a) - 1);
}

int32_t CSeqArith::add(int32_t a, int32_t n)
{
    const int64_t sum = int64_t(a) + int64_t(n);
    // The room left before the maximum decides: add(0x7FFFFFFE, 3) has room for 1, so 0x80000001 -
    // 0x80000000 gives 1.
    return kMaxSeq - int64_t(a) >= int64_t(n) ? wrap32(sum) : wrap32(sum - 0x80000000LL);
}

// ---------------------------------------------------------------------------

const size_t CPacket::HDR_SIZE;
const size_t CPacket::NO_LENGTH;
const uint32_t CPacket::SEQNO_CONTROL;
const uint32_t CPacket::SEQNO_VALUE;
const uint32_t CPacket::SEQNO_MSGTYPE;
const uint32_t CPacket::SEQNO_EXTTYPE;
const uint32_t CPacket::MSGNO_PACKET_BOUNDARY;
const uint32_t CPacket::MSGNO_PACKET_INORDER;
const uint32_t CPacket::MSGNO_ENCKEYSPEC;
const uint32_t CPacket::MSGNO_REXMIT;
const uint32_t CPacket::MSGNO_SEQ;
const uint32_t CPacket::MSGNO_SEQ_OLD;

// The four reference members are bound to this object's own header words, so a write through
// either name shows in both. A memberwise copy would leave them bound to the source packet, hence
// clone() instead of copying.
CPacket::CPacket()
    : m_nHeader()
    , m_iSeqNo(reinterpret_cast<int32_t&>(m_nHeader[PH_SEQNO]))
    , m_iMsgNo(reinterpret_cast<int32_t&>(m_nHeader[PH_MSGNO]))
    , m_iTimeStamp(reinterpret_cast<int32_t&>(m_nHeader[PH_TIMESTAMP]))
    , m_iID(reinterpret_cast<int32_t&>(m_nHeader[PH_ID]))
    , m_pcData(nullptr)
    , m_PacketVector()
    , m_extra_pad(0)
    , m_data_owned(false)
{
    m_PacketVector[0].iov_base = m_nHeader;
    m_PacketVector[0].iov_len = HDR_SIZE;
    m_PacketVector[1].iov_base = nullptr;
    m_PacketVector[1].iov_len = 0;
}

CPacket::~CPacket()
{
    if (m_data_owned)
        delete[] m_pcData;
}

void CPacket::allocate(size_t size)
{
    if (m_data_owned)
        delete[] m_pcData;
    // A zero size still gets one byte, while the length stays 0.
    m_pcData = new char[size > 0 ? size : 1];
    m_data_owned = true;
    m_PacketVector[1].iov_len = size;
}

void CPacket::deallocate()
{
    if (m_data_owned)
        delete[] m_pcData;
    m_data_owned = false;
    m_pcData = nullptr;
    m_PacketVector[1].iov_len = 0;
}

size_t CPacket::getLength() const
{
    return m_PacketVector[1].iov_len;
}

void CPacket::setLength(size_t len)
{
    // Changes the number only, never the buffer; clone() reads this many bytes from m_pcData, so
    // the length must not exceed what is there.
    m_PacketVector[1].iov_len = len;
}

void CPacket::setPayload(char* data, size_t size)
{
    // Passing the owned buffer back in keeps it alive and still owned; freeing it here would leave
    // m_pcData dangling.
    if (m_data_owned && data != m_pcData)
    {
        delete[] m_pcData;
        m_data_owned = false;
    }
    m_pcData = data;
    m_PacketVector[1].iov_len = size;
}

void CPacket::pack(int type, const int32_t* value, void* payload, size_t size)
{
    // Plain assignment clears any earlier sequence number or subtype. Type 2 gives 0x80020000.
    m_nHeader[PH_SEQNO] = SEQNO_CONTROL | ((static_cast<uint32_t>(type) & 0x7FFFu) << 16);
    // The pad lives inside this object, so a payload pointing at it is valid only as long as the
    // packet is.
    char* const pad = reinterpret_cast<char*>(&m_extra_pad);

    switch (type)
    {
    case UMSG_HANDSHAKE:
    case UMSG_LOSSREPORT:
    case UMSG_SACK:
        setPayload(static_cast<char*>(payload), size);
        break;

    case UMSG_KEEPALIVE:
    case UMSG_CGWARNING:
    case UMSG_SHUTDOWN:
        m_extra_pad = 0;
        setPayload(pad, sizeof m_extra_pad);
        break;

    case UMSG_ACK:
        if (value)
            m_nHeader[PH_MSGNO] = static_cast<uint32_t>(*value);
        setPayload(static_cast<char*>(payload), size);
        break;

    case UMSG_ACKACK:
    case UMSG_PEERERROR:
        if (value)
            m_nHeader[PH_MSGNO] = static_cast<uint32_t>(*value);
        m_extra_pad = 0;
        setPayload(pad, sizeof m_extra_pad);
        break;

    case UMSG_DROPREQ:
        if (value)
            m_nHeader[PH_MSGNO] = static_cast<uint32_t>(*value);
        setPayload(static_cast<char*>(payload), size);
        break;

    case UMSG_EXT:
        // The low 16 bits are zero after the assignment above, so OR is enough: subtype 3 gives
        // 0xFFFF0003.
        if (value)
            m_nHeader[PH_SEQNO] |= static_cast<uint32_t>(*value) & SEQNO_EXTTYPE;
        if (payload)
        {
            setPayload(static_cast<char*>(payload), size);
        }
        else
        {
            m_extra_pad = 0;
            setPayload(pad, sizeof m_extra_pad);
        }
        break;

    default:
        // Payload and length from earlier use stay in place.
        break;
    }
}

iovec* CPacket::getPacketVector()
{
    m_PacketVector[0].iov_base = m_nHeader;
    m_PacketVector[0].iov_len = HDR_SIZE;
    // Needed because m_pcData is public and may have been changed directly.
    m_PacketVector[1].iov_base = m_pcData;
    return m_PacketVector;
}

UDTMessageType CPacket::getType() const
{
    return static_cast<UDTMessageType>((m_nHeader[PH_SEQNO] & SEQNO_MSGTYPE) >> 16);
}

int CPacket::getExtendedType() const
{
    return static_cast<int>(m_nHeader[PH_SEQNO] & SEQNO_EXTTYPE);
}

int CPacket::getControlFlags() const
{
    return static_cast<int>(m_nHeader[PH_SEQNO] & SEQNO_EXTTYPE);
}

int32_t CPacket::getAckSeqNo() const
{
    return static_cast<int32_t>(m_nHeader[PH_MSGNO]);
}

PacketBoundary CPacket::getMsgBoundary() const
{
    return static_cast<PacketBoundary>((m_nHeader[PH_MSGNO] & MSGNO_PACKET_BOUNDARY) >> 30);
}

bool CPacket::getMsgOrderFlag() const
{
    return (m_nHeader[PH_MSGNO] & MSGNO_PACKET_INORDER) != 0;
}

EncryptionKeySpec CPacket::getMsgCryptoFlags() const
{
    // May yield 3, which has no enumerator, so callers must be ready for it.
    return static_cast<EncryptionKeySpec>((m_nHeader[PH_MSGNO] & MSGNO_ENCKEYSPEC) >> 27);
}

void CPacket::setMsgCryptoFlags(EncryptionKeySpec spec)
{
    // Masking before the shift keeps stray bits of spec out of the in-order flag at bit 29.
    const uint32_t bits = (static_cast<uint32_t>(spec) & 3u) << 27;
    m_nHeader[PH_MSGNO] = (m_nHeader[PH_MSGNO] & ~MSGNO_ENCKEYSPEC) | bits;
}

bool CPacket::getRexmitFlag() const
{
    return (m_nHeader[PH_MSGNO] & MSGNO_REXMIT) != 0;
}

int32_t CPacket::getMsgSeq(bool has_rexmit) const
{
    // Without the flag, bit 26 belongs to the number: 0x04000005 reads as 5 with it and as
    // 67108869 without.
    return static_cast<int32_t>(m_nHeader[PH_MSGNO] & (has_rexmit ? MSGNO_SEQ : MSGNO_SEQ_OLD));
}

uint32_t CPacket::getMsgTimeStamp() const
{
    return m_nHeader[PH_TIMESTAMP];
}

CPacket* CPacket::clone() const
{
    CPacket* pkt = new CPacket;
    memcpy(pkt->m_nHeader, m_nHeader, HDR_SIZE);
    const size_t len = getLength();
    // The marker is the largest size_t, so it must not reach allocate() as a size.
    if (len == NO_LENGTH)
    {
        pkt->setLength(NO_LENGTH);
        return pkt;
    }
    pkt->allocate(len);
    // A pad payload is copied too, so the clone never points into its source. A length without
    // data becomes zeros instead of uninitialized bytes.
    if (len > 0 && m_pcData)
        memcpy(pkt->m_pcData, m_pcData, len);
    else if (len > 0)
        memset(pkt->m_pcData, 0, len);
    return pkt;
}

// ---------------------------------------------------------------------------

std::string MessageTypeStr(int type, int extended)
{
    // Indexed by type value, so the order must follow UDTMessageType 0 to 9.
    static const char* const names[] = {
        "handshake", "keepalive", "ack", "lossreport", "cgwarning",
        "shutdown", "ackack", "dropreq", "peererror", "sack",
    };
    static const char* const ext_names[] = {
        "EXT:none", "EXT:hsreq", "EXT:hsrsp", "EXT:kmreq", "EXT:kmrsp", "EXT:sid", "EXT:smoother",
    };
    if (type == UMSG_EXT)
    {
        // The sign test comes first because a negative value cast to size_t would turn huge.
        if (extended >= 0 && size_t(extended) < sizeof ext_names / sizeof ext_names[0])
            return ext_names[extended];
        return "EXT:unknown";
    }
    if (type >= 0 && size_t(type) < sizeof names / sizeof names[0])
        return names[type];
    return "unknown";
}

std::string PacketMessageFlagStr(uint32_t msgno_field)
{
    static const char* const boundary[] = {"PB_SUBSEQUENT", "PB_LAST", "PB_FIRST", "PB_SOLO"};
    static const char* const order[] = {"ORD_RELAXED", "ORD_REQUIRED"};
    // Four entries, since the two-bit field can hold the invalid 3. A word of 0xE4000001 gives
    // "PB_SOLO ORD_REQUIRED EK_NOENC SN_REXMIT".
    static const char* const crypto[] = {"EK_NOENC", "EK_EVEN", "EK_ODD", "EK*ERROR"};
    static const char* const rexmit[] = {"SN_ORIGINAL", "SN_REXMIT"};

    std::string out = boundary[(msgno_field & CPacket::MSGNO_PACKET_BOUNDARY) >> 30];
    out += ' ';
    out += order[(msgno_field & CPacket::MSGNO_PACKET_INORDER) ? 1 : 0];
    out += ' ';
    out += crypto[(msgno_field & CPacket::MSGNO_ENCKEYSPEC) >> 27];
    out += ' ';
    out += rexmit[(msgno_field & CPacket::MSGNO_REXMIT) ? 1 : 0];
    return out;
}
