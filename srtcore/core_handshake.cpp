// Connection set-up: opening, the caller's quick handshake, the listener's
// answers, the SRT handshake extension blocks, the HSREQ/HSRSP negotiation
// and the legacy SRT control messages.
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "srtcore/core.h"
#include "srtcore/epoll.h"
#include "srtcore/logging.h"
#include "srtcore/md5.h"
#include "srtcore/rcvbuffer.h"
#include "srtcore/sndbuffer.h"
#include "srtcore/sndqueue.h"

namespace
{
// processConnectResponse compares the answered MSS with this bound as an unsigned number, so a
// negative wire value fails as well: -1 reads as 4294967295, far above 1500. The lower bound,
// SRT_MIN_MSS, is tested separately.
const int MAX_MSS = 1500;
// Versions are packed as major, minor and patch, with the minor and the patch in one byte each, so
// plain integer comparison orders them. This value divides the two handshake generations: an HSREQ
// under version 4 must come from a peer below it, one under version 5 from a peer at or above it.
const uint32_t SRT_VERSION_130 = 0x010300;

// SRT flags of HSREQ/HSRSP.
const uint32_t SRT_OPT_TSBPDSND = 0x01;
// The two TSBPD flags describe the side that sends the block. In a version-5 block this one
// vouches for the upper half of the latency word (the sender's own receive delay) and TSBPDSND for
// the lower half (the delay it proposes for the other side).
const uint32_t SRT_OPT_TSBPDRCV = 0x02;
const uint32_t SRT_OPT_HAICRYPT = 0x04;
const uint32_t SRT_OPT_TLPKTDROP = 0x08;
const uint32_t SRT_OPT_NAKREPORT = 0x10;
const uint32_t SRT_OPT_REXMITFLG = 0x20;
// Set when the message API is off. processSrtMsg_HSREQ refuses a peer whose setting differs, so
// both ends must be configured alike.
const uint32_t SRT_OPT_STREAM = 0x40;
const uint32_t SRT_OPT_FILTERCAP = 0x80;

// Shared by every connection in the process. bake adds it to the minute count, and raising it
// changes the cookies of all of them from then on, including those a listener expects back.
std::atomic<uint32_t> s_uCookieDistractor{0};

std::string versionText(uint32_t v)
{
    char buf[32];
    // 0x010300 comes out as "1.3.0": 66304 / 65536 is 1, 66304 / 256 is 259 and its remainder by
    // 256 is 3, and the last byte is 0.
    snprintf(buf, sizeof buf, "%u.%u.%u", v / 0x10000, (v / 0x100) % 0x100, v % 0x100);
    return buf;
}

// Texts travel four bytes to a word, the first byte of each group in the
// word's least significant byte.
size_t packText(uint32_t* words, size_t room, const std::string& text)
{
    // Rounded up to whole words: 5 bytes take 2 words, an empty text takes none and is still a
    // success. The room is compared before anything is written, so a failed call leaves the buffer
    // as it was.
    const size_t n = (text.size() + 3) / 4;
    if (n > room)
        return size_t(-1);
    for (size_t i = 0; i < n; ++i)
    {
        // Starting from zero pads the last word, which is what lets unpackText find the end.
        // "abcde" becomes 0x64636261 and 0x00000065. A text whose length is a multiple of four has
        // no zero after it and ends with the block instead.
        uint32_t w = 0;
        for (size_t b = 0; b < 4; ++b)
        {
            const size_t k = i * 4 + b;
            if (k < text.size())
                w |= uint32_t(uint8_t(text[k])) << (8 * b);
        }
        words[i] = w;
    }
    return n;
}

// The text of `nwords` words, ending at its first zero byte.
std::string unpackText(const uint32_t* words, size_t nwords)
{
    std::string out;
    out.reserve(nwords * 4);
    for (size_t i = 0; i < nwords; ++i)
    {
        for (size_t b = 0; b < 4; ++b)
        {
            const char c = char((words[i] >> (8 * b)) & 0xFF);
            if (c == 0)
                return out;
            out.push_back(c);
        }
    }
    return out;
}

std::string peerAddrText(const sockaddr* a)
{
    char host[1025], serv[32];
    const socklen_t len = a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Other address families are turned away before getnameinfo, because the length chosen above
    // fits just the two IP families. The numeric flags avoid a name lookup, which could block the
    // thread that is logging.
    if ((a->sa_family != AF_INET && a->sa_family != AF_INET6) ||
        getnameinfo(a, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "unknown:0";
    return std::string(host) + ":" + serv;
}
}  // namespace

// The next block of the extension area: its command, its content length in
// words and where the block after it starts (null at the end of the area).
int nextHandshakeExtensionBlock(const uint32_t* begin, size_t remaining, size_t& out_len, const uint32_t*& out_next);

// Reads one header word, command in the upper 16 bits and content length in the lower 16. With
// 0x00050002 and 3 words remaining it returns command 5, length 2 and a null next pointer; with 10
// remaining, next is begin + 3; with 2 remaining the block does not fit and the result is
// SRT_CMD_NONE.
int nextHandshakeExtensionBlock(const uint32_t* begin, size_t remaining, size_t& out_len, const uint32_t*& out_next)
{
    if (remaining == 0)
    {
        out_next = nullptr;
        out_len = 0;
        return SRT_CMD_NONE;
    }
    const uint32_t hdr = begin[0];
    const size_t len = hdr & 0xFFFF;
    const int cmd = int(hdr >> 16);
    // The header counts as one word besides the content, hence len + 1. On this path the output
    // arguments keep their old values, so the caller has to initialise them before the call and
    // must look at the command before using them.
    if (len + 1 > remaining)
        return SRT_CMD_NONE;
    out_len = len;
    out_next = (len + 1 == remaining) ? nullptr : begin + len + 1;
    return cmd;
}

// ---------------------------------------------------------------- opening

void CUDT::setQueues(CSndQueue* sq, CRcvQueue* rq)
{
    // The pointers are just stored, without a lock. This has to happen before setListenState,
    // which refuses to work without a receive queue, and before startConnectByQuickHandShake,
    // which needs both.
    m_pSndQueue = sq;
    m_pRcvQueue = rq;
}

// Returns the negotiated values to the configured options (the m_bOPT_ and m_iOPT_ fields), so
// that nothing agreed with an earlier peer survives. open calls it with m_ConnectionLock held.
void CUDT::clearData()
{
    // Depends on the MSS and therefore has to be computed again whenever the MSS is lowered, as
    // applyResponseSettings and acceptAndRespond do. The byte delivery rate below is derived from
    // it.
    m_iMaxSRTPayloadSize = m_iMSS - HDR_EXTRA;
    m_iEXPCount = 1;
    m_iBandwidth = 1;
    m_iDeliveryRate = 16;
    m_iByteDeliveryRate = 16 * m_iMaxSRTPayloadSize;
    m_iAckSeqNo = 0;
    // Zero point for the timestamps of outgoing packets and for the minute count in bake. Moving
    // it while a connection is in use would break both.
    m_StartTime = CTimer::getTime();
    // Before any other thread sees the connection.
    memset(static_cast<void*>(&m_stats), 0, sizeof(m_stats));
    // Must follow the memset above, which clears the whole structure including this field.
    m_stats.lastSampleTime = m_StartTime;
    m_bPeerTsbPd = false;
    m_iPeerTsbPdDelay_ms = 0;
    m_bTsbPd = m_bOPT_TsbPd;
    m_iTsbPdDelay_ms = m_iOPT_TsbPdDelay;
    m_bTLPktDrop = m_bOPT_TLPktDrop;
    m_bPeerTLPktDrop = false;
    m_bPeerNakReport = false;
    m_bPeerRexmitFlag = false;
    m_RdvState = CHandShake::RDV_INVALID;
    // Zero stands for "no HSREQ or HSRSP processed yet". createSrtHandshake drops the extensions
    // of an HSRSP while it is zero, and fillSrtHandshake_HSRSP refuses to fill the block.
    m_ullRcvPeerStartTime = 0;
}

void CUDT::open()
{
    CGuard cg(m_ConnectionLock);
    clearData();

    // The two nodes are allocated on the first call and kept for later ones, but their fields are
    // reset each time.
    if (!m_pSNode)
        m_pSNode = new CSNode;
    m_pSNode->m_pUDT = this;
    m_pSNode->m_llTimeStamp_tk = 1;
    m_pSNode->m_iHeapLoc = -1;
    if (!m_pRNode)
        m_pRNode = new CRNode;
    m_pRNode->m_pUDT = nullptr;
    m_pRNode->m_llTimeStamp_tk = 1;
    m_pRNode->m_pPrev = m_pRNode->m_pNext = nullptr;
    // Turned to true by postConnect or acceptAndRespond just before they hand the connection to
    // the receive queue with setNewEntry.
    m_pRNode->m_bOnList = false;

    // Starting guesses in microseconds, 100 ms with a variance of half that. postConnect replaces
    // them with cached or measured values; acceptAndRespond can take the RTT from the cache.
    m_iRTT = 100000;
    m_iRTTVar = 50000;

    m_ullSYNInt_tk = 10000;
    m_ullACKInt_tk = 5000;
    m_ullNAKInt_tk = 100000;
    m_ullMinNakInt_tk = 100000;
    m_ullMinExpInt_tk = 300000;
    m_ullMaxNakInt_tk = 300000;
    uint64_t now;
    CTimer::rdtsc(now);
    m_ullLastRspTime_tk = m_ullLastRspAckTime_tk = now;
    m_ullLastSndTime_tk = now;
    // The intervals are added straight to the rdtsc reading, so both must be in the same unit. The
    // first ACK is due after 10000 units and the first NAK check after 100000.
    m_ullNextACKTime_tk = now + m_ullSYNInt_tk;
    m_ullNextNAKTime_tk = now + m_ullNAKInt_tk;
    m_ullInterval_tk = 0;
    m_iReXmitCount = 1;
    m_iPktCount = 0;
    m_iLightACKCount = 1;
    m_ullLastSackTime = now + 30 * m_ullSYNInt_tk;
    m_iSackPktCount = 0;
    m_ullLastAckTime_tk = 0;
    m_AckTimingMap.clear();
    m_Arrivals.clear();
    m_FreshLoss.clear();
    m_iReorderTolerance = 0;
    m_iConsecEarlyDelivery = m_iConsecOrderedDelivery = 0;

    m_bPktFilterActive = false;
    // Set last, once all the state above is in place. Listening and connecting both throw while it
    // is false.
    m_bOpened = true;
}

// Calling it again on a socket that already listens does nothing. A socket that is connecting or
// connected is refused, since one socket cannot serve both roles.
void CUDT::setListenState()
{
    CGuard cg(m_ConnectionLock);
    if (!m_bOpened)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    if (m_bConnecting || m_bConnected)
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    if (m_bListening)
        return;
    // The receive queue answers below zero when it does not take this listener, which is reported
    // as busy. m_bListening is raised after that, so a refused socket can try again.
    if (!m_pRcvQueue || m_pRcvQueue->setListener(this) < 0)
        throw CUDTException(MJ_NOTSUP, MN_BUSY, 0);
    m_bListening = true;
}

// ---------------------------------------------------------------- cookie

int32_t CUDT::bake(const sockaddr* addr, int32_t current_cookie, int correction)
{
    // A cookie is the first four MD5 bytes of "host:port:value", so a listener can recompute it
    // from the sender's address and needs to store nothing per caller. If the result equals
    // current_cookie, the distractor is raised and the digest taken again; once it stands ten
    // above this starting value, the repeated cookie is returned as it is.
    const uint32_t start_distractor = s_uCookieDistractor.load();
    for (;;)
    {
        char host[1025] = "";
        char serv[32] = "";
        const socklen_t len = m_iIPversion == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // If the address cannot be turned into text, both parts are emptied, so the digest is
        // still taken over defined bytes and not over whatever the failed call left in the
        // buffers.
        if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        {
            host[0] = 0;
            serv[0] = 0;
        }
        const uint64_t minutes = (CTimer::getTime() - m_StartTime) / 60000000;
        // The value changes once a minute, which limits how long a cookie stays the same. In
        // minute 7 with a distractor of 2 it is 9, and a correction of 1 makes it 8.
        const int64_t value = int64_t(minutes) + int64_t(s_uCookieDistractor.load()) - correction;
        const std::string text = std::string(host) + ":" + serv + ":" + std::to_string(value);
        unsigned char digest[16];
        CMD5::compute(text.c_str(), digest);
        // Built with shifts so that the cookie does not depend on the byte order of the machine.
        // The unsigned casts keep the shift by 24 from running into a sign bit.
        const int32_t cookie = int32_t(uint32_t(digest[0]) | uint32_t(digest[1]) << 8 | uint32_t(digest[2]) << 16 |
                                       uint32_t(digest[3]) << 24);
        if (cookie != current_cookie)
            return cookie;
        const uint32_t now_d = ++s_uCookieDistractor;
        if (now_d == start_distractor + 10)
            return cookie;
    }
}

// ---------------------------------------------------------------- sequence set-up

void CUDT::setInitialSndSeq(int32_t isn)
{
    // Nothing has been sent yet, so every acknowledgement mark starts at the ISN and the current
    // number sits one before it; the first data packet then takes the ISN itself. CSeqArith::dec
    // is used and not a plain subtraction because sequence numbers wrap around.
    m_iISN = isn;
    m_iSndLastFullAck = isn;
    m_iSndLastAck = isn;
    m_iSndLastDataAck = isn;
    m_iSndLastAck2 = isn;
    m_iSndCurrSeqNo = CSeqArith::dec(isn);
    m_ullSndLastAck2Time = CTimer::getTime();
}

void CUDT::setInitialRcvSeq(int32_t isn)
{
    // Counterpart of setInitialSndSeq for the other direction, fed with the ISN the peer
    // announced. The last received number is one before it, so the peer's first packet counts as
    // the next in order.
    m_iRcvLastAck = isn;
    m_iRcvLastSkipAck = isn;
    m_iRcvLastAckAck = isn;
    m_iRcvCurrSeqNo = CSeqArith::dec(isn);
}

// ---------------------------------------------------------------- caller

void CUDT::startConnectByQuickHandShake(const sockaddr* serv_addr, int32_t forced_isn)
{
    // Sends a CONCLUSION straight away, without an INDUCTION round, and unless m_bConnectWait is
    // off stays here until the answer is accepted, refused or too late. The lock is held for the
    // whole wait, so processConnectResponse runs under it when called from the loop below.
    CGuard cg(m_ConnectionLock);

    if (!m_bOpened)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    if (m_bListening || m_bConnecting || m_bConnected)
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    if (!m_pRcvQueue || !m_pSndQueue)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);

    {
        // updatePeerAddress may write the same field, hence the separate lock. The structure is
        // cleared first because an IPv4 address fills only its beginning.
        CGuard pg(m_PeerAddrLock);
        memset(&m_PeerAddr, 0, sizeof(m_PeerAddr));
        memcpy(&m_PeerAddr, serv_addr, m_iIPversion == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        m_bHavePeerAddr = true;
    }
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(&m_PeerAddr);

    // m_iConnTimeOut is in milliseconds and the clock in microseconds. A setting of 3000 gives 3
    // seconds for a caller and, with the factor of 10000, 30 seconds for a rendezvous, where the
    // two ends need not start together.
    const uint64_t ttl = CTimer::getTime() + uint64_t(m_iConnTimeOut) * (m_bRendezvous ? 10000 : 1000);
    // Has to precede the first send: an answer may arrive at once and must find the connector
    // registered. From here on a failure has to take the connector out again, which the end of
    // this function does.
    m_pRcvQueue->registerConnector(m_SocketID, this, m_iIPversion, peer, ttl);

    m_ConnReq = CHandShake();
    m_ConnReq.m_iType = UDT_DGRAM;
    if (!m_bRendezvous)
    {
        m_ConnReq.m_iVersion = HS_VERSION_SRT1;
        m_ConnReq.m_iReqType = URQ_CONCLUSION;
        // Zero tells the listener that no INDUCTION went before.
        // processConnectRequestByQuickHandShake then puts in the cookie it computed itself and
        // goes on.
        m_ConnReq.m_iCookie = 0;
        m_RdvState = CHandShake::RDV_INVALID;
    }
    else
    {
        m_ConnReq.m_iVersion = HS_VERSION_SRT1;
        m_ConnReq.m_iReqType = URQ_WAVEAHAND;
        m_ConnReq.m_iCookie = bake(peer);
        m_RdvState = CHandShake::RDV_WAVING;
        m_SrtHsSide = HSD_DRAW;
        // The upper half of the type field carries the key length in units of 8 bytes: 16 bytes
        // give 2 and so 0x20000, 32 bytes give 4 and so 0x40000. checkUpdateCryptoKeyLen reads it
        // back on the other side.
        m_ConnReq.m_iType = ((m_iSndCryptoKeyLen / 8) & 7) << 16;
    }
    m_ConnReq.m_iMSS = m_iMSS;
    // The peer takes this as its flow window. It is held to the receive buffer size so that no
    // more is announced than can be stored.
    m_ConnReq.m_iFlightFlagSize = std::min(m_iFlightFlagSize, m_iRcvBufSize);
    m_ConnReq.m_iID = m_SocketID;
    CIPAddress::ntop(peer, m_ConnReq.m_piPeerIP, m_iIPversion);
    m_ConnReq.m_extension = true;

    // Must run before createSrtHandshake, which copies the key messages out of the crypto control
    // into the request. It also settles this side as the initiator, which sends HSREQ and KMREQ.
    createCrypter(HSD_INITIATOR, true);

    // The ISN comes from the stack's own generator, not from a clock seed.
    int32_t isn = forced_isn;
    // A forced ISN of 0 means "choose one". The mask keeps the number within the sequence range;
    // responseUsable and acceptAndRespond refuse an ISN with its top bit set.
    if (isn == 0)
        isn = int32_t(privateRandom() & CPacket::SEQNO_VALUE);
    // The ISN doubles as the mark of this attempt: acceptAndRespond sends it back unchanged, and
    // an answer with another ISN is taken as belonging to some other request.
    m_ConnReq.m_iISN = isn;
    setInitialSndSeq(isn);

    LOGC(mglog.Error, log << CONID() << "startConnect: ISN " << isn);

    CUDTException e(MJ_SUCCESS, MN_NONE, 0);

    CPacket request;
    request.pack(UMSG_HANDSHAKE);
    request.allocate(size_t(m_iMaxSRTPayloadSize));
    memset(request.m_pcData, 0, size_t(m_iMaxSRTPayloadSize));
    request.m_iID = 0;
    size_t hs_size = size_t(m_iMaxSRTPayloadSize);
    m_ConnReq.store_to(request.m_pcData, Ref(hs_size));
    // createSrtHandshake takes the packet length as the room it may fill, so the full size is set
    // again before that call and is cut to the real size there.
    request.setLength(size_t(m_iMaxSRTPayloadSize));

    uint64_t now = CTimer::getTime();
    request.m_iTimeStamp = int32_t(now - m_StartTime);
    // Each send is remembered under its timestamp. The listener copies the timestamp into its
    // answer, so postConnect can tell which send was answered and measure the round trip from that
    // one, even after several repeats.
    m_HsResendMap[request.m_iTimeStamp] = now;
    m_llLastReqTime = now;
    // Raised before the packet leaves, because processConnectResponse rejects whatever arrives
    // while it is false.
    m_bConnecting = true;

    EConnectStatus cst = CONN_CONTINUE;
    if (!createSrtHandshake(request, m_ConnReq, SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0))
    {
        LOGC(mglog.Error, log << CONID() << "createSrtHandshake failed - REJECTING.");
        cst = CONN_REJECT;
    }
    m_pSndQueue->sendto(peer, request);

    // Without waiting, the call ends here with the connector still registered and m_bConnecting
    // set. The outcome then shows through the epoll events raised by postConnect or
    // connectorExpired.
    if (!m_bConnectWait)
        return;

    CPacket response;
    response.pack(UMSG_HANDSHAKE);
    response.allocate(size_t(m_iMaxSRTPayloadSize));

    int R = 1;
    while (!m_bClosing)
    {
        now = CTimer::getTime();
        // The gap grows by 20 ms with each repeat: 50 ms before the first, then 70 ms, then 90 ms.
        // Where processConnectResponse sets m_llLastReqTime to 0, the difference becomes huge and
        // the next pass sends without waiting.
        if (now - m_llLastReqTime.load() > uint64_t(30000 + R * 20000))
        {
            if (m_bRendezvous)
                request.m_iID = m_ConnRes.m_iID;
            request.m_iTimeStamp = int32_t(now - m_StartTime);
            m_HsResendMap[request.m_iTimeStamp] = now;
            m_llLastReqTime = now;
            m_pSndQueue->sendto(peer, request);
            ++R;
        }

        // The packet is used again on every pass and its length shrinks to what was received, so
        // the full room has to be restored first.
        response.setLength(size_t(m_iMaxSRTPayloadSize));
        if (m_pRcvQueue->recvfrom(m_SocketID, response) > 0)
        {
            // A plain CONN_REJECT does not end the loop: a malformed or refused answer is passed
            // over and the wait runs on to the deadline. Leaving earlier takes an acceptance, an
            // ISN mismatch, a finished rendezvous or a close.
            cst = processConnectResponse(response, &e, true);
            if (cst == CONN_ACCEPT)
            {
                m_llConnSetupTime = int64_t((CTimer::getTime() - m_StartTime) / 1000);
                break;
            }
            // An answer with another ISN ends the wait at once.
            if (cst == CONN_REJECT && !m_bRendezvous && m_ConnReq.m_iReqType == URQ_CONCLUSION &&
                m_ConnRes.m_iReqType == URQ_CONCLUSION && m_ConnRes.m_iISN != m_iISN)
            {
                e = CUDTException(MJ_SETUP, MN_SECURITY, 0);
                break;
            }
            if (cst == CONN_RENDEZVOUS)
            {
                cst = processRendezvous(Ref(request), response, peer, true, RST_OK);
                if (cst != CONN_CONTINUE)
                {
                    if (cst == CONN_ACCEPT)
                        m_llConnSetupTime = int64_t((CTimer::getTime() - m_StartTime) / 1000);
                    break;
                }
            }
        }
        else
        {
            cst = CONN_CONTINUE;
        }
        // Past the deadline, or the calling thread's owner gave up.
        if (CTimer::getTime() > ttl || srt_connect_interrupted())
        {
            e = CUDTException(MJ_SETUP, MN_TIMEOUT, 0);
            break;
        }
    }

    // Left without an error only when accepted or closed: a last
    // evaluation that rejected makes the close a rejection.
    if (cst == CONN_REJECT && e.getMajor() == MJ_SUCCESS)
        e = CUDTException(MJ_SETUP, MN_REJECTED, 0);

    // The loop can end without an error when the socket is closed, so the outcome is judged once
    // more. Closing is tested first because it explains an absent answer better than the stored
    // response does.
    if (e.getMajor() == MJ_SUCCESS)
    {
        if (m_bClosing)
            e = CUDTException(MJ_SETUP, MN_NONE, 0);
        else if (m_ConnRes.m_iReqType == URQ_ERROR_REJECT)
            e = CUDTException(MJ_SETUP, MN_REJECTED, 0);
        else if (!m_bRendezvous && m_ConnRes.m_iISN != m_iISN)
            e = CUDTException(MJ_SETUP, MN_SECURITY, 0);
    }

    if (e.getMajor() != MJ_SUCCESS)
    {
        // Undoes the registration made before the first send. m_bConnecting is cleared as well,
        // since otherwise the checks at the top would refuse another attempt on this socket.
        m_pRcvQueue->removeConnector(m_SocketID, true);
        m_bConnecting = false;
        throw e;
    }
}

// Judges one arriving packet: ACCEPT means connected, CONTINUE means keep asking, REJECT means not
// usable, and RENDEZVOUS passes a version-5 answer on to processRendezvous. Each handshake that
// can be parsed overwrites m_ConnRes, even if a later check refuses it, so the caller sees the
// last answer there and not the last good one.
EConnectStatus CUDT::processConnectResponse(const CPacket& response, CUDTException* eout, bool synchronous)
{
    if (!m_bConnecting)
        return CONN_REJECT;

    // A rendezvous peer that is already connected (its AGREEMENT was the
    // last word) sends data or keep-alives: judged by the stored answer.
    if (m_bRendezvous &&
        (m_RdvState == CHandShake::RDV_CONNECTED || !response.isControl() || response.getType() == UMSG_KEEPALIVE ||
         response.getType() == UMSG_EXT))
    {
        // With a version-5 answer stored, the settings and extension steps of postConnect are
        // skipped by passing true. An older peer goes through all of them if its stored type is
        // not 0; otherwise the packet falls through to the checks below.
        if (m_ConnRes.m_iVersion > HS_VERSION_UDT4)
        {
            m_RdvState = CHandShake::RDV_CONNECTED;
            return postConnect(response, true, eout, synchronous);
        }
        if (m_ConnRes.m_iType != 0)
            return postConnect(response, false, eout, synchronous);
    }

    if (!response.isControl())
    {
        LOGC(mglog.Error, log << CONID()
                              << "processConnectResponse: received DATA packet, no SRT HANDSHAKE done, resend it: ");
        // Data that overtakes the handshake answer is no error: the packet is dropped and the
        // request goes on being repeated.
        return CONN_CONTINUE;
    }
    if (response.getType() != UMSG_HANDSHAKE)
    {
        LOGC(mglog.Error, log << CONID() << "processConnectResponse: received non-addresed packet not UMSG_HANDSHAKE: "
                              << MessageTypeStr(response.getType(), response.getExtendedType()));
        return CONN_REJECT;
    }
    if (m_ConnRes.load_from(response.m_pcData, response.getLength()) == -1)
    {
        LOGC(mglog.Error,
             log << CONID() << "processConnectResponse: HANDSHAKE data buffer too small - possible blueboxing. Rejecting.");
        return CONN_REJECT;
    }
    // Request types above URQ_FAILURE_TYPES carry a refusal and not a stage of the handshake, so
    // nothing else in the record is looked at.
    if (m_ConnRes.m_iReqType > URQ_FAILURE_TYPES)
        return CONN_REJECT;
    if (uint32_t(m_ConnRes.m_iMSS) > uint32_t(MAX_MSS))
    {
        LOGC(mglog.Fatal, log << CONID() << "MSS size " << m_ConnRes.m_iMSS << "exceeds MTU size!");
        return CONN_REJECT;
    }
    // Values that would make the connection unusable are refused like an
    // oversized MSS: the wait goes on.
    if (m_ConnRes.m_iMSS < SRT_MIN_MSS)
    {
        LOGC(mglog.Error, log << CONID() << "processConnectResponse: MSS " << m_ConnRes.m_iMSS << " too small");
        return CONN_REJECT;
    }

    m_ConnReq.m_iCookie = m_ConnRes.m_iCookie;

    if (m_bRendezvous)
    {
        if (m_ConnRes.m_iReqType == URQ_INDUCTION)
        {
            LOGC(mglog.Error, log << "processConnectResponse: Rendezvous-point received INDUCTION handshake (expected "
                                     "WAVEAHAND). Rejecting.");
            return CONN_REJECT;
        }
        if (m_ConnRes.m_iVersion > HS_VERSION_UDT4)
            return CONN_RENDEZVOUS;
        if (m_ConnReq.m_iReqType == URQ_WAVEAHAND || m_ConnRes.m_iReqType == URQ_WAVEAHAND)
        {
            createCrypter(m_bDataSender ? HSD_INITIATOR : HSD_RESPONDER, false);
            // Makes the resend test in the waiting loop true at once, so the next stage is not
            // held back by the repeat interval.
            m_llLastReqTime = 0;
            m_ConnReq.m_iReqType = URQ_CONCLUSION;
            return CONN_CONTINUE;
        }
        return postConnect(response, false, eout, synchronous);
    }

    if (m_ConnReq.m_iReqType == URQ_INDUCTION)
    {
        m_ConnReq.m_iReqType = URQ_CONCLUSION;
        if (m_ConnRes.m_iVersion > HS_VERSION_UDT4)
        {
            if ((m_ConnRes.m_iType & 0xFFFF) != SRT_MAGIC_CODE)
                LOGC(mglog.Warn, log << "processConnectResponse: Listener HSv5 did not set the SRT_MAGIC_CODE");
            // Comes before createCrypter, which copies m_iSndCryptoKeyLen into the new crypto
            // control. With the order reversed, that object would first be initialised with a
            // length the listener did not announce.
            checkUpdateCryptoKeyLen("processConnectResponse", m_ConnRes.m_iType);
            m_ConnReq.m_iVersion = HS_VERSION_SRT1;
            m_ConnReq.m_iType = 0;
            m_ConnReq.m_extension = true;
            m_llLastReqTime = 0;
            createCrypter(HSD_INITIATOR, true);
        }
        else
        {
            m_llLastReqTime = 0;
            createCrypter(m_bDataSender ? HSD_INITIATOR : HSD_RESPONDER, false);
        }
        return CONN_CONTINUE;
    }

    // An answer that does not carry our ISN answers another request: it
    // sets nothing up, so a failed connect leaves the socket as it was.
    if (m_ConnRes.m_iISN != m_iISN)
    {
        LOGC(mglog.Error, log << CONID() << "processConnectResponse: answer ISN " << m_ConnRes.m_iISN
                              << " is not ours (" << m_iISN << ") - rejecting");
        return CONN_REJECT;
    }

    return postConnect(response, false, eout, synchronous);
}

// A window below 1 would let nothing be sent, an ISN with the top bit set lies outside the
// sequence range, and an ID of 0 or less names no socket. postConnect asks this before it changes
// any setting.
bool CUDT::responseUsable(const char* where) const
{
    // Wire values that no connection can work with.
    if (m_ConnRes.m_iFlightFlagSize < 1 || (uint32_t(m_ConnRes.m_iISN) & 0x80000000u) || m_ConnRes.m_iID <= 0)
    {
        LOGC(mglog.Error, log << CONID() << where << ": invalid answer: FLW=" << m_ConnRes.m_iFlightFlagSize
                              << " ISN=" << m_ConnRes.m_iISN << " ID=" << m_ConnRes.m_iID);
        return false;
    }
    return true;
}

// Takes the answer over into the connection. It has to run before prepareConnectionObjects, which
// sizes the send buffer by the payload size and the loss list by the flow window set here. With
// our MSS at 1500 and an answer of 1400, both ends go on with 1400.
void CUDT::applyResponseSettings()
{
    // Both sides use the smaller MSS: units and buffers are sized by ours.
    m_iMSS = std::min(m_iMSS, m_ConnRes.m_iMSS);
    m_iMaxSRTPayloadSize = m_iMSS - HDR_EXTRA;
    m_iFlowWindowSize = m_ConnRes.m_iFlightFlagSize;
    setInitialRcvSeq(m_ConnRes.m_iISN);
    // From now on addressAndSend puts this ID on every packet, which is how the peer's multiplexer
    // finds the right socket.
    m_PeerID = m_ConnRes.m_iID;
    memcpy(m_piSelfIP, m_ConnRes.m_piPeerIP, sizeof(m_piSelfIP));
}

// Turns an accepted answer into a running connection: settings, buffers, extension blocks,
// round-trip estimate, congestion control, then the switch to connected. With rendezvous true the
// first three are taken as already done. Every failure returns before m_bConnected is set.
EConnectStatus CUDT::postConnect(const CPacket& response, bool rendezvous, CUDTException* eout, bool synchronous)
{
    if (m_ConnRes.m_iVersion < HS_VERSION_SRT1)
        m_ullRcvPeerStartTime = 0;

    if (!rendezvous)
    {
        if (!responseUsable("postConnect"))
            return CONN_REJECT;
        applyResponseSettings();
        // Must precede interpretSrtHandshake, which needs the crypto control for the key blocks
        // and the receive buffer for the delivery timing.
        if (!prepareConnectionObjects(m_ConnRes, m_SrtHsSide, eout))
            return CONN_REJECT;
        if (!interpretSrtHandshake(m_ConnRes, response, nullptr, nullptr))
        {
            if (eout)
                *eout = CUDTException(MJ_SETUP, MN_REJECTED, 0);
            return CONN_REJECT;
        }
    }

    if (m_pCache)
    {
        CInfoBlock ib;
        ib.m_iIPversion = m_iIPversion;
        CInfoBlock::convert(reinterpret_cast<const sockaddr*>(&m_PeerAddr), m_iIPversion, ib.m_piIP);
        // A cached value for this address serves as a first estimate. The measurement below
        // overwrites the RTT when the answer can be matched with a send, so the order of the two
        // matters.
        if (m_pCache->lookup(&ib) >= 0)
        {
            m_iRTT = ib.m_iRTT;
            m_iBandwidth = ib.m_iBandwidth;
        }
    }

    std::map<int32_t, uint64_t>::iterator it = m_HsResendMap.find(response.m_iTimeStamp);
    if (it != m_HsResendMap.end())
    {
        // The time between the matching send and now. An answer after 40000 microseconds gives an
        // RTT of 40000 and a variance of 20000. If the timestamp is not in the map, the earlier
        // estimate stays.
        m_iRTT = int32_t(CTimer::getTime() - it->second);
        m_iRTTVar = m_iRTT >> 1;
    }
    m_HsResendMap.clear();

    if (!setupCC())
    {
        // The connection cannot go on without its filter: no ARQ level, no
        // timers. The connector goes first.
        m_pRcvQueue->removeConnector(m_SocketID, synchronous);
        if (eout)
            *eout = CUDTException(MJ_SETUP, MN_REJECTED, 0);
        return CONN_REJECT;
    }

    m_bConnecting = false;
    m_bConnected = true;
    m_pRNode->m_bOnList = true;
    // The socket is handed to the receive queue as a connection before its connector is removed,
    // so there is no moment in between at which the queue knows it as neither.
    m_pRcvQueue->setNewEntry(this);
    m_pRcvQueue->removeConnector(m_SocketID, synchronous);

    CUDTRegistry* r = registry();
    if (r)
    {
        r->connect_complete(m_SocketID);
        // Raised after the flags are set, so that a thread woken by the event already finds the
        // socket connected.
        r->epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, true);
    }

    LOGC(mglog.Note, log << CONID() << "Connection established to: "
                         << peerAddrText(reinterpret_cast<const sockaddr*>(&m_PeerAddr)));
    return CONN_ACCEPT;
}

bool CUDT::prepareConnectionObjects(const CHandShake& hs, HandshakeSide hsd, CUDTException* eout)
{
    // The send buffer marks the whole set as created. A repeated call, as happens when handshakes
    // are repeated, keeps the existing objects and whatever they hold.
    if (m_pSndBuffer)
        return true;

    const bool bidirectional = hs.m_iVersion > HS_VERSION_UDT4;
    // An undecided side is settled here. In a two-way handshake it becomes the responder, which is
    // how a listener gets its role since acceptAndRespond passes HSD_DRAW; in the older one-way
    // scheme the data sender is the initiator.
    if (hsd == HSD_DRAW)
    {
        if (bidirectional)
            hsd = HSD_RESPONDER;
        else
            hsd = m_bDataSender ? HSD_INITIATOR : HSD_RESPONDER;
    }

    try
    {
        m_pSndBuffer = new CSndBuffer(64, m_iMaxSRTPayloadSize);
        m_pRcvBuffer = new CRcvBuffer(m_pRcvQueue ? m_pRcvQueue->unitQueue() : nullptr, m_iRcvBufSize);
        // Sender losses never span more than the smaller window (both are
        // at least 1 here), twice over; the list caps the node count itself.
        const int64_t win = std::max<int64_t>(1, std::min<int64_t>(m_iFlowWindowSize, m_iFlightFlagSize));
        // Windows of 8192 and 25600 give 2 * 8192 = 16384 nodes. The peer's window comes off the
        // wire and may be very large, so the doubling is done in 64 bits and the result held to
        // 1048576.
        const int64_t sndloss = std::min<int64_t>(2 * win, int64_t(1) << 20);
        m_pSndLossList = new CSndLossList(int(sndloss));
        // The receiver must be able to hold a loss for every buffer slot.
        m_pRcvLossList = new CRcvLossList(std::max(m_iFlightFlagSize, m_iRcvBufSize));
    }
    catch (...)
    {
        if (eout)
            *eout = CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
        return false;
    }
    return createCrypter(hsd, bidirectional);
}

// The first call decides the side and the direction; later calls return true and change neither. A
// caller that ran this in startConnectByQuickHandShake therefore stays the initiator whatever
// prepareConnectionObjects passes later.
bool CUDT::createCrypter(HandshakeSide side, bool bidirectional)
{
    if (m_pCryptoControl)
        return true;
    m_SrtHsSide = side;
    m_pCryptoControl = new CCryptoControl(this, m_SocketID);
    m_pCryptoControl->setSecret(m_CryptoSecret);
    if (bidirectional)
    {
        m_bTwoWayData = true;
        m_pCryptoControl->setKeyLen(size_t(m_iSndCryptoKeyLen));
    }
    else if (m_bDataSender)
    {
        // In the one-way scheme just the data sender sets its own key length here; a receiving
        // side leaves it unset at this point. In both cases it must be given before init.
        m_pCryptoControl->setKeyLen(size_t(m_iSndCryptoKeyLen));
    }
    return m_pCryptoControl->init(side, bidirectional);
}

// Settles the key length from the upper half of the peer's type field: 2, 3 and 4 mean 16, 24 and
// 32 bytes, and 0 means that the peer states nothing. An unset length adopts the peer's; on a
// conflict a data sender keeps its own, while any other side yields.
void CUDT::checkUpdateCryptoKeyLen(const char* loghdr, int32_t typefield)
{
    // Shifted as an unsigned number, so a type field with its top bit set cannot turn into a
    // negative value.
    const int enc = int(uint32_t(typefield) >> 16);
    if (enc == 0)
        return;
    if (enc < 2 || enc > 4)
    {
        LOGC(mglog.Error, log << loghdr << ": IPE: enc_flags outside allowed 2, 3, 4: " << enc);
        return;
    }
    const int rcv_pbkeylen = enc * 8;
    if (m_iSndCryptoKeyLen == 0)
    {
        m_iSndCryptoKeyLen = rcv_pbkeylen;
    }
    else if (m_iSndCryptoKeyLen != rcv_pbkeylen)
    {
        if (m_bDataSender)
        {
            LOGC(mglog.Warn, log << loghdr << ": PBKEYLEN conflict - keep " << m_iSndCryptoKeyLen
                                 << "; peer-advertised PBKEYLEN " << rcv_pbkeylen
                                 << " rejected because Agent is SRTO_SENDER");
            return;
        }
        LOGC(mglog.Warn, log << loghdr << ": PBKEYLEN conflict - OVERRIDDEN " << m_iSndCryptoKeyLen << " by "
                             << rcv_pbkeylen << " from PEER (as AGENT is not SRTO_SENDER)");
        m_iSndCryptoKeyLen = rcv_pbkeylen;
    }
    // The crypto control may have been created before the peer's wish was known and holds its own
    // copy, so a changed length has to be passed on.
    if (m_pCryptoControl)
        m_pCryptoControl->setKeyLen(size_t(m_iSndCryptoKeyLen));
}

void CUDT::addressAndSend(CPacket& pkt)
{
    pkt.m_iID = m_PeerID;
    pkt.m_iTimeStamp = int32_t(CTimer::getTime() - m_StartTime);
    if (!m_pSndQueue)
        return;
    // The address is copied under its lock and the lock released before sending, so a send that
    // takes long does not hold up updatePeerAddress.
    const sockaddr_in6 peer = peerAddrCopy();
    m_pSndQueue->sendto(reinterpret_cast<const sockaddr*>(&peer), pkt);
}

// Returns the address by value because updatePeerAddress may replace it at any time; a reference
// would let a reader see a half-written one.
sockaddr_in6 CUDT::peerAddrCopy() const
{
    CGuard pg(m_PeerAddrLock);
    return m_PeerAddr;
}

// ---------------------------------------------------------------- listener

void CUDT::sendHandshakeAnswer(CPacket& packet, const sockaddr* addr, CHandShake& hs, bool fresh_ts)
{
    // Writes the answer into the packet that brought the request, whose length is the room
    // available. The destination is hs.m_iID, so the caller has to put the requester's ID there
    // first. Without fresh_ts the request's own timestamp stays in place.
    size_t size = packet.getLength();
    hs.store_to(packet.m_pcData, Ref(size));
    packet.m_iID = hs.m_iID;
    if (fresh_ts)
        packet.m_iTimeStamp = int32_t(CTimer::getTime() - m_StartTime);
    if (m_pSndQueue)
        m_pSndQueue->sendto(addr, packet);
}

// Answers a request that reached the listening socket, reusing the incoming packet for most
// replies. The returned type tells how it ended, and -1 stands for a cookie that did not match, in
// which case no reply is sent.
UDTRequestType CUDT::processConnectRequestByQuickHandShake(const sockaddr* addr, CPacket& packet)
{
    if (m_bClosing || m_bBroken)
        return URQ_ERROR_REJECT;
    if (packet.getLength() < CHandShake::m_iContentSize)
        return URQ_ERROR_INVALID;
    if (!packet.isControl() || packet.getType() != UMSG_HANDSHAKE)
    {
        LOGC(mglog.Error, log << "processConnectRequestByQuickHandShake: the packet received as handshake is not a "
                                 "handshake message");
        return URQ_ERROR_INVALID;
    }

    CHandShake hs;
    hs.load_from(packet.m_pcData, packet.getLength());
    const int32_t cookie_val = bake(addr);

    // An INDUCTION is answered from the packet alone: cookie, version 5 and the magic code go into
    // the record and back to the sender. No connection is created and nothing about the caller is
    // stored.
    if (hs.m_iReqType == URQ_INDUCTION)
    {
        hs.m_iCookie = cookie_val;
        const int32_t requester = hs.m_iID;
        hs.m_iVersion = HS_VERSION_SRT1;
        hs.m_iType = (((m_iSndCryptoKeyLen / 8) & 7) << 16) | SRT_MAGIC_CODE;
        size_t size = packet.getLength();
        hs.store_to(packet.m_pcData, Ref(size));
        packet.m_iID = requester;
        packet.m_iTimeStamp = int32_t(CTimer::getTime() - m_StartTime);
        if (m_pSndQueue)
            m_pSndQueue->sendto(addr, packet);
        return URQ_INDUCTION;
    }

    // A caller using the quick handshake has no cookie yet. The listener's own value is entered so
    // that the record it goes on with carries a valid one.
    if (hs.m_iCookie == 0)
    {
        hs.m_iCookie = cookie_val;
    }
    else if (hs.m_iCookie != cookie_val)
    {
        const int32_t next = bake(addr, cookie_val, -1);
        if (hs.m_iCookie != next)
            return UDTRequestType(-1);
    }

    const int32_t requester = hs.m_iID;
    // Version 5 is taken with any type field, because the field holds flags and key length there.
    // Version 4 puts the socket type in it, and that must be UDT_DGRAM.
    const bool version_ok =
        hs.m_iVersion == HS_VERSION_SRT1 || (hs.m_iVersion == HS_VERSION_UDT4 && hs.m_iType == UDT_DGRAM);
    if (!version_ok)
    {
        hs.m_iReqType = URQ_ERROR_REJECT;
        hs.m_iID = requester;
        sendHandshakeAnswer(packet, addr, hs, true);
    }
    else
    {
        CUDTRegistry* r = registry();
        // Three outcomes: -1 is a refusal (also used when there is no registry), 0 an existing
        // connection that answered a repeated request, and anything else a new connection, for
        // which no reply is sent from here.
        const int result = r ? r->newConnection(m_SocketID, addr, &hs, packet) : -1;
        if (result == -1)
        {
            hs.m_iReqType = URQ_ERROR_REJECT;
            LOGC(mglog.Error, log << "UU:newConnection: rsp(REJECT): " << int(URQ_ERROR_REJECT));
            // The record may have been rewritten on the way, as acceptAndRespond puts the ID of
            // its own socket in it. The saved ID makes sure that the refusal goes to the socket
            // that asked.
            hs.m_iID = requester;
            sendHandshakeAnswer(packet, addr, hs, false);
        }
        else if (result == 0)
        {
            // The existing connection has written its own answer (record and
            // HSRSP) into the packet.
            packet.m_iID = requester;
            if (m_pSndQueue)
                m_pSndQueue->sendto(addr, packet);
        }
        else
        {
            // The registry pointer needs no test here, since a missing one gives -1 and ends in
            // the first branch.
            r->epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, true);
        }
    }

    LOGC(mglog.Note, log << "processConnectRequestByQuickHandShake : listen ret: " << int(hs.m_iReqType) << " - "
                         << RequestTypeStr(hs.m_iReqType));
    return hs.m_iReqType;
}

// Runs on the newly created socket. The record is input and output at once: each peer value is
// first taken over and then replaced by ours, so the order of the assignments matters. Failures
// throw after the record has been marked as a refusal, except for a response that cannot be built.
void CUDT::acceptAndRespond(const sockaddr* peer, CHandShake* hs, const CPacket& hspkt)
{
    CGuard cg(m_ConnectionLock);

    // A null reason means that the step which failed reported the cause itself or has nothing to
    // add.
    auto reject = [hs](const char* why) {
        hs->m_iReqType = URQ_ERROR_REJECT;
        if (why)
            LOGC(mglog.Error, log << "acceptAndRespond: " << why);
        throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
    };

    m_ullRcvPeerStartTime = 0;

    // Wire values that no connection can work with.
    if (hs->m_iMSS < SRT_MIN_MSS || hs->m_iFlightFlagSize < 1 || (uint32_t(hs->m_iISN) & 0x80000000u) ||
        hs->m_iID <= 0)
        reject("invalid handshake values");

    // Leaves the smaller MSS on both sides. Ours at 1500 against 1400 lowers ours; the reverse
    // lowers the value in the record, so the caller learns it from the answer.
    if (hs->m_iMSS > m_iMSS)
        hs->m_iMSS = m_iMSS;
    else
        m_iMSS = hs->m_iMSS;

    // The peer's window has to be read before the next line overwrites the field with our own.
    m_iFlowWindowSize = hs->m_iFlightFlagSize;
    hs->m_iFlightFlagSize = std::min(m_iFlightFlagSize, m_iRcvBufSize);

    setInitialRcvSeq(hs->m_iISN);
    m_PeerID = hs->m_iID;
    hs->m_iID = m_SocketID;

    // Both directions start from the caller's ISN. The record keeps it too, which is what the
    // caller compares with its own number before it accepts the answer.
    setInitialSndSeq(hs->m_iISN);

    hs->m_iReqType = URQ_CONCLUSION;
    if (hs->m_iVersion > HS_VERSION_UDT4)
        hs->m_extension = true;

    // The record arrives with our address as the caller sees it and leaves with the caller's
    // address as we see it, so it is saved before being overwritten.
    memcpy(m_piSelfIP, hs->m_piPeerIP, sizeof(m_piSelfIP));
    CIPAddress::ntop(peer, hs->m_piPeerIP, m_iIPversion);

    m_iMaxSRTPayloadSize = m_iMSS - HDR_EXTRA;

    if (!prepareConnectionObjects(*hs, HSD_DRAW, nullptr))
        reject(nullptr);

    if (m_pCache)
    {
        CInfoBlock ib;
        ib.m_iIPversion = m_iIPversion;
        CInfoBlock::convert(peer, m_iIPversion, ib.m_piIP);
        if (m_pCache->lookup(&ib) >= 0)
        {
            m_iRTT = ib.m_iRTT;
            m_iBandwidth = ib.m_iBandwidth;
        }
    }

    // Carries the reply to a KMREQ from interpretSrtHandshake to createSrtHandshake. The size is
    // counted in words and is set to 0 by the first of them, so it stays 0 when the request held
    // no key block.
    uint32_t kmdata[HS_EXT_BUFFER_WORDS];
    size_t kmdatasize = HS_EXT_BUFFER_WORDS;
    if (!interpretSrtHandshake(*hs, hspkt, kmdata, &kmdatasize))
        reject(nullptr);

    // Comes after the extension blocks have been read, because these may have changed the filter
    // configuration and the smoother.
    if (!setupCC())
        reject("packet filter could not be set up");

    {
        CGuard pg(m_PeerAddrLock);
        memset(&m_PeerAddr, 0, sizeof(m_PeerAddr));
        memcpy(&m_PeerAddr, peer, m_iIPversion == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        m_bHavePeerAddr = true;
    }

    // The connection is made ready to receive before the answer goes out. The caller may send data
    // as soon as it has the answer, and those packets must already find this socket in the queue.
    m_bConnected = true;
    if (m_pRNode)
        m_pRNode->m_bOnList = true;
    if (m_pRcvQueue)
        m_pRcvQueue->setNewEntry(this);

    CPacket response;
    response.pack(UMSG_HANDSHAKE);
    response.allocate(size_t(m_iMaxSRTPayloadSize));
    if (!createSrtHandshake(response, *hs, SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, kmdatasize))
    {
        LOGC(mglog.Error, log << "acceptAndRespond: error creating handshake response");
        throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
    }
    // Kept for a repeated CONCLUSION.
    m_ConnRes = *hs;
    response.m_iID = m_PeerID;
    // The request's timestamp goes back unchanged; the caller looks it up in m_HsResendMap to
    // measure the round trip. A fresh timestamp would make that lookup fail.
    response.m_iTimeStamp = hspkt.m_iTimeStamp;
    if (m_pSndQueue)
        m_pSndQueue->sendto(peer, response);
}

// Rebuilds the answer for a caller that repeats its CONCLUSION, most likely because the first
// answer was lost. It fills the packet from the state of the existing connection but does not
// send; the listener does that when newConnection returns 0. False means there is no connected
// state to answer from.
bool CUDT::rewriteRepeatedResponse(CHandShake* hs, CPacket& pkt)
{
    CGuard cg(m_ConnectionLock);
    if (!m_bConnected)
        return false;
    hs->m_iISN = m_iISN;
    hs->m_iMSS = m_iMSS;
    hs->m_iFlightFlagSize = std::min(m_iFlightFlagSize, m_iRcvBufSize);
    hs->m_iReqType = URQ_CONCLUSION;
    hs->m_iID = m_SocketID;
    hs->m_extension = hs->m_iVersion > HS_VERSION_UDT4;
    // Without a KMREQ of the repeat the answer is the same as the first:
    // the encryption state decides the KM block.
    const uint32_t* kmdata = nullptr;
    return createSrtHandshake(pkt, *hs, SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, 0);
}

// ---------------------------------------------------------------- extension blocks

bool CUDT::createSrtHandshake(CPacket& pkt, CHandShake& hs, int srths_cmd, int srtkm_cmd, const uint32_t* kmdata,
                              size_t kmdata_wordsize)
{
    // Once the peer is known to speak version 4, the record is brought down to it whatever was
    // asked for, and extension blocks are switched off because that version has no place for them.
    if (m_ConnRes.m_iVersion == HS_VERSION_UDT4)
    {
        hs.m_iVersion = HS_VERSION_UDT4;
        hs.m_iType = UDT_DGRAM;
        if (hs.m_extension)
        {
            LOGC(mglog.Error, log << "createSrtHandshake: IPE: EXTENSION SET WHEN peer reports version 4 - fixing...");
            hs.m_extension = false;
        }
    }
    else if (hs.m_iVersion <= HS_VERSION_UDT4)
    {
        hs.m_iType = UDT_DGRAM;
    }
    else
    {
        // An HSRSP needs the time base that an HSREQ sets. Without one the answer goes out as a
        // bare record, where the attempt to fill the block would make the whole call fail.
        if (srths_cmd == SRT_CMD_HSRSP && hs.m_iReqType == URQ_CONCLUSION && m_ullRcvPeerStartTime == 0)
        {
            LOGC(mglog.Error, log << "createSrtHandshake: IPE (non-fatal): Attempting to craft HSRSP without received "
                                     "HSREQ. BLOCKING extensions.");
            hs.m_extension = false;
        }
        hs.m_iType = ((m_iSndCryptoKeyLen / 8) & 7) << 16;
    }

    // On entry the packet length is the room available, on return the size really used. A packet
    // passed in with a shorter length limits what can be written.
    const size_t capacity = pkt.getLength();
    if (!pkt.m_pcData || capacity < CHandShake::m_iContentSize)
        return false;

    if (!hs.m_extension)
    {
        size_t size = capacity;
        hs.store_to(pkt.m_pcData, Ref(size));
        pkt.setLength(CHandShake::m_iContentSize);
        return true;
    }

    if (srths_cmd == SRT_CMD_HSREQ && m_SrtHsSide == HSD_RESPONDER)
    {
        LOGC(mglog.Fatal, log << "createSrtHandshake: IPE: responder asked to send HSREQ");
        return false;
    }

    // All flags have to be settled before store_to, because the record with its type field is
    // written ahead of the blocks. Each flag promises a kind of block that must then follow, or
    // the function returns false.
    hs.m_iType |= HS_EXT_HSREQ;
    const std::string sid = streamID();
    const bool have_sid = srths_cmd == SRT_CMD_HSREQ && !sid.empty();
    // An answer offers a filter just to a peer that sent a filter configuration or declared the
    // capability. A request is made before anything is known of the peer, so there our own setting
    // decides.
    const bool peer_filter_capable = !m_PeerPktFilterConfigString.empty() || (m_lPeerSrtFlags & SRT_OPT_FILTERCAP);
    const bool have_filter =
        !m_OPT_PktFilterConfigString.empty() && (srths_cmd != SRT_CMD_HSRSP || peer_filter_capable);
    const bool have_smoother = m_Smoother.selector() < Smoother::N_SMOOTHERS;
    // Either reason is enough: we have a secret, or the peer sent keys that need a reply even
    // though we have none.
    const bool have_km = m_CryptoSecret.len > 0 || kmdata_wordsize > 0;
    if (have_sid || have_filter || have_smoother)
        hs.m_iType |= HS_EXT_CONFIG;
    if (have_km)
        hs.m_iType |= HS_EXT_KMREQ;
    if (have_filter)
        LOGC(mglog.Error, log << "createSrtHandshake: blocks: HSREQ/HSRSP" << (have_sid ? " SID" : "")
                              << (have_smoother ? " SMOOTHER" : "") << " FILTER" << (have_km ? " KM" : ""));

    size_t size = capacity;
    hs.store_to(pkt.m_pcData, Ref(size));

    uint32_t* p = reinterpret_cast<uint32_t*>(pkt.m_pcData);
    const size_t total = capacity / 4;
    size_t offset = CHandShake::m_iContentSize / 4;   // word 12

    // HSREQ / HSRSP.
    if (total < offset + 1)
        return false;
    // The content is written one word ahead and the header afterwards, since its length is known
    // from the result. With 3 content words the block fills words 12 to 15 and the next one starts
    // at 16.
    const size_t hs_words = fillSrtHandshake(p + offset + 1, total - offset - 1, srths_cmd, HS_VERSION_SRT1);
    if (hs_words == 0)
        return false;
    p[offset] = uint32_t(srths_cmd) << 16 | uint32_t(hs_words);
    offset += hs_words + 1;

    // Appends one text block and moves the offset on success alone. packText reports a lack of
    // room before it writes, and the header is written last, so no half block is counted.
    auto putText = [&](int cmd, const std::string& text) -> bool {
        if (total < offset + 1)
            return false;
        const size_t n = packText(p + offset + 1, total - offset - 1, text);
        if (n == size_t(-1))
            return false;
        p[offset] = uint32_t(cmd) << 16 | uint32_t(n);
        offset += n + 1;
        return true;
    };

    if (have_sid)
    {
        // The ID may take less than half of the payload, which leaves space for the other blocks.
        // With a payload of 1456 bytes the limit is 728 and the longest ID 727. The receiving side
        // has a bound of its own, SRT_MAX_SID.
        const size_t limit = size_t(m_iMaxSRTPayloadSize) / 2;
        if (sid.size() >= limit)
        {
            LOGC(mglog.Error, log << "createSrtHandshake: stream id too long, limited to " << (limit - 1) << " bytes");
            return false;
        }
        if (!putText(SRT_CMD_SID, sid))
            return false;
    }

    if (have_smoother)
    {
        std::string text = m_Smoother.selected_name();
        // The rates travel as parameters behind the name, for example "bbr|init=5000|type=1", and
        // -1 means not set. The receiver searches the text for its own smoother's name, so the
        // added parameters do not disturb the match.
        if (text == "bbr")
        {
            if (m_iBBRInitRate != -1)
                text += "|init=" + std::to_string(m_iBBRInitRate);
            if (m_iBBRMinRate != -1)
                text += "|min=" + std::to_string(m_iBBRMinRate);
            text += "|type=1";
        }
        LOGC(mglog.Error, log << "createSrtHandshake: SMOOTHER: " << text);
        if (!putText(SRT_CMD_SMOOTHER, text))
            return false;
    }

    if (have_filter)
    {
        const size_t at = offset;
        if (!putText(SRT_CMD_FILTER, m_OPT_PktFilterConfigString))
            return false;
        LOGC(mglog.Error, log << "createSrtHandshake: FILTER: [" << m_OPT_PktFilterConfigString << "] len="
                              << m_OPT_PktFilterConfigString.size() << " words=" << (offset - at - 1) << " at=" << at
                              << " left=" << (total - offset));
    }

    if (have_km)
    {
        if (srtkm_cmd == SRT_CMD_KMREQ)
        {
            bool have_any = false;
            // Each of the two key slots that holds a message becomes a block of its own. An empty
            // slot is skipped, and it is an error if both are empty.
            for (int ki = 0; ki < 2; ++ki)
            {
                CCryptoControl::KmSlot* slot = m_pCryptoControl ? &m_pCryptoControl->m_SndKmMsg[ki] : nullptr;
                if (!slot || slot->MsgLen == 0)
                    continue;
                const size_t words = (slot->MsgLen + 3) / 4;
                if (total < offset + 1 + words)
                    return false;
                m_pCryptoControl->m_SndKmLastTime = CTimer::getTime();
                p[offset] = uint32_t(SRT_CMD_KMREQ) << 16 | uint32_t(words);
                for (size_t i = 0; i < words; ++i)
                {
                    // Key messages are bytes, put into words with the first byte highest: 12 34 56
                    // 78 (hex) becomes 0x12345678. This is the reverse of packText. The zeroes pad
                    // the end: a message of 13 bytes takes 4 words, and the last pass copies a
                    // single byte.
                    uint8_t b[4] = {0, 0, 0, 0};
                    memcpy(b, slot->Msg + i * 4, std::min<size_t>(4, slot->MsgLen - i * 4));
                    p[offset + 1 + i] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
                }
                offset += words + 1;
                have_any = true;
            }
            if (!have_any)
            {
                LOGC(mglog.Error, log << "createSrtHandshake: IPE: all keys have expired, no KM to send.");
                return false;
            }
        }
        else if (srtkm_cmd == SRT_CMD_KMRSP)
        {
            // We have a secret but the peer sent no keys. The reply is then one state word in
            // place of key data, and both directions are recorded as lacking a usable key.
            if (kmdata_wordsize == 0)
            {
                LOGC(mglog.Error,
                     log << "createSrtHandshake: Agent has PW, but Peer sent no KMREQ. Sending error KMRSP response");
                if (m_pCryptoControl)
                {
                    m_pCryptoControl->setSndKmState(SRT_KM_S_NOSECRET);
                    m_pCryptoControl->setRcvKmState(SRT_KM_S_UNSECURED);
                }
                if (total < offset + 2)
                    return false;
                p[offset] = uint32_t(SRT_CMD_KMRSP) << 16 | 1;
                p[offset + 1] = SRT_KM_S_UNSECURED;
                offset += 2;
            }
            else if (!kmdata)
            {
                LOGC(mglog.Fatal, log << "createSrtHandshake: IPE: srtkm_cmd=SRT_CMD_KMRSP and no kmdata!");
                return false;
            }
            else
            {
                if (total < offset + 1 + kmdata_wordsize)
                    return false;
                p[offset] = uint32_t(SRT_CMD_KMRSP) << 16 | uint32_t(kmdata_wordsize);
                memcpy(p + offset + 1, kmdata, kmdata_wordsize * 4);
                offset += kmdata_wordsize + 1;
            }
        }
        else
        {
            LOGC(mglog.Fatal, log << "createSrtHandshake: IPE: wrong value of srtkm_cmd: " << srtkm_cmd);
            return false;
        }
    }

    // Cuts the packet to what was written. Leaving the full length would send stale bytes, which
    // the receiver would read as further blocks.
    pkt.setLength(offset * 4);
    return true;
}

// Checks and applies the extension blocks in separate passes over the same chain: HSREQ or HSRSP,
// then keys, then configuration. Their order in the packet therefore does not matter. out_data and
// out_len receive the reply to a KMREQ, and out_len is 0 if there is none.
bool CUDT::interpretSrtHandshake(const CHandShake& hs, const CPacket& hspkt, uint32_t* out_data, size_t* out_len)
{
    if (out_len)
        *out_len = 0;

    if (m_ConnRes.m_iVersion > HS_VERSION_UDT4 && hs.m_iVersion == 0)
    {
        LOGC(mglog.Error, log << "HS VERSION = 0, meaning the handshake has been rejected.");
        return false;
    }
    // A version-4 peer has no extension area. Its settings are negotiated later by the messages
    // that processSrtMsg handles, so there is nothing to check here.
    if (hs.m_iVersion < HS_VERSION_SRT1)
        return true;
    if (hspkt.getLength() <= CHandShake::m_iContentSize)
    {
        LOGC(mglog.Error, log << "HS VERSION=" << hs.m_iVersion << " but no handshake extension found!");
        return false;
    }
    // The lower half holds the block flags; the upper half is the key length and must not count as
    // a flag.
    const int ext_flags = hs.m_iType & 0xFFFF;
    if (ext_flags == 0)
    {
        LOGC(mglog.Error, log << "HS VERSION=" << hs.m_iVersion << " but no handshake extension flags are set!");
        return false;
    }

    // What the handshake settles is committed only when it is accepted: a
    // rejected handshake leaves every setting as it was.
    struct Saved
    {
        // The initialiser below fills these by position, so a new member needs its value at the
        // same place there, and its restoring line in fail.
        uint64_t peerStart;
        int rcvDelay, peerDelay;
        uint32_t peerVersion;
        bool tsbpd, peerTsbPd, peerTLPktDrop, peerNak, peerRexmit;
        size_t smoother;
        std::string filter;
        size_t payload;
    } saved{m_ullRcvPeerStartTime, m_iTsbPdDelay_ms, m_iPeerTsbPdDelay_ms, m_lPeerSrtVersion, m_bTsbPd,
            m_bPeerTsbPd,           m_bPeerTLPktDrop, m_bPeerNakReport,     m_bPeerRexmitFlag, m_Smoother.selector(),
            m_OPT_PktFilterConfigString, m_zOPT_ExpPayloadSize};
    // Every refusal from here on has to leave through this, because the processing functions write
    // to the connection while they check. The smoother and the filter text are included, as both
    // may be changed before a later block is refused.
    auto fail = [&]() {
        m_ullRcvPeerStartTime = saved.peerStart;
        m_iTsbPdDelay_ms = saved.rcvDelay;
        m_iPeerTsbPdDelay_ms = saved.peerDelay;
        m_lPeerSrtVersion = saved.peerVersion;
        m_bTsbPd = saved.tsbpd;
        m_bPeerTsbPd = saved.peerTsbPd;
        m_bPeerTLPktDrop = saved.peerTLPktDrop;
        m_bPeerNakReport = saved.peerNak;
        m_bPeerRexmitFlag = saved.peerRexmit;
        m_Smoother.setSelector(saved.smoother);
        m_OPT_PktFilterConfigString = saved.filter;
        m_zOPT_ExpPayloadSize = saved.payload;
        return false;
    };

    const uint32_t* begin = reinterpret_cast<const uint32_t*>(hspkt.m_pcData + CHandShake::m_iContentSize);
    // Counted in whole words; up to three bytes left at the end of the area are ignored.
    const size_t total = (hspkt.getLength() - CHandShake::m_iContentSize) / 4;
    int settled_cmd = SRT_CMD_NONE;

    // Each pass walks the chain from its first block; `visit` returns false
    // to stop the walk. The walk ends with WALK_NONE when a block runs past
    // the area (or the area is empty).
    enum WalkEnd
    {
        WALK_STOPPED,
        WALK_END,
        WALK_NONE
    };
    auto walk = [&](const std::function<bool(int, const uint32_t*, size_t)>& visit) {
        const uint32_t* blk = begin;
        size_t remaining = total;
        for (;;)
        {
            size_t len = 0;
            const uint32_t* next = nullptr;
            const int cmd = nextHandshakeExtensionBlock(blk, remaining, len, next);
            if (cmd == SRT_CMD_NONE)
                return WALK_NONE;
            if (!visit(cmd, blk + 1, len))
                return WALK_STOPPED;
            if (!next)
                return WALK_END;
            // The distance is the block's content plus its header word, so remaining always
            // describes the area that starts at the new blk.
            remaining -= size_t(next - blk);
            blk = next;
        }
    };
    bool failed = false;

    if (ext_flags & HS_EXT_HSREQ)
    {
        // The first HSREQ or HSRSP ends the pass, and blocks of other kinds are stepped over. A
        // chain that closes properly without either is not refused; settled_cmd then stays
        // SRT_CMD_NONE and no timing settings are committed.
        const WalkEnd end = walk([&](int cmd, const uint32_t* content, size_t len) {
            if (cmd != SRT_CMD_HSREQ && cmd != SRT_CMD_HSRSP)
                return true;
            const char* name = cmd == SRT_CMD_HSREQ ? "HSREQ" : "HSRSP";
            if (len < 3)
            {
                LOGC(mglog.Error, log << "HS-ext " << name << " found but invalid size: " << len * 4
                                      << " (expected: " << 3 * 4 << ")");
                failed = true;
                return false;
            }
            const int res = cmd == SRT_CMD_HSREQ ? processSrtMsg_HSREQ(content, len * 4, hspkt.m_iTimeStamp, 5)
                                                 : processSrtMsg_HSRSP(content, len * 4, hspkt.m_iTimeStamp, 5);
            // The processing functions return the command to answer with: an accepted HSREQ calls
            // for an HSRSP, while an HSRSP needs no answer. Anything else is a refusal.
            const int expected = cmd == SRT_CMD_HSREQ ? SRT_CMD_HSRSP : SRT_CMD_NONE;
            if (res != expected)
            {
                LOGC(mglog.Error, log << "interpretSrtHandshake: process " << name << " returned unexpected value "
                                      << res);
                failed = true;
                return false;
            }
            m_iSndHsRetryCnt = 0;
            settled_cmd = cmd;
            return false;
        });
        if (end == WALK_NONE)
            LOGC(mglog.Error, log << "interpretSrtHandshake: no HSREQ/HSRSP block found in the handshake msg!");
        if (failed || end == WALK_NONE)
            return fail();
    }

    bool have_km = false;
    if (ext_flags & HS_EXT_KMREQ)
    {
        if (m_CryptoSecret.len == 0)
            LOGC(mglog.Error, log << "HS KMREQ: Peer declares encryption, but agent does not.");
        const WalkEnd end = walk([&](int cmd, const uint32_t* content, size_t len) {
            if (cmd == SRT_CMD_KMREQ)
            {
                // A KMREQ needs somewhere to put its reply. postConnect passes no buffer because
                // it reads answers, which carry a KMRSP, so a KMREQ arriving there is refused.
                if (!out_data || !out_len)
                {
                    LOGC(mglog.Fatal, log << "IPE: HS/KMREQ extracted without passing target buffer!");
                    failed = true;
                    return false;
                }
                size_t ansl = 0;
                if (!m_pCryptoControl ||
                    m_pCryptoControl->processSrtMsg_KMREQ(content, len * 4, out_data, ansl, 5) != SRT_CMD_KMRSP)
                {
                    failed = true;
                    return false;
                }
                *out_len = ansl;
                have_km = true;
                return false;
            }
            if (cmd == SRT_CMD_KMRSP)
            {
                // The result is not examined: a key exchange that failed at the peer does not by
                // itself refuse the handshake, and its outcome is left to the crypto control.
                if (m_pCryptoControl)
                    m_pCryptoControl->processSrtMsg_KMRSP(content, len * 4, 5);
                have_km = true;
                return false;
            }
            return true;
        });
        if (end == WALK_NONE)
            LOGC(mglog.Error, log << "HS KMREQ expected - none found!");
        if (failed || end == WALK_NONE)
            return fail();
    }

    // A selector outside the range means that none was chosen. One must be settled before the
    // peer's text is compared with its name; if the handshake fails, the old selector comes back.
    if (m_Smoother.selector() >= Smoother::N_SMOOTHERS)
        m_Smoother.select("bbr");
    const std::string agsm = m_Smoother.selected_name();
    bool have_smoother = false;
    std::string new_sid;
    bool have_sid = false;

    if (ext_flags & HS_EXT_CONFIG)
    {
        bool have_filter = false;
        walk([&](int cmd, const uint32_t* content, size_t len) {
            const size_t bytelen = len * 4;
            if (cmd == SRT_CMD_SID)
            {
                if (bytelen == 0 || bytelen > size_t(SRT_MAX_SID))
                {
                    LOGC(mglog.Error, log << "interpretSrtHandshake: STREAMID length " << bytelen << " is 0 or > "
                                          << SRT_MAX_SID << " - PROTOCOL ERROR, REJECTING");
                    failed = true;
                    return false;
                }
                // Kept in a local variable until every check has passed, so a refused handshake
                // does not alter the stream ID.
                new_sid = unpackText(content, len);
                have_sid = true;
            }
            else if (cmd == SRT_CMD_SMOOTHER || cmd == SRT_CMD_FILTER)
            {
                const bool smoother = cmd == SRT_CMD_SMOOTHER;
                const char* name = smoother ? "SMOOTHER" : "FILTER";
                // Refers to the flag of the block at hand, so one test catches a repeat of either
                // kind. Without it a second filter block would be merged on top of the first.
                bool& seen = smoother ? have_smoother : have_filter;
                if (seen)
                {
                    LOGC(mglog.Error, log << name << " BLOCK REPEATED!");
                    failed = true;
                    return false;
                }
                if (bytelen > size_t(MAX_FILTER_TEXT))
                {
                    LOGC(mglog.Error, log << "interpretSrtHandshake: " << name << " length " << bytelen << " > "
                                          << MAX_FILTER_TEXT << " - REJECTING");
                    failed = true;
                    return false;
                }
                const std::string text = unpackText(content, len);
                // The peer's text must contain our smoother's name somewhere: "bbr|min=300|type=1"
                // matches "bbr". It is a search and not a comparison because parameters may follow
                // the name.
                if (smoother && text.find(agsm) == std::string::npos)
                {
                    LOGC(mglog.Error, log << "PEER'S SMOOTHER '" << text << "' does not match AGENT'S SMOOTHER '"
                                          << agsm << "'");
                    failed = true;
                    return false;
                }
                if (!smoother && !checkApplyFilterConfig(text))
                {
                    LOGC(mglog.Error, log << "PEER'S FILTER CONFIG [" << text << "] has been rejected");
                    failed = true;
                    return false;
                }
                seen = true;
            }
            return true;
        });
        if (failed)
            return fail();
    }

    bool passphrase_checked = false;
    if (!have_km && m_CryptoSecret.len > 0)
    {
        LOGC(mglog.Error, log << "HS EXT: Agent declares encryption, but Peer does not (Agent can still receive "
                                 "unencrypted packets from Peer).");
        if (m_pCryptoControl)
        {
            // We encrypt but the peer sent no keys, and the handshake still goes on. The key
            // states record that neither direction has a working key exchange.
            m_pCryptoControl->createFakeSndContext();
            m_pCryptoControl->setSndKmState(SRT_KM_S_NOSECRET);
            m_pCryptoControl->setRcvKmState(SRT_KM_S_UNSECURED);
        }
        passphrase_checked = true;
    }

    if (!passphrase_checked && !have_smoother && agsm != "bbr")
    {
        LOGC(mglog.Error, log << "interpretSrtHandshake: peer sent no SMOOTHER block; agent's '" << agsm
                              << "' needs one - REJECTING");
        return fail();
    }

    // Accepted: commit.
    if (have_sid)
        setStreamIDText(new_sid);
    // Last step, because it passes the agreed delays on to the buffers, which fail could not take
    // back.
    if (settled_cmd != SRT_CMD_NONE)
        updateAfterSrtHandshake(settled_cmd, HS_VERSION_SRT1);
    return true;
}

// Merges the peer's filter configuration into ours and stores the result. The stored text may be
// changed even if a later block is refused; interpretSrtHandshake puts the old one back.
bool CUDT::checkApplyFilterConfig(const std::string& confstr)
{
    SrtFilterConfig cfg;
    if (!ParseFilterConfig(confstr, cfg))
        return false;
    if (!PacketFilter::correctConfig(cfg))
        return false;

    // With no filter configured, the peer's is adopted as it stands.
    if (m_OPT_PktFilterConfigString.empty())
    {
        m_OPT_PktFilterConfigString = confstr;
    }
    else
    {
        // In a rendezvous both texts must be identical, and no merging of parameters is attempted.
        if (m_bRendezvous && m_OPT_PktFilterConfigString != confstr)
            return false;
        SrtFilterConfig mycfg;
        if (!ParseFilterConfig(m_OPT_PktFilterConfigString, mycfg))
            return false;
        if (mycfg.type != cfg.type)
            return false;
        for (const auto& kv : cfg.parameters)
        {
            // The responder's values win on both ends. If the initiator has cols:10 and the
            // responder cols:20,rows:5, the initiator overwrites cols and adds rows, while the
            // responder keeps its own and would add just what it lacks. Both arrive at
            // cols:20,rows:5.
            if (m_SrtHsSide == HSD_INITIATOR)
                mycfg.parameters[kv.first] = kv.second;
            else if (!mycfg.parameters.count(kv.first))
                mycfg.parameters[kv.first] = kv.second;
        }
        std::string out = mycfg.type;
        for (const auto& kv : mycfg.parameters)
            out += "," + kv.first + ":" + kv.second;
        m_OPT_PktFilterConfigString = out;
    }

    // The filter needs part of each packet for its own data, so the payload limit drops by that
    // amount. A smaller configured payload is left alone.
    const size_t efc_max = SRT_LIVE_MAX_PLSIZE - cfg.extra_size;
    if (m_zOPT_ExpPayloadSize > efc_max)
    {
        LOGC(mglog.Warn, log << "Due to filter-required extra " << cfg.extra_size << " bytes, SRTO_PAYLOADSIZE fixed to "
                             << efc_max << " bytes");
        m_zOPT_ExpPayloadSize = efc_max;
    }
    return true;
}

// ---------------------------------------------------------------- HSREQ / HSRSP

size_t CUDT::fillSrtHandshake(uint32_t* srtdata, size_t srtlen, int msgtype, int hs_version)
{
    // Fills the three words shared by HSREQ and HSRSP: version, flags and latency. The result is
    // the number of words written, and 0 means failure, so callers must test it before they send.
    // The functions called below rely on the size check made here.
    if (srtlen < 3)
    {
        LOGC(mglog.Fatal, log << "IPE: fillSrtHandshake: buffer too small: " << srtlen << " (expected: " << 3 << ")");
        return 0;
    }
    srtdata[0] = m_lSrtVersion;
    srtdata[1] = SRT_OPT_HAICRYPT;
    srtdata[2] = 0;
    switch (msgtype)
    {
    case SRT_CMD_HSREQ: return fillSrtHandshake_HSREQ(srtdata, srtlen, hs_version);
    case SRT_CMD_HSRSP: return fillSrtHandshake_HSRSP(srtdata, srtlen, hs_version);
    default:
        LOGC(mglog.Fatal, log << "IPE: createSrtHandshake/sendSrtMsg called with value " << msgtype);
        return 0;
    }
}

// States our wishes and so starts from the configured delays, which it copies into the working
// fields again on each call. Values from an earlier negotiation are thereby dropped.
size_t CUDT::fillSrtHandshake_HSREQ(uint32_t* srtdata, size_t, int hs_version)
{
    if (m_bOPT_TsbPd)
    {
        m_iTsbPdDelay_ms = m_iOPT_TsbPdDelay;
        m_iPeerTsbPdDelay_ms = m_iOPT_PeerTsbPdDelay;
        srtdata[1] |= SRT_OPT_TSBPDSND;
        if (hs_version > HS_VERSION_UDT4)
        {
            m_bTsbPd = true;
            srtdata[1] |= SRT_OPT_TSBPDRCV;
            // Our receive delay goes into the upper half and the delay we ask of the peer into the
            // lower. 120 ms and 200 ms give 0x007800C8.
            srtdata[2] = uint32_t(m_iTsbPdDelay_ms) << 16 | (uint32_t(m_iPeerTsbPdDelay_ms) & 0xFFFF);
            if (m_bTLPktDrop)
                srtdata[1] |= SRT_OPT_TLPKTDROP;
        }
        else
        {
            // Version 4 negotiates one direction, so the word holds a single delay, the one the
            // data sender proposes to the receiver.
            srtdata[2] = uint32_t(m_iPeerTsbPdDelay_ms) & 0xFFFF;
        }
    }
    if (m_bRcvNakReport)
        srtdata[1] |= SRT_OPT_NAKREPORT;
    srtdata[1] |= SRT_OPT_REXMITFLG;
    if (!m_bMessageAPI)
        srtdata[1] |= SRT_OPT_STREAM;
    return 3;
}

size_t CUDT::fillSrtHandshake_HSRSP(uint32_t* srtdata, size_t, int hs_version)
{
    // Without a processed HSREQ there is nothing to respond to, and the delays below would not be
    // negotiated ones.
    if (m_ullRcvPeerStartTime == 0)
    {
        LOGC(mglog.Fatal, log << "IPE: fillSrtHandshake_HSRSP: m_ullRcvPeerStartTime NOT SET!");
        return 0;
    }
    // In contrast to HSREQ this reports results: the delays have already been raised to the larger
    // wish by processSrtMsg_HSREQ, and the initiator takes them over as final.
    if (m_bTsbPd)
    {
        srtdata[1] |= SRT_OPT_TSBPDRCV;
        if (hs_version > HS_VERSION_UDT4)
            srtdata[2] = uint32_t(m_iTsbPdDelay_ms) << 16;
        else
            srtdata[2] = uint32_t(m_iTsbPdDelay_ms) & 0xFFFF;
    }
    if (hs_version > HS_VERSION_UDT4 && m_bPeerTsbPd)
    {
        srtdata[1] |= SRT_OPT_TSBPDSND;
        srtdata[2] |= uint32_t(m_iPeerTsbPdDelay_ms) & 0xFFFF;
    }
    if (m_bTLPktDrop)
        srtdata[1] |= SRT_OPT_TLPKTDROP;
    if (m_bRcvNakReport)
    {
        srtdata[1] |= SRT_OPT_NAKREPORT;
        // Toward peers up to version 1.0.7, announcing NAK reports takes the packet-drop flag back
        // out, so the two are not declared together.
        if (m_lPeerSrtVersion <= 0x010007)
            srtdata[1] &= ~SRT_OPT_TLPKTDROP;
    }
    // The retransmission flag is returned just to a peer that declared it, so both sides use it or
    // neither does.
    if (m_lSrtVersion >= 0x010200 && m_bPeerRexmitFlag)
        srtdata[1] |= SRT_OPT_REXMITFLG;
    return 3;
}

// For the messages sent outside the handshake. The version comes from the stored answer, so the
// layout of the latency word follows what the peer speaks.
size_t CUDT::prepareSrtHsMsg(int cmd, uint32_t* srtdata, size_t size)
{
    return fillSrtHandshake(srtdata, size, cmd, m_ConnRes.m_iVersion);
}

// Responder's part of the negotiation; len is in bytes. It returns SRT_CMD_HSRSP if accepted,
// SRT_CMD_REJECT if refused and SRT_CMD_NONE if too short. Fields are written before the checks
// are complete, so both callers save them first and restore them on anything but acceptance.
int CUDT::processSrtMsg_HSREQ(const uint32_t* srtdata, size_t len, uint32_t ts, int hsv)
{
    // Our clock's reading at the moment the peer's timestamps were zero, with the transit time of
    // this packet included. Adding a packet's timestamp to it gives the local time from which its
    // delivery is counted.
    m_ullRcvPeerStartTime = CTimer::getTime() - uint64_t(ts);
    m_iTsbPdDelay_ms = m_iOPT_TsbPdDelay;
    m_iPeerTsbPdDelay_ms = m_iOPT_PeerTsbPdDelay;

    if (len < 8)
    {
        LOGC(mglog.Error, log << "HSREQ/rcv: cmd=" << SRT_CMD_HSREQ << "(HSREQ) len=" << len << " invalid");
        return SRT_CMD_NONE;
    }
    // A content of 8 to 11 bytes has no latency word: read as 0.
    const uint32_t latency = len >= 12 ? srtdata[2] : 0;
    LOGC(mglog.Note, log << "HSREQ/rcv: cmd=" << SRT_CMD_HSREQ << "(HSREQ) len=" << len << " vers=0x" << std::hex
                         << srtdata[0] << " opts=0x" << srtdata[1] << std::dec << " delay=" << (latency >> 16));

    m_lPeerSrtVersion = srtdata[0];
    const uint32_t flags = srtdata[1];

    // The version must fit the way the message arrived: 1.3.0 and later negotiate inside the
    // version-5 handshake, older ones through separate messages. A mismatch in either direction is
    // refused.
    if (hsv == HS_VERSION_UDT4 && m_lPeerSrtVersion >= SRT_VERSION_130)
    {
        LOGC(mglog.Error, log << "HSREQ/rcv: With HSv4 version >= " << versionText(SRT_VERSION_130)
                              << " is not acceptable.");
        return SRT_CMD_REJECT;
    }
    if (hsv > HS_VERSION_UDT4 && m_lPeerSrtVersion < SRT_VERSION_130)
    {
        LOGC(mglog.Error, log << "HSREQ/rcv: With HSv5 version must be >= " << versionText(SRT_VERSION_130) << " .");
        return SRT_CMD_REJECT;
    }
    if (m_lPeerSrtVersion < m_lMinimumPeerSrtVersion)
    {
        LOGC(mglog.Error, log << "HSREQ/rcv: Peer version: " << versionText(m_lPeerSrtVersion)
                              << " is too old for requested: " << versionText(m_lMinimumPeerSrtVersion)
                              << " - REJECTING");
        return SRT_CMD_REJECT;
    }

    m_bPeerRexmitFlag = (flags & SRT_OPT_REXMITFLG) != 0;
    const bool peerMessageApi = (flags & SRT_OPT_STREAM) == 0;
    if (peerMessageApi != m_bMessageAPI)
    {
        LOGC(mglog.Error, log << "HSREQ/rcv: Agent uses " << (m_bMessageAPI ? "MESSAGE" : "STREAM")
                              << " API, but the Peer declares " << (peerMessageApi ? "MESSAGE" : "STREAM")
                              << " API. Not compatible transmission type, rejecting.");
        return SRT_CMD_REJECT;
    }

    // The peer's proposal can raise our receive delay but not lower it: 120 ms here against 200 ms
    // proposed gives 200, and 80 proposed leaves 120.
    if (flags & SRT_OPT_TSBPDSND)
    {
        if (m_bTsbPd)
            m_iTsbPdDelay_ms = std::max<int>(m_iTsbPdDelay_ms, int(latency & 0xFFFF));
        else
            LOGC(mglog.Warn, log << "HSREQ/rcv: Agent did not set rcv-TSBPD - ignoring proposed latency from peer");
    }
    if (hsv > HS_VERSION_UDT4)
    {
        // The other direction, which exists in version 5 alone: the peer's own receive delay from
        // the upper half, again raised to the larger of the two wishes.
        if (flags & SRT_OPT_TSBPDRCV)
        {
            m_bPeerTsbPd = true;
            m_iPeerTsbPdDelay_ms = std::max<int>(m_iPeerTsbPdDelay_ms, int(latency >> 16));
        }
        if (flags & SRT_OPT_TLPKTDROP)
            m_bPeerTLPktDrop = true;
        if (flags & SRT_OPT_NAKREPORT)
            m_bPeerNakReport = true;
    }
    return SRT_CMD_HSRSP;
}

// Initiator's part; len is in bytes. The responder has already taken the larger of both wishes, so
// its values are stored as they are. The checks come before the first write, hence an answer that
// is turned away changes nothing. SRT_CMD_NONE is returned in every case, as no reply is due.
int CUDT::processSrtMsg_HSRSP(const uint32_t* srtdata, size_t len, uint32_t ts, int hsv)
{
    if (len < 8)
    {
        LOGC(mglog.Error, log << "HSRSP/rcv: cmd=" << SRT_CMD_HSRSP << "(HSRSP) len=" << len << " invalid");
        return SRT_CMD_NONE;
    }
    if (hsv == HS_VERSION_UDT4 && srtdata[0] >= SRT_VERSION_130)
    {
        LOGC(mglog.Error, log << "HSRSP/rcv: With HSv4 a peer of version " << versionText(srtdata[0])
                              << " is not acceptable - ignored.");
        return SRT_CMD_NONE;
    }
    const uint32_t latency = len >= 12 ? srtdata[2] : 0;
    m_ullRcvPeerStartTime = CTimer::getTime() - uint64_t(ts);
    m_lPeerSrtVersion = srtdata[0];
    const uint32_t flags = srtdata[1];

    // Version 4 uses the lower half for the one delay it knows. Version 5 uses both halves, seen
    // from the responder: the upper is its receive delay and so our peer delay, the lower is ours.
    if (hsv == HS_VERSION_UDT4)
    {
        if (flags & SRT_OPT_TSBPDRCV)
        {
            m_iPeerTsbPdDelay_ms = int(latency & 0xFFFF);
            m_bPeerTsbPd = true;
        }
    }
    else
    {
        if (flags & SRT_OPT_TSBPDRCV)
        {
            m_iPeerTsbPdDelay_ms = int(latency >> 16);
            m_bPeerTsbPd = true;
        }
        if (flags & SRT_OPT_TSBPDSND)
        {
            if (m_bTsbPd)
                m_iTsbPdDelay_ms = int(latency & 0xFFFF);
            else
                LOGC(mglog.Warn,
                     log << "HSRSP/rcv: BUG? Peer (responder) declares sending latency, but Agent turned off TSBPD.");
        }
    }
    // Each capability is taken up only if our own version is recent enough to know it. The flags
    // are raised here and not lowered, so they keep the values from clearData when the peer does
    // not declare them.
    if (m_lSrtVersion > 0x010004 && (flags & SRT_OPT_TLPKTDROP))
        m_bPeerTLPktDrop = true;
    if (m_lSrtVersion >= 0x010100 && (flags & SRT_OPT_NAKREPORT))
        m_bPeerNakReport = true;
    if (m_lSrtVersion >= 0x010200 && (flags & SRT_OPT_REXMITFLG))
        m_bPeerRexmitFlag = true;
    // The request has been answered, so considerLegacySrtHandshake stops repeating it.
    m_iSndHsRetryCnt = 0;
    return SRT_CMD_NONE;
}

// Version 5 settles both directions at once. In version 4 the side that got an HSREQ is the
// receiver of the data and the side that got an HSRSP its sender, so each updates its own half.
void CUDT::updateAfterSrtHandshake(int srt_cmd, int hsv)
{
    if (srt_cmd != SRT_CMD_HSREQ && srt_cmd != SRT_CMD_HSRSP)
        return;
    if (hsv > HS_VERSION_UDT4)
    {
        updateSrtRcvSettings();
        updateSrtSndSettings();
    }
    else if (srt_cmd == SRT_CMD_HSREQ)
    {
        updateSrtRcvSettings();
    }
    else
    {
        updateSrtSndSettings();
    }
}

void CUDT::updateSrtRcvSettings()
{
    if (!m_bTsbPd)
        return;
    // The buffer is shared with reading threads, hence the receive lock. acceptAndRespond gets
    // here with m_ConnectionLock held, so code that needs both has to take the connection lock
    // first. The delay is passed in microseconds: 120 ms becomes 120000.
    CGuard rg(m_RecvLock);
    if (m_pRcvBuffer)
        m_pRcvBuffer->setRcvTsbPdMode(m_ullRcvPeerStartTime, uint32_t(m_iTsbPdDelay_ms) * 1000);
}

// ---------------------------------------------------------------- legacy messages

void CUDT::sendSrtMsg(int cmd, uint32_t* srtdata_in, size_t srtlen_in)
{
    uint32_t srtdata[HS_EXT_BUFFER_WORDS];
    size_t srtlen = 0;

    switch (cmd)
    {
    case SRT_CMD_REJECT:
        // A refusal has the content of an HSRSP but is sent under the SRT_CMD_REJECT subtype, as
        // the packet takes its subtype from cmd. If that content cannot be filled, nothing is
        // sent.
        srtlen = prepareSrtHsMsg(SRT_CMD_HSRSP, srtdata, HS_EXT_BUFFER_WORDS);
        break;
    case SRT_CMD_HSREQ:
    case SRT_CMD_HSRSP:
        srtlen = prepareSrtHsMsg(cmd, srtdata, HS_EXT_BUFFER_WORDS);
        break;
    case SRT_CMD_KMREQ:
    case SRT_CMD_KMRSP:
        // Clipped to the local buffer. The words are then byte-swapped, and without input data the
        // message consists of zero words.
        srtlen = std::min<size_t>(srtlen_in, HS_EXT_BUFFER_WORDS);
        for (size_t i = 0; i < srtlen; ++i)
            srtdata[i] = srtdata_in ? __builtin_bswap32(srtdata_in[i]) : 0;
        if (m_pCryptoControl)
            m_pCryptoControl->updateKmState(cmd, srtlen);
        break;
    case SRT_CMD_FILTER:
        if (srtdata_in && srtlen_in > 0)
        {
            srtdata[0] = srtdata_in[0];
            srtlen = 1;
        }
        break;
    default:
        LOGC(mglog.Error, log << "sndSrtMsg: cmd=" << cmd << " unsupported");
        return;
    }

    // A length of 0 covers a block that could not be filled as well as a missing input, and drops
    // the message silently.
    if (srtlen == 0)
        return;
    CPacket srtpkt;
    const int32_t subtype = cmd;
    srtpkt.pack(UMSG_EXT, &subtype, srtdata, srtlen * 4);
    addressAndSend(srtpkt);
}

// Handles the control messages that arrive outside the handshake. True means that the type is
// known, even if the message was ignored or refused; false leaves an unknown type to the caller.
bool CUDT::processSrtMsg(const CPacket* ctrlpkt)
{
    const uint32_t* srtdata = reinterpret_cast<const uint32_t*>(ctrlpkt->m_pcData);
    const size_t len = ctrlpkt->getLength();
    const int etype = ctrlpkt->getExtendedType();
    const uint32_t ts = ctrlpkt->m_iTimeStamp;

    switch (etype)
    {
    case SRT_CMD_HSREQ:
    case SRT_CMD_HSRSP:
    {
        // After a version-5 handshake these were settled there: a late
        // legacy message must not re-base the delivery clock.
        if (m_ConnRes.m_iVersion > HS_VERSION_UDT4)
        {
            LOGC(mglog.Warn, log << CONID() << "processSrtMsg: legacy " << (etype == SRT_CMD_HSREQ ? "HSREQ" : "HSRSP")
                                 << " after a version-5 handshake - ignored");
            return true;
        }
        if (etype == SRT_CMD_HSREQ)
        {
            // Saved because processSrtMsg_HSREQ writes these fields before its checks are
            // complete.
            const uint64_t peerStart = m_ullRcvPeerStartTime;
            const int rcvDelay = m_iTsbPdDelay_ms, peerDelay = m_iPeerTsbPdDelay_ms;
            const uint32_t peerVer = m_lPeerSrtVersion;
            const bool rexmit = m_bPeerRexmitFlag;
            const int res = processSrtMsg_HSREQ(srtdata, len, ts, HS_VERSION_UDT4);
            if (res != SRT_CMD_HSRSP)
            {
                // Only an accepted request changes settings.
                m_ullRcvPeerStartTime = peerStart;
                m_iTsbPdDelay_ms = rcvDelay;
                m_iPeerTsbPdDelay_ms = peerDelay;
                m_lPeerSrtVersion = peerVer;
                m_bPeerRexmitFlag = rexmit;
            }
            // A malformed request gets no reply, while an accepted or refused one is answered with
            // the command returned, HSRSP or REJECT.
            if (res != SRT_CMD_NONE)
                sendSrtMsg(res);
        }
        else
        {
            const int res = processSrtMsg_HSRSP(srtdata, len, ts, HS_VERSION_UDT4);
            if (res != SRT_CMD_NONE)
                sendSrtMsg(res);
        }
        return true;
    }
    case SRT_CMD_KMREQ:
    {
        uint32_t answer[HS_EXT_BUFFER_WORDS];
        size_t answer_len = 0;
        const int res = m_pCryptoControl
                            ? m_pCryptoControl->processSrtMsg_KMREQ(srtdata, len, answer, answer_len, HS_VERSION_UDT4)
                            : SRT_CMD_NONE;
        if (res == SRT_CMD_KMRSP)
        {
            // A reply without content is not sent. Otherwise the answer goes out through
            // sendSrtMsg, which swaps the byte order of its words.
            if (answer_len > 0)
                sendSrtMsg(SRT_CMD_KMRSP, answer, answer_len);
        }
        else
        {
            LOGC(mglog.Error, log << "KMREQ failed to process the request - ignoring");
        }
        return true;
    }
    case SRT_CMD_KMRSP:
        if (m_pCryptoControl)
            m_pCryptoControl->processSrtMsg_KMRSP(srtdata, len, HS_VERSION_UDT4);
        return true;
    case SRT_CMD_FILTER:
    {
        if (len < 4 || !srtdata)
            return true;   // nothing to read
        // A first word of 1 switches the filter off here and returns to retransmitting every loss,
        // since the filter no longer recovers any. The reply is the single word 2; an incoming 2
        // changes nothing, so the exchange ends there.
        if (srtdata[0] == 1)
        {
            m_bPktFilterActive = false;
            m_PktFilterRexmitLevel = SRT_ARQ_ALWAYS;
            uint32_t v = 2;
            sendSrtMsg(SRT_CMD_FILTER, &v, 1);
        }
        return true;
    }
    default:
        return false;
    }
}

// Sends the separate HSREQ of the older scheme, from a data sender with delivery timing on and
// while tries are left. A timebase other than 0 is the earliest time for the next try.
void CUDT::considerLegacySrtHandshake(uint64_t timebase)
{
    if (!(m_bOPT_TsbPd && m_bDataSender) || m_iSndHsRetryCnt <= 0)
        return;
    const uint64_t now = CTimer::getTime();
    if (timebase != 0)
    {
        if (now < timebase)
            return;
    }
    else if (m_iSndHsRetryCnt < 11)
    {
        // With a timebase of 0 the request goes out just while the counter is still at 11 or more,
        // that is before the repeats have begun to use it up.
        return;
    }
    m_ullSndHsLastTime_us = now;
    --m_iSndHsRetryCnt;
    sendSrtMsg(SRT_CMD_HSREQ);
}

void CUDT::checkSndTimers(Whether2RegenKm regen)
{
    // Repeats the request after one and a half round trips: with an RTT of 100000 microseconds,
    // 150000 after the last one. The product is taken in 64 bits so that a large RTT cannot
    // overflow.
    if (m_SrtHsSide == HSD_INITIATOR)
        considerLegacySrtHandshake(m_ullSndHsLastTime_us + uint64_t(int64_t(m_iRTT) * 3 / 2));
    // The initiator offers its keys at every check. Another side does so just when the caller asks
    // for regeneration.
    if ((regen || m_SrtHsSide == HSD_INITIATOR) && m_pCryptoControl)
        m_pCryptoControl->sendKeysToPeer(regen);
}

// ---------------------------------------------------------------- worker-facing hooks

void CUDT::connectorExpired()
{
    // Called with the connector lock held: no connection lock here.
    m_bConnecting = false;
    // A connect call that did not wait learns of the timeout through this event, as no exception
    // can reach it any more.
    CUDTRegistry* r = registry();
    if (r)
        r->epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
}

void CUDT::processChannelFailure()
{
    // The flags are set before the event is raised, so a thread woken by it already finds the
    // socket broken and no longer connecting.
    m_bBroken = true;
    m_bConnecting = false;
    CUDTRegistry* r = registry();
    if (r)
        r->epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
}

// Follows a peer whose address has changed. The result is true if a new address was stored and
// false if it was the same. Comparison and copy happen under one lock, so no other change can come
// between them.
bool CUDT::updatePeerAddress(const sockaddr* addr)
{
    CGuard pg(m_PeerAddrLock);
    if (CIPAddress::ipcmp(addr, reinterpret_cast<const sockaddr*>(&m_PeerAddr), m_iIPversion))
        return false;
    memcpy(&m_PeerAddr, addr, m_iIPversion == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return true;
}

// Data arrival, control processing and the timers come with the transfer
// engine; until then a connected socket ignores what arrives.
