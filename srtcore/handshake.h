// The fixed handshake record carried at the start of every handshake
// control packet, its request types, rendezvous states and the names used
// for them in log lines.
//
// Serialised form: twelve 32-bit words (48 bytes), in the order of the
// fields below, in host order. The channel converts every word of a control
// payload to and from network order around sending and receiving.
#ifndef MORVU_SRTCORE_HANDSHAKE_H
#define MORVU_SRTCORE_HANDSHAKE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "srtcore/common.h"


// Handshake request types. Values above URQ_FAILURE_TYPES are refusals.
enum UDTRequestType : int32_t
{
    URQ_INDUCTION = 1,     // first request of a caller; a listener answers with its cookie
    URQ_WAVEAHAND = 0,     // first message of a rendezvous peer
    URQ_CONCLUSION = -1,   // the quick handshake's request and the accepting answer
    URQ_AGREEMENT = -2,    // rendezvous, version 5
    URQ_DONE = -3,         // rendezvous, version 5: nothing more to send

    URQ_FAILURE_TYPES = 1000,
    URQ_ERROR_REJECT = 1002,   // the listener refuses the connection
    URQ_ERROR_INVALID = 1004,  // not a valid handshake / unexpected message
};

// Which side of an SRT handshake sends the HSREQ/KMREQ blocks.
enum HandshakeSide : int32_t
{
    HSD_DRAW = 0,       // not yet decided
    HSD_INITIATOR = 1,  // sends HSREQ and KMREQ
    HSD_RESPONDER = 2,  // answers with HSRSP and KMRSP
};

// Log name of a request type ("INVALID" for a value that has none).
std::string RequestTypeStr(UDTRequestType rq);

// Handshake versions carried in the version word.
const int32_t HS_VERSION_UDT4 = 4;   // legacy: no extension blocks follow
const int32_t HS_VERSION_SRT1 = 5;   // extension blocks may follow

// Bits 0-15 of the type word of a version-5 record.
const int32_t HS_EXT_HSREQ = 0x1;    // an HSREQ or HSRSP block is present
const int32_t HS_EXT_KMREQ = 0x2;    // a KMREQ or KMRSP block is present
const int32_t HS_EXT_CONFIG = 0x4;   // configuration blocks are present

// Bits 0-15 of the type word in a listener's INDUCTION answer.
const int32_t SRT_MAGIC_CODE = 0x4A17;

// Socket type of a version-4 record (message mode).
const int32_t UDT_DGRAM = 2;

class CHandShake
{
public:
    // Size of the serialised record in bytes.
    static constexpr size_t m_iContentSize = 48;

    // Rendezvous state machine positions.
    enum RendezvousState : int32_t
    {
        RDV_INVALID = 0,    // not in a rendezvous
        RDV_WAVING = 1,
        RDV_ATTENTION = 2,
        RDV_FINE = 3,
        RDV_INITIATED = 4,
        RDV_CONNECTED = 5,
    };

    CHandShake();

    // Writes the record into `buf`, which holds `size` bytes. Returns -1 and
    // changes nothing when `size` is below 48; otherwise writes 48 bytes,
    // sets `size` to 48 and returns 0. The extension flag is not written.
    int store_to(char* buf, ref_t<size_t> size);

    // Reads the record from the first 48 of the `size` bytes at `buf`.
    // Returns -1 and changes nothing when `size` is below 48, else 0. The
    // extension flag keeps its value.
    int load_from(const char* buf, size_t size);

    // One log line describing the record.
    std::string show() const;

    // Names of the extension flags and key length in a version-5 type word.
    static std::string ExtensionFlagStr(int32_t type);

    // Name of a rendezvous state ("invalid" for an unknown value).
    static std::string RdvStateStr(RendezvousState s);

    int32_t m_iVersion;          // handshake version (4 or 5; 0 when never filled)
    int32_t m_iType;             // v4: socket type; v5: extension flags | key length code << 16
    int32_t m_iISN;              // initial sequence number of the sender
    int32_t m_iMSS;              // maximum segment size in bytes
    int32_t m_iFlightFlagSize;   // flow control window in packets
    UDTRequestType m_iReqType;   // request type
    int32_t m_iID;               // the sender's socket id
    int32_t m_iCookie;           // SYN cookie, 0 when the sender has none
    uint32_t m_piPeerIP[4];      // destination address as the sender sees it (CIPAddress::ntop layout)

    // In memory only: extension blocks follow the record in an outgoing
    // packet. Never serialised, never set by load_from.
    bool m_extension;
};

// The 16-byte form of the HSREQ/HSRSP contents: command word, then SRT
// version, SRT flags, latency word and a reserved word.
class SrtHSRequest
{
public:
    static constexpr size_t SRT_HS_SIZE = 16;

    SrtHSRequest() : m_iSrtCommand(0), m_iSrtVersion(0), m_iSrtFlags(0), m_iSrtTsbpd(0), m_iSrtReserved(0) {}

    // Writes version, flags, latency word and a 0 word. False when `size`
    // is below 16.
    bool serialize(char* buf, size_t size) const;

    // Sets the version to 0, then reads version, flags, latency word and
    // reserved word. False when `size` is below 16.
    bool deserialize(const char* buf, size_t size);

    int32_t m_iSrtCommand;
    uint32_t m_iSrtVersion;
    uint32_t m_iSrtFlags;
    uint32_t m_iSrtTsbpd;
    uint32_t m_iSrtReserved;
};

#endif
