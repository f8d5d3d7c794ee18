// SRT packet: four 32-bit header words and a payload, plus the cyclic
// arithmetic of sequence, message and ACK numbers.
//
// Header words are kept in host byte order while the packet is in memory;
// only the UDP channel converts them (and the 32-bit words of a control
// payload) to and from network order around each send and receive.
//
// Header layout (bit 31 = most significant bit of a word):
//   word 0  bit 31: 0 data, 1 control
//           data:    bits 0-30 sequence number
//           control: bits 16-30 control type, bits 0-15 extension subtype
//   word 1  data:    bits 30-31 boundary (PacketBoundary), bit 29 in-order
//                    flag, bits 27-28 key spec (EncryptionKeySpec), bit 26
//                    retransmitted flag, bits 0-25 message number
//           control: additional information (ACK number, message number,
//                    error code, or 0)
//   word 2  timestamp (microseconds of the sender's connection clock)
//   word 3  destination socket id (0: connection request)
#ifndef MORVU_SRTCORE_PACKET_H
#define MORVU_SRTCORE_PACKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <string>

// Control packet types (bits 16-30 of word 0 of a control packet).
enum UDTMessageType
{
    UMSG_HANDSHAKE = 0,
    UMSG_KEEPALIVE = 1,
    UMSG_ACK = 2,
    UMSG_LOSSREPORT = 3,
    UMSG_CGWARNING = 4,
    UMSG_SHUTDOWN = 5,
    UMSG_ACKACK = 6,
    UMSG_DROPREQ = 7,
    UMSG_PEERERROR = 8,
    UMSG_SACK = 9,        // arrival-time report
    UMSG_EXT = 0x7FFF     // extension; the subtype is in bits 0-15 of word 0
};

// Position of a data packet in its message (bits 30-31 of word 1).
enum PacketBoundary
{
    PB_SUBSEQUENT = 0,    // middle of a message
    PB_LAST = 1,
    PB_FIRST = 2,
    PB_SOLO = 3           // the whole message in one packet
};

// Encryption key spec (bits 27-28 of word 1); 3 is invalid.
enum EncryptionKeySpec
{
    EK_NOENC = 0,
    EK_EVEN = 1,
    EK_ODD = 2
};

// Cyclic arithmetic of 31-bit sequence numbers (also used for ACK numbers).
//
// Valid numbers are 0..0x7FFFFFFF; the number after 0x7FFFFFFF is 0. Two
// numbers are compared directly when they differ by less than 0x3FFFFFFF,
// otherwise the comparison is reversed (so a number just after the wrap
// counts as greater than one just before it).
//
// Every operation accepts any int32_t, including words from the wire with
// bit 31 set, without signed overflow: results are the formulas below
// evaluated exactly and then reduced modulo 2^32 into int32_t. For valid
// inputs the results are the meaningful ones; for invalid inputs they are
// well defined but meaningless, so callers that take numbers from the wire
// should reject values outside 0..0x7FFFFFFF first.
class CSeqArith
{
public:
    static const int32_t m_iSeqNoTH = 0x3FFFFFFF;   // comparison threshold
    static const int32_t m_iMaxSeqNo = 0x7FFFFFFF;  // largest sequence number

    // a - b when |a - b| < 0x3FFFFFFF, else b - a. Sign gives the order.
    static int32_t cmp(int32_t a, int32_t b);

    // Count of numbers from a to b inclusive: b - a + 1 when a <= b, else
    // b - a + 0x7FFFFFFF + 2. The full cycle (b just before a, count 2^31)
    // does not fit an int32_t and comes out as INT32_MIN.
    static int32_t length(int32_t a, int32_t b);

    // Signed distance from a to b (offset(a, add(a, n)) == n for small n).
    static int32_t offset(int32_t a, int32_t b);

    // Next number: 0 after 0x7FFFFFFF.
    static int32_t inc(int32_t a);

    // Previous number: 0x7FFFFFFF before 0.
    static int32_t dec(int32_t a);

    // a advanced by n (n >= 0): a + n when 0x7FFFFFFF - a >= n, else
    // a + n - 0x80000000.
    static int32_t add(int32_t a, int32_t n);
};

class CPacket
{
public:
    static const size_t HDR_SIZE = 16;            // bytes of the header

    // Header word indices.
    enum { PH_SEQNO = 0, PH_MSGNO = 1, PH_TIMESTAMP = 2, PH_ID = 3 };

    // Word 0.
    static const uint32_t SEQNO_CONTROL = 0x80000000u;   // control flag
    static const uint32_t SEQNO_VALUE = 0x7FFFFFFFu;     // data: sequence
    static const uint32_t SEQNO_MSGTYPE = 0x7FFF0000u;   // control: type
    static const uint32_t SEQNO_EXTTYPE = 0x0000FFFFu;   // control: subtype
    // Word 1 of a data packet.
    static const uint32_t MSGNO_PACKET_BOUNDARY = 0xC0000000u;
    static const uint32_t MSGNO_PACKET_INORDER = 0x20000000u;
    static const uint32_t MSGNO_ENCKEYSPEC = 0x18000000u;
    static const uint32_t MSGNO_REXMIT = 0x04000000u;
    static const uint32_t MSGNO_SEQ = 0x03FFFFFFu;       // with rexmit flag
    static const uint32_t MSGNO_SEQ_OLD = 0x07FFFFFFu;   // without

    // Length value that marks "nothing read" (all bits set).
    static const size_t NO_LENGTH = static_cast<size_t>(-1);

    // Header zeroed, pad word zero, no payload, length 0, not owning.
    CPacket();
    // Frees the payload when the packet owns it.
    ~CPacket();

    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;

    // Allocates a payload of `size` bytes owned by the packet (a payload the
    // packet owned before is freed first) and sets the length to `size`.
    void allocate(size_t size);
    // Frees the payload if owned; afterwards no payload and length 0.
    void deallocate();

    // Payload length. Set to NO_LENGTH (-1) by readers for "nothing read".
    size_t getLength() const;
    void setLength(size_t len);

    // Builds a control packet of `type`:
    //   word 0 = 0x80000000 | (type & 0x7FFF) << 16; words 2 and 3 untouched;
    //   0 handshake, 3 lossreport, 9 sack: payload = (payload, size);
    //   1 keepalive, 4 cgwarning, 5 shutdown: payload = the pad word;
    //   2 ack: word 1 = *value when value is given; payload = (payload, size);
    //   6 ackack, 8 peererror: word 1 = *value; payload = the pad word;
    //   7 dropreq: word 1 = *value; payload = (payload, size);
    //   0x7FFF ext: word 0 |= *value & 0xFFFF (subtype) when given; payload =
    //     (payload, size) when payload is given, else the pad word;
    //   any other type: only word 0 is set.
    // The pad word is a 4-byte zero word inside this packet (reset to zero
    // by each pack), so the channel may byte-swap it in place. The packet
    // does not copy or take over a given payload; a payload the packet
    // owned (allocate) is freed when pack replaces it by another one.
    void pack(int type, const int32_t* value = nullptr, void* payload = nullptr, size_t size = 0);

    // Two-entry vector: (header, 16) and (payload, length), refreshed from
    // m_pcData and the length on each call.
    iovec* getPacketVector();

    bool isControl() const { return (m_nHeader[PH_SEQNO] & SEQNO_CONTROL) != 0; }
    // Control type: bits 16-30 of word 0.
    UDTMessageType getType() const;
    // Bits 0-15 of word 0 (extension subtype); getControlFlags is the same.
    int getExtendedType() const;
    int getControlFlags() const;
    // Word 1 of a control packet (ACK number, message number, error code).
    int32_t getAckSeqNo() const;

    PacketBoundary getMsgBoundary() const;     // bits 30-31 of word 1
    bool getMsgOrderFlag() const;              // bit 29
    EncryptionKeySpec getMsgCryptoFlags() const;   // bits 27-28 (0..3)
    void setMsgCryptoFlags(EncryptionKeySpec spec);  // bits 27-28 = spec & 3
    bool getRexmitFlag() const;                // bit 26
    // Message number: bits 0-25 of word 1 when the peer uses the
    // retransmitted flag, bits 0-26 otherwise.
    int32_t getMsgSeq(bool has_rexmit = true) const;
    uint32_t getMsgTimeStamp() const;          // word 2

    // A new packet with a copy of the header and its own copy of the
    // payload (same length). The clone OWNS its payload: whoever discards
    // it just deletes the clone (`delete p`), which frees the payload too;
    // never free a clone's m_pcData separately.
    CPacket* clone() const;

    // Header words in host order.
    uint32_t m_nHeader[4];

    // Views onto the header words.
    int32_t& m_iSeqNo;       // word 0
    int32_t& m_iMsgNo;       // word 1
    int32_t& m_iTimeStamp;   // word 2
    int32_t& m_iID;          // word 3: destination socket id

    // Payload address (not owned unless allocate() was used).
    char* m_pcData;

private:
    iovec m_PacketVector[2];
    uint32_t m_extra_pad;    // payload of control packets without content
    bool m_data_owned;

    void setPayload(char* data, size_t size);
};

// Log name of a control type: "handshake", "keepalive", "ack", "lossreport",
// "cgwarning", "shutdown", "ackack", "dropreq", "peererror", "sack" for 0-9;
// for 0x7FFF the extension name of `extended` ("EXT:none", "EXT:hsreq",
// "EXT:hsrsp", "EXT:kmreq", "EXT:kmrsp", "EXT:sid", "EXT:smoother", any
// other "EXT:unknown"); any other type "unknown".
std::string MessageTypeStr(int type, int extended = 0);

// Flags of a data packet's word 1 as text, e.g.
// "PB_SOLO ORD_RELAXED EK_NOENC SN_ORIGINAL".
std::string PacketMessageFlagStr(uint32_t msgno_field);

#endif
