// The transfer side of a connection: control packets out and in, data
// arrival with loss and arrival reports, the timers, closing, the
// timestamp-based delivery thread and the receiving and sending calls.
//
// Lock order (see core.h): connection, send, receive, ACK, receiver loss.
// The worker places data under the ACK lock; the delivery thread and the
// readers take the ACK lock only inside the receive lock; nothing takes the
// receive lock while holding the ACK lock.
#include <math.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "srtcore/core.h"
#include "srtcore/epoll.h"
#include "srtcore/logging.h"
#include "srtcore/rcvbuffer.h"
#include "srtcore/sndbuffer.h"

namespace
{
// Cyclic order of 32-bit packet timestamps: negative when a is before b.
inline int32_t tsOrder(int32_t a, int32_t b)
{
    // The unsigned subtraction wraps, so the order holds over the 2^32 point: a = 5 and b =
    // 0xFFFFFFFB give 10, which puts a after b.
    return int32_t(uint32_t(a) - uint32_t(b));
}

// Raises or clears events of socket `id` for the registry's watchers.
void updateEvents(int32_t id, std::set<int>& eids, int events, bool enable)
{
    // Without a registry there are no watchers to tell, and the change is dropped.
    CUDTRegistry* r = CUDT::registry();
    if (r)
        r->epoll().update_events(id, eids, events, enable);
}
}  // namespace

// ---------------------------------------------------------------- sending

void CUDT::sendCtrl(UDTMessageType type, void* lparam, void* rparam, int size)
{
    // The meaning of the arguments depends on the type. A size of 4 selects the light ACK, a loss
    // report takes rparam as a ready list of size words, and an ACKACK takes the ACK number in
    // lparam and the timestamp to echo in rparam.
    CPacket ctrlpkt;
    uint64_t currtime_tk;
    CTimer::rdtsc(currtime_tk);
    // Ticks divided by the ticks per microsecond, less the start time: the packet carries
    // microseconds since this connection started.
    ctrlpkt.m_iTimeStamp = int32_t(currtime_tk / m_ullCPUFrequency - m_StartTime);
    int nbsent = 0;
    sockaddr_in6 peer = peerAddrCopy();
    const sockaddr* pa = reinterpret_cast<const sockaddr*>(&peer);

    // Sends to the peer's socket id. With no send queue nbsent stays 0, so the last send time at
    // the end is left alone.
    auto emit = [&]() {
        ctrlpkt.m_iID = m_PeerID;
        nbsent = m_pSndQueue ? m_pSndQueue->sendto(pa, ctrlpkt) : 0;
    };

    switch (type)
    {
    case UMSG_ACK:
    {
        int32_t ack;
        {
            CGuard lg(m_RcvLossLock);
            // The number acknowledged is the first one still missing, or the one after the highest
            // received. With 100 to 105 received except 103 it is 103; with nothing missing it is
            // 106.
            ack = m_pRcvLossList && m_pRcvLossList->getLossLength() > 0 ? m_pRcvLossList->getFirstLostSeq()
                                                                         : CSeqArith::inc(m_iRcvCurrSeqNo);
        }
        // The peer has already confirmed this very position with an ACKACK, so repeating it would
        // tell it nothing.
        if (ack == m_iRcvLastAckAck)
            break;

        if (size == 4)
        {
            // The light form holds the sequence alone. It takes no ACK number, expects no ACKACK
            // and leaves the receive buffer and the last-ACK state as they were.
            ctrlpkt.pack(type, nullptr, &ack, 4);
            emit();
            break;
        }

        uint64_t now_tk;
        CTimer::rdtsc(now_tk);
        CGuard::enterCS(m_AckLock);
        const int32_t c = CSeqArith::cmp(ack, m_iRcvLastAck);
        if (c > 0)
        {
            // Counted from the skip position, which is where the buffer's unacknowledged part
            // begins: a position of 100 and an ACK of 103 hand 3 packets over to the readers'
            // side.
            const int32_t acksize = CSeqArith::offset(m_iRcvLastSkipAck, ack);
            int applied = acksize > 0 && m_pRcvBuffer ? m_pRcvBuffer->ackData(acksize) : 0;
            if (acksize > 0 && applied < acksize)
            {
                LOGC(mglog.Error, log << CONID() << "sendCtrl(ACK): buffer took " << applied << " of " << acksize);
                // The ACK is lowered to what the buffer took, so that the peer is not told to
                // forget packets which were not accepted here.
                ack = CSeqArith::add(m_iRcvLastSkipAck, applied);
            }
            m_iRcvLastAck = ack;
            m_iRcvLastSkipAck = ack;
            // The receive lock taken below ranks before the ACK lock, so the ACK lock has to be
            // let go first. It is taken again after the wakeups.
            CGuard::leaveCS(m_AckLock);

            // Without timed delivery acknowledged data is readable at once and the readers are
            // woken directly. With it, the delivery thread decides when the data is due and wakes
            // them itself.
            if (!m_bTsbPd)
            {
                if (m_bSynRecving)
                {
                    // Readers wait with the receive lock (see receiveMessage).
                    CGuard g(m_RecvLock);
                    pthread_cond_signal(&m_RecvDataCond);
                }
                updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_IN, true);
            }
            else
            {
                CGuard g(m_RecvLock);
                // The delivery thread clears this flag while it sleeps towards a known delivery
                // time that no ACK can change, which spares it a wakeup per ACK.
                if (m_bTsbPdAckWakeup)
                    pthread_cond_signal(&m_RcvTsbPdCond);
            }
            CGuard::enterCS(m_AckLock);
            // Read again because the lock was open in between and the position may have moved.
            ack = m_iRcvLastAck;
        }
        else if (c < 0)
        {
            // The position lies behind an ACK already made; acknowledgements do not go backwards.
            CGuard::leaveCS(m_AckLock);
            break;
        }
        else if (now_tk - m_ullLastAckTime_tk < uint64_t(m_iRTT + 4 * m_iRTTVar) * m_ullCPUFrequency)
        {
            CGuard::leaveCS(m_AckLock);
            break;
        }

        if (CSeqArith::cmp(ack, m_iRcvLastAckAck) > 0)
        {
            // The ACK number wraps from 0x7FFFFFFF to 0, so it does not become negative.
            m_iAckSeqNo = m_iAckSeqNo == 0x7FFFFFFF ? 0 : m_iAckSeqNo + 1;
            int32_t data[8];
            data[0] = ack;
            data[1] = m_iRTT;
            data[2] = m_iRTTVar;
            // At least 2 free units are announced even when the buffer is full, so the peer's
            // window is not closed entirely by this field.
            data[3] = std::max(m_pRcvBuffer ? m_pRcvBuffer->getAvailBufSize() : 0, 2);
            int words = 4;
            // The rate fields go out at most once per SYN interval; an ACK sent sooner has the
            // first 4 words, 16 bytes.
            if (now_tk - m_ullLastAckTime_tk > m_ullSYNInt_tk)
            {
                int bytesps;
                data[4] = m_RcvTimeWindow.getPktRcvSpeed(bytesps);
                data[5] = m_RcvTimeWindow.getBandwidth();
                data[6] = bytesps;
                data[7] = int32_t(int64_t(m_iMaxSRTPayloadSize) * data[5]);
                // The number of words follows the peer's version: 8 for exactly 0x010002, 7 for a
                // later one and 6 for an earlier one.
                if (m_lPeerSrtVersion == 0x010002u)
                    words = 8;
                else if (m_lPeerSrtVersion > 0x010002u)
                    words = 7;
                else
                    words = 6;
                m_ullLastAckTime_tk = now_tk;
            }
            ctrlpkt.pack(type, &m_iAckSeqNo, data, size_t(words) * 4);
            // The stamp is taken anew so that the map key equals the timestamp in the packet. The
            // peer echoes that value in its ACKACK, and processCtrl looks the send time up by it.
            const uint64_t sent_us = CTimer::getTime();
            ctrlpkt.m_iTimeStamp = int32_t(sent_us - m_StartTime);
            m_AckTimingMap[ctrlpkt.m_iTimeStamp] = sent_us;
            if (m_AckTimingMap.size() > MAX_ACK_TIMING)
            {
                // A peer that never echoes: drop the oldest (by send time;
                // the keys may have wrapped).
                auto oldest = m_AckTimingMap.begin();
                for (auto i = m_AckTimingMap.begin(); i != m_AckTimingMap.end(); ++i)
                    if (i->second < oldest->second)
                        oldest = i;
                m_AckTimingMap.erase(oldest);
            }
            emit();
            // Pairs the ACK number with the position, because the ACKACK brings back just the
            // number.
            m_ACKWindow.store(m_iAckSeqNo, ack);
            ++m_stats.sentACK;
            ++m_stats.sentACKTotal;
        }
        CGuard::leaveCS(m_AckLock);
        break;
    }

    case UMSG_LOSSREPORT:
    {
        // A ready list is sent as it stands. Without one the report is built from the loss list,
        // and a non-null lparam is handed on as the flag that narrows the selection.
        if (rparam)
        {
            ctrlpkt.pack(type, nullptr, rparam, size_t(size) * 4);
            emit();
            ++m_stats.sentNAK;
            ++m_stats.sentNAKTotal;
        }
        else if (m_pRcvLossList)
        {
            CGuard lg(m_RcvLossLock);
            if (m_pRcvLossList->getLossLength() > 0)
            {
                // One packet's worth of words: a payload of 1456 bytes has room for 364.
                const int limit = m_iMaxSRTPayloadSize / 4;
                std::vector<int32_t> arr(size_t(std::max(limit, 1)));
                int len = 0;
                m_pRcvLossList->getLossArray(arr.data(), len, limit, m_iRTT, m_iRTTVar, lparam != nullptr);
                if (len > 0)
                {
                    ctrlpkt.pack(type, nullptr, arr.data(), size_t(len) * 4);
                    emit();
                    ++m_stats.sentNAK;
                    ++m_stats.sentNAKTotal;
                }
            }
        }
        // The interval for the next periodic report is worked out even when nothing was sent. The
        // upper limit is applied first and the lower one after it, so the lower one wins if they
        // conflict.
        uint64_t nak = (uint64_t(m_iRTTVar) * uint64_t(m_iNakRttVarFactor) + uint64_t(m_iRTT) * uint64_t(m_iNakRttMult)) *
                       m_ullCPUFrequency;
        if (nak > m_ullMaxNakInt_tk)
            nak = m_ullMaxNakInt_tk;
        if (nak < m_ullMinNakInt_tk)
            nak = m_ullMinNakInt_tk;
        m_ullNAKInt_tk = nak;
        break;
    }

    case UMSG_CGWARNING:
        ctrlpkt.pack(type);
        emit();
        CTimer::rdtsc(m_ullLastWarningTime);
        break;
    case UMSG_KEEPALIVE:
    case UMSG_SHUTDOWN:
        ctrlpkt.pack(type);
        emit();
        break;
    case UMSG_ACKACK:
        ctrlpkt.pack(type, static_cast<int32_t*>(lparam));
        // The timestamp of the ACK goes back unchanged, as the peer uses it as the key to its send
        // time.
        ctrlpkt.m_iTimeStamp = *static_cast<int32_t*>(rparam);
        emit();
        break;
    case UMSG_DROPREQ:
        // Eight bytes are two sequences, first and last, the least that processCtrl accepts for
        // this type.
        ctrlpkt.pack(type, static_cast<int32_t*>(lparam), rparam, 8);
        emit();
        break;
    case UMSG_PEERERROR:
        ctrlpkt.pack(type, static_cast<int32_t*>(lparam));
        emit();
        break;
    case UMSG_HANDSHAKE:
        ctrlpkt.pack(type, nullptr, rparam, 52);
        emit();
        break;
    case UMSG_SACK:
    {
        if (m_Arrivals.empty())
            break;
        // Each arrival takes two words, its timestamp and the gap to the next one. A payload of
        // 1456 bytes gives 364 words or 182 arrivals; the walk starts at the oldest, so the newest
        // are left out if there are more.
        const size_t words = size_t(m_iMaxSRTPayloadSize / 4);
        std::vector<int32_t> arr(words);
        size_t n = 0;
        for (auto i = m_Arrivals.begin(); i != m_Arrivals.end() && n + 2 <= words; ++i)
        {
            arr[n++] = i->ts;
            // Gaps are stored as signed 32-bit values, and one that comes out negative is sent as
            // 0.
            arr[n++] = std::max(i->gap, int32_t(0));
        }
        ctrlpkt.pack(type, nullptr, arr.data(), n * 4);
        emit();
        break;
    }
    default:
        break;
    }

    // A call that left early without sending keeps the old time, so it does not put off the
    // keepalive in checkTimers.
    if (nbsent != 0)
        m_ullLastSndTime_tk = currtime_tk;
}

void CUDT::sendLossReport(const std::vector<std::pair<int32_t, int32_t>>& ranges)
{
    // Packs the ranges into one list and sends one report for them. The size passed on counts
    // words, not ranges, and an empty list sends nothing.
    std::vector<int32_t> words;
    for (const auto& r : ranges)
        addLossRecord(words, r.first, r.second);
    if (!words.empty())
        sendCtrl(UMSG_LOSSREPORT, nullptr, words.data(), int(words.size()));
}

void CUDT::addLossRecord(std::vector<int32_t>& words, int32_t lo, int32_t hi)
{
    // A single loss is one word. A range is two, with the top bit marking the first: 5 to 9
    // becomes 0x80000005 and 9. processNak decodes the same form.
    if (lo == hi)
        words.push_back(lo);
    else
    {
        words.push_back(int32_t(uint32_t(lo) | 0x80000000u));
        words.push_back(hi);
    }
}

// ------------------------------------------------------------- processing

bool CUDT::processCtrl(CPacket& ctrlpkt)
{
    // The result is false when the packet was refused or could not be used. Refusals in the first
    // switch leave the peer's liveness untouched; later failures come after it was renewed.
    const size_t len = ctrlpkt.getLength();
    const UDTMessageType type = ctrlpkt.getType();

    // Checked before anything of the packet counts as heard from the peer.
    switch (type)
    {
    case UMSG_KEEPALIVE:
    case UMSG_ACKACK:
    case UMSG_SHUTDOWN:
    case UMSG_PEERERROR:
    case UMSG_CGWARNING:
    case UMSG_SACK:
    case UMSG_HANDSHAKE:
    case UMSG_EXT:
    case UMSG_ACK:
    case UMSG_LOSSREPORT:
        break;
    case UMSG_DROPREQ:
    {
        if (len < 8)
        {
            LOGC(mglog.Error, log << CONID() << "processCtrl: drop request of " << len << " bytes ignored");
            return false;
        }
        const int32_t* dropdata = reinterpret_cast<const int32_t*>(ctrlpkt.m_pcData);
        const int32_t first = dropdata[0], last = dropdata[1];
        // A range must be two valid sequences in order and must lie within
        // what the receive window can hold ahead of the acknowledged point.
        const int window = m_pRcvBuffer ? m_pRcvBuffer->getAvailBufSize() + m_pRcvBuffer->getRcvDataSize() : 0;
        // With the acknowledged point at 1000 and a window of 8192, a last sequence of 9192 is
        // still accepted and 9193 is not. With no receive buffer the window is 0.
        if (first < 0 || last < 0 || CSeqArith::cmp(first, last) > 0 ||
            CSeqArith::offset(m_iRcvLastSkipAck, last) > window)
        {
            LOGC(mglog.Error, log << CONID() << "processCtrl: drop request " << first << ".." << last << " ignored");
            return false;
        }
        break;
    }
    default:
        return false;
    }

    // Starts the silence count of checkExpTimer over: the peer has been heard.
    m_iEXPCount = 1;
    CTimer::rdtsc(m_ullLastRspTime_tk);
    bool acted = true;

    switch (type)
    {
    case UMSG_KEEPALIVE:
        break;

    case UMSG_ACKACK:
    {
        int32_t ack = 0;
        const int rtt = m_ACKWindow.acknowledge(ctrlpkt.getAckSeqNo(), ack);
        // No usable entry for this ACK number, for instance since newer ones took its place.
        // Neither the RTT nor the confirmed position may be changed from it.
        if (rtt <= 0)
        {
            LOGC(mglog.Error, log << CONID() << "IPE: ACK node overwritten when acknowledging " << ctrlpkt.getAckSeqNo()
                                  << " (ack extracted: " << ack << ")");
            return false;
        }
        {
            CGuard ag(m_AckLock);
            auto it = m_AckTimingMap.find(ctrlpkt.m_iTimeStamp);
            if (it != m_AckTimingMap.end())
            {
                // The time from sending the ACK to this echo is one round trip. It enters with a
                // weight of one eighth: an RTT of 100000 and a sample of 20000 give (700000 +
                // 20000) / 8 = 90000.
                const int32_t sample = int32_t(uint32_t(CTimer::getTime() - it->second));
                m_iRTT = int(trunc((7.0 * m_iRTT + sample) / 8.0));
                m_iRTTVar = int(trunc((7.0 * m_iRTTVar + fabs(double(sample) - m_iRTT)) / 8.0));
                while (!m_AckTimingMap.empty() && m_AckTimingMap.begin()->first <= ctrlpkt.m_iTimeStamp)
                    m_AckTimingMap.erase(m_AckTimingMap.begin());
            }
        }
        updateCC(TEV_ACKACK, EventVariant::Seq(ack));
        // Done after the scope of the ACK lock has ended, because the receive lock handed over
        // here ranks before it.
        if (m_pRcvBuffer)
            m_pRcvBuffer->addRcvTsbPdDriftSample(ctrlpkt.getMsgTimeStamp(), m_RecvLock);
        // Moves forwards only, so a late ACKACK for an older position changes nothing. sendCtrl
        // stays silent while its position equals this one.
        if (CSeqArith::cmp(ack, m_iRcvLastAckAck) > 0)
            m_iRcvLastAckAck = ack;
        break;
    }

    case UMSG_ACK:
        acted = processAck(ctrlpkt);
        break;

    case UMSG_LOSSREPORT:
        acted = processNak(ctrlpkt);
        break;

    case UMSG_CGWARNING:
        // Slows sending by an eighth: an interval of 800 ticks becomes 900.
        m_ullInterval_tk = uint64_t(ceil(double(m_ullInterval_tk) * 1.125));
        m_iLastDecSeq = m_iSndCurrSeqNo;
        break;

    case UMSG_SHUTDOWN:
        // The flags are set before the waiting calls are released, since those calls test them on
        // waking and would otherwise go back to sleep.
        m_bShutdown = true;
        m_bClosing = true;
        m_bBroken = true;
        m_iBrokenCounter = 60;
        releaseSynch();
        updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
        CTimer::triggerEvent();
        break;

    case UMSG_DROPREQ:
    {
        const int32_t* dropdata = reinterpret_cast<const int32_t*>(ctrlpkt.m_pcData);
        {
            // The receive lock is held for the drop alone and is released before unlose takes the
            // loss lock.
            CGuard rg(m_RecvLock);
            if (m_pRcvBuffer)
                m_pRcvBuffer->dropMsg(ctrlpkt.getMsgSeq(m_bPeerRexmitFlag), m_bPeerRexmitFlag);
        }
        unlose(dropdata[0], dropdata[1]);
        // The highest received sequence moves only if the dropped range joins on to it. At 100, a
        // drop of 99 to 110 moves it to 110. A drop of 105 to 110 does not, so that 101 to 104 are
        // still noticed as missing.
        if (CSeqArith::cmp(dropdata[0], CSeqArith::inc(m_iRcvCurrSeqNo)) <= 0 &&
            CSeqArith::cmp(dropdata[1], m_iRcvCurrSeqNo) > 0)
            m_iRcvCurrSeqNo = dropdata[1];
        break;
    }

    case UMSG_PEERERROR:
        // Not a break of the connection: the next blocked sendmsg2 or sendfile reports it to its
        // caller and sets the flag again.
        m_bPeerHealth = false;
        break;

    case UMSG_SACK:
        updateCC(TEV_SACK, EventVariant(reinterpret_cast<const int32_t*>(ctrlpkt.m_pcData), len / 4));
        break;

    case UMSG_EXT:
        // An extended message that is not one of SRT's own is offered to the congestion
        // controller.
        if (processSrtMsg(&ctrlpkt))
            updateAfterSrtHandshake(ctrlpkt.getExtendedType(), HS_VERSION_UDT4);
        else
            updateCC(TEV_CUSTOM, EventVariant(&ctrlpkt));
        break;

    case UMSG_HANDSHAKE:
        processHandshakeRepeat(ctrlpkt);
        break;

    default:
        break;
    }
    return acted;
}

// Handles the light form first, then answers the full form with an ACKACK, and only then checks
// and applies the words. Applying one frees sent data, wakes blocked senders and updates the rate
// estimates.
bool CUDT::processAck(CPacket& ctrlpkt)
{
    const size_t len = ctrlpkt.getLength();
    const int32_t* ackdata = reinterpret_cast<const int32_t*>(ctrlpkt.m_pcData);
    if (len < 4)
    {
        LOGC(mglog.Error, log << CONID() << "Invalid ACK size 0 fields - less than minimum required!");
        return false;
    }
    const int32_t ack = ackdata[0];

    if (len == 4)
    {
        if (CSeqArith::cmp(ack, m_iSndLastAck) >= 0)
        {
            // The light form brings no window size, so the known window is reduced by what was
            // newly acknowledged: 500 with a step from 100 to 110 becomes 490.
            m_iFlowWindowSize -= CSeqArith::offset(m_iSndLastAck, ack);
            m_iSndLastAck = ack;
            CTimer::rdtsc(m_ullLastRspAckTime_tk);
            m_iReXmitCount = 1;
        }
        return true;
    }

    // A full ACK is answered at once (RTT measurement of the peer).
    const uint64_t now_us = CTimer::getTime();
    const int32_t ackno = ctrlpkt.getAckSeqNo();
    // ACKACKs are spaced by more than 10 ms, except for a repeated ACK number, which is answered
    // again so that a peer whose answer got lost still receives one.
    if (now_us - m_ullSndLastAck2Time > 10000 || ackno == m_iSndLastAckAckNo)
    {
        int32_t ts = ctrlpkt.m_iTimeStamp;
        int32_t no = ackno;
        sendCtrl(UMSG_ACKACK, &no, &ts);
        m_ullSndLastAck2Time = now_us;
        m_iSndLastAckAckNo = ackno;
    }

    // Words are read only once the length shows them.
    const size_t words = len / 4;
    if (len % 4 != 0)
        LOGC(mglog.Error, log << CONID() << "Received UMSG_ACK payload is not evened up to 4-byte based field size - cutting to "
                              << words << " fields");
    if (words < 4)
    {
        LOGC(mglog.Error, log << CONID() << "Invalid ACK size " << words << " fields - less than minimum required!");
        return false;
    }

    {
        CGuard::enterCS(m_AckLock);
        // An ACK names the next expected sequence, so one past the last sent is the highest valid
        // value: after sending 500, 501 is right and 502 breaks the connection.
        if (CSeqArith::cmp(ack, CSeqArith::inc(m_iSndCurrSeqNo)) > 0)
        {
            LOGC(mglog.Error, log << CONID() << "ATTACK/IPE: incoming ack seq " << ack << " exceeds current "
                                  << m_iSndCurrSeqNo << " by " << CSeqArith::offset(m_iSndCurrSeqNo, ack) << "!");
            CGuard::leaveCS(m_AckLock);
            m_bBroken = true;
            m_iBrokenCounter = 0;
            return false;
        }
        // An equal position is let in as well, because a repeated ACK may carry a new window size.
        if (CSeqArith::cmp(ack, m_iSndLastAck) >= 0)
        {
            m_iFlowWindowSize = ackdata[3];
            m_iSndLastAck = ack;
            CTimer::rdtsc(m_ullLastRspAckTime_tk);
            m_iReXmitCount = 1;
        }
        // Nothing newly acknowledged by a full ACK, so the buffer release and the events below are
        // skipped. The window was already updated above.
        if (CSeqArith::cmp(ack, m_iSndLastFullAck) <= 0)
        {
            CGuard::leaveCS(m_AckLock);
            return true;
        }
        m_iSndLastFullAck = ack;
        // Compared separately because checkNeedDrop moves the data position past packets it has
        // dropped. An ACK for those must not release buffer blocks a second time.
        if (CSeqArith::cmp(ack, m_iSndLastDataAck) > 0)
        {
            if (m_pSndBuffer)
                m_pSndBuffer->ackData(CSeqArith::offset(m_iSndLastDataAck, ack));
            m_iSndLastDataAck = ack;
            const uint64_t t = CTimer::getTime();
            m_stats.sndDuration += t - m_ullSndDurationClock;
            m_stats.sndDurationTotal += t - m_ullSndDurationClock;
            m_ullSndDurationClock = t;
            if (m_pSndLossList)
                m_pSndLossList->remove(CSeqArith::dec(ack));
        }
        CGuard::leaveCS(m_AckLock);
    }
    if (m_bSynSending)
    {
        // The sender tests the free space while holding this lock, so signalling under it cannot
        // fall between that test and its wait.
        CGuard g(m_SendBlockLock);
        pthread_cond_signal(&m_SendBlockCond);
    }
    updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_OUT, true);
    if (m_pSndQueue && m_pSndQueue->sndUList())
        m_pSndQueue->sndUList()->update(this, CSndUList::DONT_RESCHEDULE);

    if (words > 4)
    {
        m_iBandwidth = int((int64_t(ackdata[5]) + 7 * int64_t(m_iBandwidth)) / 8);
        m_iDeliveryRate = int((int64_t(ackdata[4]) + 7 * int64_t(m_iDeliveryRate)) / 8);
        // A peer that does not send the byte rate gets one worked out from its packet rate: 1000
        // packets per second of 1456 bytes make 1456000.
        const int64_t b = words >= 7 ? int64_t(ackdata[6]) : int64_t(ackdata[4]) * m_iMaxSRTPayloadSize;
        m_iByteDeliveryRate = int((b + 7 * int64_t(m_iByteDeliveryRate)) / 8);
    }
    checkSndTimers(REGEN_KM);
    updateCC(TEV_ACK, EventVariant::Seq(ack));
    ++m_stats.recvACK;
    ++m_stats.recvACKTotal;
    return true;
}

// Walks the words of a loss report and puts the losses into the send loss list. A bad entry stops
// the walk and breaks the connection; entries before it have already been inserted.
bool CUDT::processNak(CPacket& ctrlpkt)
{
    const int32_t* losslist = reinterpret_cast<const int32_t*>(ctrlpkt.m_pcData);
    const size_t words = ctrlpkt.getLength() / 4;
    // The controller hears of the losses only if the report's info field is 0; the loss list takes
    // them in either case.
    const bool event = ctrlpkt.getAckSeqNo() == 0;
    bool secure = true;
    {
        CGuard ag(m_AckLock);
        for (size_t i = 0; i < words; ++i)
        {
            if (losslist[i] < 0)
            {
                // A range head needs its last sequence in the next word.
                if (i + 1 >= words)
                    break;
                // The top bit is only the marker of a range: 0x80000005 followed by 9 is the range
                // 5 to 9. The index moves on here, so the loop does not read the last sequence as
                // an entry of its own.
                const int32_t first = losslist[i] & 0x7FFFFFFF;
                const int32_t last = losslist[++i];
                // A range must run forwards and may not reach past the last packet sent, as a peer
                // cannot miss what has not left.
                if (last < 0 || CSeqArith::cmp(first, last) > 0 || CSeqArith::cmp(last, m_iSndCurrSeqNo) > 0)
                {
                    secure = false;
                    break;
                }
                int num = 0;
                if (CSeqArith::cmp(first, m_iSndLastAck) >= 0)
                {
                    num = m_pSndLossList ? m_pSndLossList->insert(first, last) : 0;
                    if (event)
                    {
                        const int32_t arr[2] = {first, CSeqArith::length(first, last)};
                        updateCC(TEV_LOSSREPORT, EventVariant(arr, 2));
                    }
                }
                else if (CSeqArith::cmp(last, m_iSndLastAck) >= 0)
                    num = m_pSndLossList ? m_pSndLossList->insert(m_iSndLastAck, last) : 0;
                m_stats.sndLoss += num;
                m_stats.sndLossTotal += num;
                if (CSeqArith::cmp(last, m_iSndLargestLostSeq) > 0)
                    m_iSndLargestLostSeq = last;
            }
            else if (CSeqArith::cmp(losslist[i], m_iSndLastAck) >= 0)
            {
                if (CSeqArith::cmp(losslist[i], m_iSndCurrSeqNo) > 0)
                {
                    secure = false;
                    break;
                }
                const int num = m_pSndLossList ? m_pSndLossList->insert(losslist[i], losslist[i]) : 0;
                if (event)
                {
                    const int32_t arr[2] = {losslist[i], 1};
                    updateCC(TEV_LOSSREPORT, EventVariant(arr, 2));
                }
                m_stats.sndLoss += num;
                m_stats.sndLossTotal += num;
                if (CSeqArith::cmp(losslist[i], m_iSndLargestLostSeq) > 0)
                    m_iSndLargestLostSeq = losslist[i];
            }
        }
    }
    if (!secure)
    {
        m_iBrokenCounter = 0;
        m_bBroken = true;
        LOGC(mglog.Error, log << CONID() << "processCtrl: NAK beyond the sent sequences - breaking");
        return false;
    }
    // Moves this socket up in the send list so that the lost packets do not wait for its regular
    // turn.
    if (m_pSndQueue && m_pSndQueue->sndUList())
        m_pSndQueue->sndUList()->update(this, CSndUList::DO_RESCHEDULE);
    ++m_stats.recvNAK;
    ++m_stats.recvNAKTotal;
    return true;
}

// Answers a peer that still sends handshakes after this side is connected, which happens when the
// last answer did not reach it. The reply is rebuilt from the values of this connection, so a
// repeat does not change the agreed sequence or sizes.
void CUDT::processHandshakeRepeat(CPacket& ctrlpkt)
{
    CHandShake req;
    if (req.load_from(ctrlpkt.m_pcData, ctrlpkt.getLength()) < 0)
        return;
    // In rendezvous the reply is an AGREEMENT, so an incoming AGREEMENT must stay unanswered, or
    // both peers would go on answering each other.
    if (!(req.m_iReqType > 0 || (m_bRendezvous && req.m_iReqType != URQ_AGREEMENT)))
        return;

    CHandShake initdata;
    initdata.m_iISN = m_iISN;
    initdata.m_iMSS = m_iMSS;
    initdata.m_iFlightFlagSize = m_iFlightFlagSize;
    initdata.m_iReqType = m_bRendezvous ? URQ_AGREEMENT : URQ_CONCLUSION;
    initdata.m_iID = m_SocketID;

    uint32_t kmdata[HS_EXT_BUFFER_WORDS];
    size_t kmdatasize = HS_EXT_BUFFER_WORDS;
    bool have_hsreq = false;
    if (req.m_iVersion > HS_VERSION_UDT4)
    {
        initdata.m_iVersion = HS_VERSION_SRT1;
        // The flags come from the handshake that made the connection. If that had no extensions,
        // those of the repeat are not read.
        const int hs_flags = m_ConnRes.m_iType & 0xFFFF;
        if (hs_flags != 0)
        {
            if (!interpretSrtHandshake(req, ctrlpkt, kmdata, &kmdatasize))
            {
                initdata.m_iVersion = 0;
                initdata.m_iReqType = UDTRequestType(1004);
            }
            else
            {
                if (m_bRendezvous && m_SrtHsSide == HSD_RESPONDER)
                    LOGC(mglog.Error,
                         log << CONID() << "processCtrl/HS: IPE???: RESPONDER should receive all its handshakes in handshake phase.");
                // Only a CONCLUSION carries the extension reply. For an AGREEMENT the flag stays
                // false and the key data is passed with length 0.
                have_hsreq = initdata.m_iReqType == URQ_CONCLUSION;
            }
        }
    }
    else
        initdata.m_iVersion = HS_VERSION_UDT4;
    initdata.m_extension = have_hsreq;

    CPacket response;
    response.pack(UMSG_HANDSHAKE);
    response.allocate(size_t(m_iMaxSRTPayloadSize));
    if (createSrtHandshake(response, initdata, SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, have_hsreq ? kmdatasize : 0))
    {
        response.m_iID = m_PeerID;
        uint64_t now;
        CTimer::rdtsc(now);
        response.m_iTimeStamp = int32_t(now / m_ullCPUFrequency - m_StartTime);
        sockaddr_in6 peer = peerAddrCopy();
        if (m_pSndQueue && m_pSndQueue->sendto(reinterpret_cast<const sockaddr*>(&peer), response) > 0)
            m_ullLastSndTime_tk = CTimer::getTime();
    }
}

// ----------------------------------------------------------------- timers

void CUDT::checkTimers()
{
    // The order matters: acknowledgements and loss reports go first, then the expiry check, which
    // may break the connection. In that case the rest is skipped and no keepalive goes to a peer
    // given up.
    updateCC(TEV_CHECKTIMER, EventVariant::Stage(0));
    uint64_t now;
    CTimer::rdtsc(now);
    checkACKTimer(now);
    checkNAKTimer(now);
    if (checkExpTimer(now))
        return;
    checkRexmitTimer(now);
    // One second without sending anything calls for a keepalive, so that the peer's own silence
    // check does not run out.
    if (m_ullLastSndTime_tk + 1000000 * m_ullCPUFrequency < now)
        sendCtrl(UMSG_KEEPALIVE);
    if (m_bPktFilterActive && CTimer::getTime() - m_StartTime > 700000)
    {
        // Without the filter, losses (a lost retransmission too) must be
        // asked for again periodically.
        m_bPktFilterActive = false;
        m_PktFilterRexmitLevel = SRT_ARQ_ALWAYS;
    }
}

// An ACK falls due by time or, if the controller sets an interval, by the number of packets
// received since the last one. processData counts those packets and can also pull the time forward
// for a quick ACK.
void CUDT::checkACKTimer(uint64_t now)
{
    SmootherBase* cc = m_Smoother.get();
    const int ackInterval = cc ? cc->ACKInterval() : 0;
    if (now > m_ullNextACKTime_tk || (ackInterval > 0 && m_iPktCount >= ackInterval))
    {
        sendCtrl(UMSG_ACK);
        // The clock is read again after sending, so the next period is counted from the end of
        // this ACK.
        uint64_t t;
        CTimer::rdtsc(t);
        const int period = cc ? cc->ACKPeriod() : 0;
        m_ullNextACKTime_tk = t + (period > 0 ? uint64_t(period) * m_ullCPUFrequency : m_ullACKInt_tk);
        m_iPktCount = 0;
        m_iLightACKCount = 1;
    }
}

// Repeats the report of losses still open, for the case that an earlier report or the
// retransmission was lost. The interval is the one sendCtrl works out from the RTT.
void CUDT::checkNAKTimer(uint64_t now)
{
    if (!m_bRcvNakReport || now <= m_ullNextNAKTime_tk || !m_pRcvLossList)
        return;
    int losses;
    {
        // The lock covers just the count: sendCtrl takes the same lock when it builds the report.
        CGuard lg(m_RcvLossLock);
        losses = m_pRcvLossList->getLossLength();
    }
    if (losses <= 0)
        return;
    if (m_PktFilterRexmitLevel == SRT_ARQ_ONREQ)
    {
        // sendCtrl looks at whether the pointer is null and not at the value behind it.
        int filterOnly = 1;
        sendCtrl(UMSG_LOSSREPORT, &filterOnly);
    }
    else if (m_PktFilterRexmitLevel == SRT_ARQ_ALWAYS)
        sendCtrl(UMSG_LOSSREPORT);
    uint64_t t;
    CTimer::rdtsc(t);
    // The time moves on even if the filter's level allowed no report, so the check rests for a
    // full interval.
    m_ullNextNAKTime_tk = t + m_ullNAKInt_tk;
}

// Measures how long the peer has been silent. It returns true only in the call that breaks the
// connection; an earlier expiry just raises the count, which processCtrl and processData set back
// to 1.
bool CUDT::checkExpTimer(uint64_t now)
{
    SmootherBase* cc = m_Smoother.get();
    uint64_t next_exp;
    if (cc && cc->RTO() != 0)
        next_exp = m_ullLastRspTime_tk + cc->RTO() * m_ullCPUFrequency;
    else
    {
        // The wait grows with the count. At count 2, an RTT of 100000 and a variance of 50000 us
        // it is 2 * 300000 + 10000 = 610000 us, unless twice the minimum interval is longer.
        const uint64_t exp_int = (uint64_t(m_iEXPCount) * uint64_t(m_iRTT + 4 * m_iRTTVar) + 10000) * m_ullCPUFrequency;
        next_exp = m_ullLastRspTime_tk + std::max(exp_int, uint64_t(m_iEXPCount) * m_ullMinExpInt_tk);
    }
    if (now <= next_exp)
        return false;
    // Both limits must be passed before the peer is given up: more than 16 on the count and more
    // than 5 seconds of silence. A short RTT alone therefore cannot end a connection quickly.
    if (m_iEXPCount <= 16 || now - m_ullLastRspTime_tk <= 5000000 * m_ullCPUFrequency)
    {
        ++m_iEXPCount;
        return false;
    }
    m_bClosing = true;
    m_bBroken = true;
    m_iBrokenCounter = 30;
    if (m_pSndQueue && m_pSndQueue->sndUList())
        m_pSndQueue->sndUList()->update(this, CSndUList::DO_RESCHEDULE);
    // Comes after the flags, so that the calls it releases find the connection broken. The three
    // events then wake whoever polls, for whichever direction.
    releaseSynch();
    updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR, true);
    CTimer::triggerEvent();
    return true;
}

void CUDT::checkRexmitTimer(uint64_t)
{
    // No data is retransmitted by timer here; the controller is asked
    // only for its method.
    if (SmootherBase* cc = m_Smoother.get())
        (void)cc->rexmitMethod();
}

// Breaks the connection from this side and tells the peer first. The caller must not hold the ACK
// lock, because the receive lock is taken here; processData lets go of it before the call.
void CUDT::processClose()
{
    sendCtrl(UMSG_SHUTDOWN);
    m_bShutdown = true;
    m_bClosing = true;
    m_bBroken = true;
    m_iBrokenCounter = 60;
    if (m_bTsbPd)
    {
        // The delivery thread tests m_bClosing under this lock before it waits. Signalling with
        // the lock held means it either sees the flag or gets the signal.
        CGuard rg(m_RecvLock);
        pthread_cond_signal(&m_RcvTsbPdCond);
    }
    releaseSynch();
    updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
    CTimer::triggerEvent();
}

// ----------------------------------------------------------- data arrival

void CUDT::recordArrival(int32_t ts, uint64_t now)
{
    // Entries in arrival-timestamp order, compared cyclically, so that the
    // order holds across the 2^31 and 2^32 us points of the sender's clock.
    if (!m_Arrivals.empty())
    {
        Arrival& newest = m_Arrivals.back();
        // The gap of an entry is the time until the next arrival: packets at 1000 and 1250 us
        // leave 250 on the first. The new entry starts with 0 until another one follows.
        newest.gap = int32_t(uint32_t(now - newest.arrival));
    }
    auto pos = m_Arrivals.end();
    // The search runs from the back, because a packet in order belongs at the end and is placed
    // after one comparison.
    while (pos != m_Arrivals.begin())
    {
        auto prev = pos - 1;
        const int32_t o = tsOrder(ts, prev->ts);
        // Packets with the same timestamp share one entry, which takes the later arrival time.
        if (o == 0)
        {
            prev->arrival = now;
            prev->gap = 0;
            return;
        }
        if (o > 0)
            break;
        pos = prev;
    }
    m_Arrivals.insert(pos, Arrival{ts, now, 0});
    // Keeps the list bounded by giving up the entry with the oldest timestamp.
    if (m_Arrivals.size() > MAX_ARRIVALS)
        m_Arrivals.pop_front();
}

// Takes one received packet through the statistics, the packet filter, the buffer and the loss
// handling. The result is 0 only if at least one unit was newly placed; duplicates, late packets
// and packets without room give -1. Data is placed under the ACK lock, and the reports and wakeups
// follow after its release.
int CUDT::processData(CUnit* unit)
{
    if (m_bClosing)
        return -1;

    CPacket& packet = unit->m_Packet;
    m_iEXPCount = 1;
    CTimer::rdtsc(m_ullLastRspTime_tk);

    if (m_bTsbPd)
    {
        // The delivery thread is started by the first data packet. This lock keeps the start and
        // the join in close apart.
        CGuard sg(m_RcvTsbPdStartupLock);
        if (!m_bTsbPdThreadStarted)
        {
            LOGC(mglog.Error, log << "srt_log  CUDT::processData  m_RcvTsbPdThread=" << 0 << "  pthread_t=" << 0);
            // Asked again under the lock, since a thread started after close had done its join
            // would not be joined by it.
            if (m_bClosing)
                return -1;
            // On Linux a new thread inherits the name of its creator, so the creator takes the
            // name for the moment of the call and then gets its own back. The kernel's names fit
            // in 16 bytes with the terminator.
            char oldname[16] = {0};
            prctl(PR_GET_NAME, oldname, 0, 0, 0);
            prctl(PR_SET_NAME, "SRT:TsbPd", 0, 0, 0);
            const int rc = pthread_create(&m_RcvTsbPdThread, nullptr, CUDT::tsbpd, this);
            prctl(PR_SET_NAME, oldname, 0, 0, 0);
            if (rc != 0)
                return -1;
            m_bTsbPdThreadStarted = true;
        }
    }

    // 1 is a retransmission, 0 an original and 2 unknown, for a peer that does not mark them.
    const int pktrexmitflag = m_bPeerRexmitFlag ? (packet.getRexmitFlag() ? 1 : 0) : 2;
    if (pktrexmitflag == 1)
        ++m_stats.rcvRetrans;

    updateCC(TEV_RECEIVE, EventVariant(&packet));
    ++m_iPktCount;

    const int pktsz = int(packet.getLength());
    m_RcvTimeWindow.onPktArrival(pktsz);
    // Two neighbouring packets form a probe pair, such as 32 and 33, whose low four bits are 0 and
    // 1. The time between them feeds the bandwidth estimate.
    if ((packet.m_iSeqNo & 0xF) == 0)
        m_RcvTimeWindow.probe1Arrival();
    else if ((packet.m_iSeqNo & 0xF) == 1)
        m_RcvTimeWindow.probe2Arrival(pktsz);

    ++m_stats.recv;
    ++m_stats.recvTotal;
    m_stats.bytesRecv += uint64_t(pktsz);
    m_stats.bytesRecvTotal += uint64_t(pktsz);

    const uint64_t now = CTimer::getTime();
    recordArrival(packet.m_iTimeStamp, now);
    ++m_iSackPktCount;
    // The arrival report goes out after a number of packets or once about 11 ms have passed,
    // whichever comes first, so a slow stream is reported too.
    if (m_iSackPktCount >= m_iSackFrequency || now - m_ullLastSackTime > 10999)
    {
        sendCtrl(UMSG_SACK);
        m_ullLastSackTime = now;
        m_iSackPktCount = 0;
    }

    // Holding a loss back makes sense only if late originals can be told from retransmissions.
    // Without the peer's flag the value is 0 and losses are reported at once.
    const int initial_loss_ttl = m_bPeerRexmitFlag ? m_iReorderTolerance : 0;
    const int32_t msgno = packet.getMsgSeq(m_bPeerRexmitFlag);
    // Message number 0 marks the filter's own control packets, which must not move the highest
    // sequence physically received.
    if (msgno != 0 && CSeqArith::cmp(packet.m_iSeqNo, m_iRcvCurrPhySeqNo) > 0)
        m_iRcvCurrPhySeqNo = packet.m_iSeqNo;

    const bool filterInUse = m_bPktFilterActive && m_PacketFilter.installed();
    if (msgno == 0 && !filterInUse)
    {
        // A filter's control packet with no filter to take it: never
        // media, never a stand-in for a lost packet.
        ++m_stats.rcvFilterExtra;
        ++m_stats.rcvFilterExtraTotal;
        return -1;
    }

    // Stays true until a unit finds a free place, so at the end it means that the packet brought
    // nothing new.
    bool excessive = true;
    bool was_orderly_sent = true;
    bool have_new_losses = false;   // held back by the reorder tolerance
    std::vector<std::pair<int32_t, int32_t>> srt_loss_seqs;
    std::vector<CUnit*> incoming;
    loss_seqs_t filter_loss_seqs;

    CGuard::enterCS(m_AckLock);
    // The filter may hand back several units, among them rebuilt ones, or none if the packet was
    // just control data. The loop below therefore works on its list and not on the packet that
    // came in.
    if (filterInUse)
        m_PacketFilter.receive(unit, incoming, filter_loss_seqs);
    else
        incoming.push_back(unit);

    const bool belated = CSeqArith::cmp(packet.m_iSeqNo, m_iRcvLastSkipAck) < 0;
    // An empty list alone is no reason to leave, because the filter may still have named losses
    // that have to be reported.
    if (incoming.empty() && belated)
    {
        CGuard::leaveCS(m_AckLock);
        return -1;
    }

    for (CUnit* u : incoming)
    {
        CPacket& rpkt = u->m_Packet;
        // The distance from the first unacknowledged position is the place in the buffer. A
        // negative one means that this position was already acknowledged or skipped.
        const int offset = CSeqArith::offset(m_iRcvLastSkipAck, rpkt.m_iSeqNo);
        if (offset < 0)
        {
            const uint64_t tsbpdtime = m_pRcvBuffer->getPktTsbPdTime(rpkt.getMsgTimeStamp());
            const double sample = double(int64_t(now - tsbpdtime));
            const double old_us = m_stats.rcvAvgBelatedTime * 1000.0;
            // A moving average with a weight of one fifth, worked out in microseconds and kept in
            // milliseconds: an average of 10 ms and a sample of 20 ms give 12 ms. The first sample
            // is taken whole.
            const double avg = m_stats.rcvAvgBelatedTime == 0 ? sample : old_us + 0.2 * (sample - old_us);
            m_stats.rcvAvgBelatedTime = avg / 1000.0;
            ++m_stats.rcvBelated;
            continue;
        }
        const int avail = m_pRcvBuffer->getAvailBufSize();
        if (offset >= avail)
        {
            // If the packet does not fit even into an empty buffer, no reading can make room for
            // it. The sequences have run too far apart and the connection is broken.
            if (m_bTsbPd && m_bTLPktDrop && m_pRcvBuffer->empty())
            {
                LOGC(mglog.Error, log << CONID() << "SEQUENCE DISCREPANCY. BREAKING CONNECTION. offset=" << offset
                                      << " avail=" << avail << " ack.seq=" << m_iRcvLastSkipAck
                                      << " pkt.seq=" << rpkt.m_iSeqNo << " rcv-remain=" << m_pRcvBuffer->debugGetSize());
                CGuard::leaveCS(m_AckLock);
                processClose();
                return -1;
            }
            LOGC(mglog.Error, log << CONID() << "No room to store incoming packet: offset=" << offset << " avail=" << avail
                                  << " ack.seq=" << m_iRcvLastSkipAck << " pkt.seq=" << rpkt.m_iSeqNo
                                  << " rcv-remain=" << m_pRcvBuffer->debugGetSize());
            CGuard::leaveCS(m_AckLock);
            return -1;
        }

        // Any other result means that the unit was not placed, as with a duplicate, and its
        // payload is not to be decrypted again.
        if (m_pRcvBuffer->addData(u, offset) == 0)
        {
            if (rpkt.getMsgCryptoFlags() != EK_NOENC &&
                (!m_pCryptoControl || m_pCryptoControl->decrypt(rpkt) != 0))
            {
                ++m_stats.rcvUndecrypt;
                ++m_stats.rcvUndecryptTotal;
                m_stats.rcvBytesUndecrypt += rpkt.getLength();
                m_stats.rcvBytesUndecryptTotal += rpkt.getLength();
                // A packet that cannot be decrypted still keeps its place and counts as received,
                // so it is not asked for again as a loss.
                excessive = false;
            }
            else
            {
                excessive = false;
                // A jump past the next expected sequence shows a gap: with 100 as the highest and
                // 104 arriving, 101 to 103 are missing, 3 packets.
                if (CSeqArith::cmp(rpkt.m_iSeqNo, CSeqArith::inc(m_iRcvCurrSeqNo)) > 0)
                {
                    const int32_t lo = CSeqArith::inc(m_iRcvCurrSeqNo);
                    const int32_t hi = CSeqArith::dec(rpkt.m_iSeqNo);
                    srt_loss_seqs.push_back(std::make_pair(lo, hi));
                    if (initial_loss_ttl)
                    {
                        CGuard lg(m_RcvLossLock);
                        for (const auto& r : srt_loss_seqs)
                            m_FreshLoss.push_back(CRcvFreshLoss(r.first, r.second, initial_loss_ttl));
                        have_new_losses = true;
                    }
                    const int n = CSeqArith::length(lo, hi);
                    const uint64_t bytes = uint64_t(n) * uint64_t(m_pRcvBuffer->getRcvAvgPayloadSize());
                    m_stats.rcvLoss += n;
                    m_stats.rcvLossTotal += n;
                    m_stats.rcvBytesLoss += bytes;
                    m_stats.rcvBytesLossTotal += bytes;
                }
            }
        }

        // Moves after the gap test, which needs the old value. A sequence at or below the highest
        // fills a hole or repeats, so it is taken off the loss records.
        if (CSeqArith::cmp(rpkt.m_iSeqNo, m_iRcvCurrSeqNo) > 0)
            m_iRcvCurrSeqNo = rpkt.m_iSeqNo;
        else
        {
            unlose(rpkt);
            // An original that comes late was overtaken on the way. That keeps it from counting
            // towards lowering the reorder tolerance below.
            if (pktrexmitflag == 0)
                was_orderly_sent = false;
        }
    }

    if (was_orderly_sent && !belated)
    {
        SmootherBase* cc = m_Smoother.get();
        // Writes the present time as the next ACK time, so that the following checkACKTimer sends
        // one.
        if (cc && cc->needsQuickACK(packet))
            CTimer::rdtsc(m_ullNextACKTime_tk);
    }

    if (excessive)
    {
        CGuard::leaveCS(m_AckLock);
        return -1;
    }
    CGuard::leaveCS(m_AckLock);
    if (m_bClosing || incoming.empty())
        return -1;

    if (!srt_loss_seqs.empty())
    {
        {
            // Losses are recorded even when their report is held back. The ACK position and the
            // periodic report both depend on this list.
            CGuard lg(m_RcvLossLock);
            for (const auto& r : srt_loss_seqs)
                m_pRcvLossList->insert(r.first, r.second, now);
        }
        // While a filter may still rebuild the packets, the losses are asked for at once only at
        // the ALWAYS level.
        const bool report_recorded = !filterInUse || m_PktFilterRexmitLevel == SRT_ARQ_ALWAYS;
        if (!have_new_losses && report_recorded)
            sendLossReport(srt_loss_seqs);
        if (m_bTsbPd)
        {
            // A gap can change what the delivery thread has to wait for, so it is made to look at
            // the buffer again.
            CGuard rg(m_RecvLock);
            pthread_cond_signal(&m_RcvTsbPdCond);
        }
    }

    if (!filter_loss_seqs.empty())
    {
        {
            // These are the losses the filter has handed back for retransmission. They are marked
            // in the list and reported without regard to the reorder tolerance.
            CGuard lg(m_RcvLossLock);
            for (const auto& r : filter_loss_seqs)
                m_pRcvLossList->setFilter(r.first, r.second, now);
        }
        std::vector<std::pair<int32_t, int32_t>> ranges(filter_loss_seqs.begin(), filter_loss_seqs.end());
        sendLossReport(ranges);
        if (m_bTsbPd)
        {
            CGuard rg(m_RecvLock);
            pthread_cond_signal(&m_RcvTsbPdCond);
        }
    }

    if (initial_loss_ttl)
    {
        std::vector<int32_t> lossdata;
        {
            CGuard lg(m_RcvLossLock);
            // A held-back loss is reported when its count is used up. With a tolerance of 2 it is
            // lowered to 1 in the call that found it and to 0 by the next packet, and the packet
            // after that reports it.
            while (!m_FreshLoss.empty() && m_FreshLoss.front().ttl <= 0)
            {
                addLossRecord(lossdata, m_FreshLoss.front().seq[0], m_FreshLoss.front().seq[1]);
                m_FreshLoss.pop_front();
            }
            for (auto& f : m_FreshLoss)
                --f.ttl;
        }
        if (!lossdata.empty())
            sendCtrl(UMSG_LOSSREPORT, nullptr, lossdata.data(), int(lossdata.size()));
    }

    if (was_orderly_sent && m_bPeerRexmitFlag)
    {
        // Fifty packets without a late original lower the tolerance by one, so that after a spell
        // of reordering real losses are again reported sooner.
        if (++m_iConsecOrderedDelivery >= 50)
        {
            m_iConsecOrderedDelivery = 0;
            if (m_iReorderTolerance > 0)
            {
                --m_iReorderTolerance;
                --m_stats.reorderDistance;
            }
        }
    }
    return 0;
}

void CUDT::unlose(const CPacket& packet)
{
    const int32_t sequence = packet.m_iSeqNo;
    CGuard lg(m_RcvLossLock);
    // Done first and for any peer; the rest only adapts the reorder tolerance and needs the
    // retransmission flag.
    m_pRcvLossList->remove(sequence);

    bool has_increased_tolerance = false;
    bool was_reordered = false;
    if (m_bPeerRexmitFlag)
    {
        was_reordered = !packet.getRexmitFlag();
        if (was_reordered)
        {
            // The distance tells how far the packet was overtaken: 107 arriving when 110 is the
            // highest gives 3. A tolerance of 1 is then raised to 3, but not above its configured
            // maximum.
            const int seqdiff = std::abs(CSeqArith::cmp(m_iRcvCurrSeqNo, sequence));
            m_stats.reorderDistance = std::max(seqdiff, m_stats.reorderDistance.load());
            if (seqdiff > m_iReorderTolerance)
            {
                m_iReorderTolerance = std::min(seqdiff, m_iMaxReorderTolerance);
                has_increased_tolerance = true;
            }
        }
    }
    else
        return;

    if (m_iReorderTolerance == 0)
        return;

    int had_ttl = 0;
    for (size_t i = 0; i < m_FreshLoss.size(); ++i)
    {
        // Remembered before revoke, as the record may be erased and the remaining count is needed
        // below.
        had_ttl = m_FreshLoss[i].ttl;
        const CRcvFreshLoss::Emod r = m_FreshLoss[i].revoke(sequence);
        if (r == CRcvFreshLoss::NONE)
            continue;
        if (r == CRcvFreshLoss::DELETE)
            m_FreshLoss.erase(m_FreshLoss.begin() + long(i));
        else if (r == CRcvFreshLoss::SPLIT)
        {
            // The old end is saved before the record is shortened. If 103 arrives for a record of
            // 101 to 105, it becomes 101 to 102 and a new one for 104 to 105 follows with the same
            // count.
            const int32_t oldlast = m_FreshLoss[i].seq[1];
            m_FreshLoss[i].seq[1] = CSeqArith::dec(sequence);
            m_FreshLoss.insert(m_FreshLoss.begin() + long(i) + 1,
                               CRcvFreshLoss(CSeqArith::inc(sequence), oldlast, m_FreshLoss[i].ttl));
        }
        // Ends the loop at the record that was changed, so the index is not used again after an
        // erase or insert has shifted the entries.
        break;
    }

    if (was_reordered)
    {
        // A late original starts the run of ordered packets over. If it came with more than 2
        // counts left, the tolerance was wider than needed, and ten such arrivals in a row lower
        // it by one.
        m_iConsecOrderedDelivery = 0;
        if (has_increased_tolerance)
            m_iConsecEarlyDelivery = 0;
        else if (had_ttl > 2)
        {
            if (++m_iConsecEarlyDelivery >= 10)
            {
                m_iConsecEarlyDelivery = 0;
                if (m_iReorderTolerance > 0)
                {
                    --m_iReorderTolerance;
                    --m_stats.reorderDistance;
                }
            }
        }
    }
}

// The form for a range that is given up, by a drop request or by the delivery thread. It clears
// the records without touching the tolerance, because no packet arrived that could show
// reordering.
void CUDT::unlose(int32_t from, int32_t to)
{
    CGuard lg(m_RcvLossLock);
    if (m_pRcvLossList)
        m_pRcvLossList->remove(from, to);
    if (!m_bPeerRexmitFlag || m_iReorderTolerance == 0)
        return;
    // Works from the front and stops at the first record that revoke does not report as DELETE.
    while (!m_FreshLoss.empty() && m_FreshLoss.front().revoke(from, to) == CRcvFreshLoss::DELETE)
        m_FreshLoss.pop_front();
}

// -------------------------------------------------- timestamp-based delivery

void* CUDT::tsbpd(void* param)
{
    // Runs until m_bClosing is set. The receive lock is held throughout except inside the
    // condition waits, so whoever signals under that lock finds the thread either waiting or about
    // to test the state again.
    CUDT* self = static_cast<CUDT*>(param);
    CGuard::enterCS(self->m_RecvLock);
    self->m_bTsbPdAckWakeup = true;
    while (!self->m_bClosing)
    {
        uint64_t tsbpdtime = 0;
        int32_t current_pkt_seq = 0;
        bool rxready = false;
        // Waiting for a packet past the acknowledged position: the ACK that
        // covers it must still wake the thread, else acknowledged data
        // would wait for that packet's delivery time.
        bool beyondAck = false;

        CGuard::enterCS(self->m_AckLock);
        self->m_pRcvBuffer->updRcvAvgDataSize(CTimer::getTime());
        if (self->m_bTLPktDrop)
        {
            int32_t skiptoseqno = -1;
            bool passack = true;
            // Yields the delivery time and sequence of the first packet, whether it lies past the
            // acknowledged position, and the sequence to skip to if packets before it are missing,
            // with -1 for no skip.
            rxready = self->m_pRcvBuffer->getRcvFirstMsg(tsbpdtime, passack, skiptoseqno, current_pkt_seq);
            const int seqlen = skiptoseqno == -1 ? 0 : CSeqArith::offset(self->m_iRcvLastSkipAck, skiptoseqno);
            if (rxready && seqlen > 0)
            {
                // The missing packets are taken off the loss records first, so that they are not
                // asked for any more. With the position at 200 and a skip to 205, these are 200 to
                // 204.
                self->unlose(self->m_iRcvLastSkipAck, CSeqArith::dec(skiptoseqno));
                const int skipped = self->m_pRcvBuffer->skipData(seqlen);
                const uint64_t bytes = uint64_t(skipped) * uint64_t(self->m_pRcvBuffer->getRcvAvgPayloadSize());
                self->m_stats.rcvDrop += skipped;
                self->m_stats.rcvDropTotal += skipped;
                self->m_stats.rcvBytesDrop += bytes;
                self->m_stats.rcvBytesDropTotal += bytes;
                // Moves by what the buffer really skipped, so that the position and the buffer's
                // start stay together. processData measures its offsets from here.
                self->m_iRcvLastSkipAck = CSeqArith::add(self->m_iRcvLastSkipAck, skipped);
                const int64_t delay = tsbpdtime ? (int64_t(tsbpdtime) - int64_t(CTimer::getTime())) / 1000 : 0;
                LOGC(dlog.Debug, log << "RCV-DROPPED packet delay=" << delay << "ms");
                // The packet behind the gap has not been acknowledged yet, so nothing is handed
                // out. With the time at 0 the thread sleeps until the next signal, such as that of
                // an ACK.
                rxready = false;
                tsbpdtime = 0;
            }
            else if (rxready && passack)
            {
                rxready = false;
                tsbpdtime = 0;
            }
            beyondAck = !rxready && passack;
        }
        else
            rxready = self->m_pRcvBuffer->isRcvDataReady(tsbpdtime, current_pkt_seq);
        CGuard::leaveCS(self->m_AckLock);

        if (rxready)
        {
            // The receive lock is held here: the readers' lock.
            if (self->m_bSynRecving)
                pthread_cond_signal(&self->m_RecvDataCond);
            updateEvents(self->m_SocketID, self->m_sPollID, SRT_EPOLL_IN, true);
            CTimer::triggerEvent();
            // Once the readers are told, the thread sleeps without a time limit. A reader signals
            // it after taking data, and it then looks for the next packet.
            tsbpdtime = 0;
        }

        if (tsbpdtime != 0)
        {
            self->m_bTsbPdAckWakeup = beyondAck;
            const uint64_t t = CTimer::getTime();
            // A time that has passed in the meantime is not waited for; the loop goes round and
            // finds the packet due.
            if (tsbpdtime > t)
                CTimer::condTimedWaitUS(self->m_RcvTsbPdCond, self->m_RecvLock, tsbpdtime - t);
        }
        else
        {
            self->m_bTsbPdAckWakeup = true;
            // The flag is tested once more with the lock held, so a close signalled before this
            // point is not slept through.
            if (!self->m_bClosing)
                pthread_cond_wait(&self->m_RcvTsbPdCond, &self->m_RecvLock);
        }
    }
    CGuard::leaveCS(self->m_RecvLock);
    return nullptr;
}

// ---------------------------------------------------------------- closing

void CUDT::close()
{
    // A second call, or one on a socket that was not opened, does nothing.
    if (!m_bOpened)
        return;
    m_bClosing = true;

    // Lingering waits for the send buffer to drain, which only a running
    // send worker does; with sending dormant the data can never leave.
    const bool sending = m_pSndQueue && m_pSndQueue->workerStarted();
    if (m_Linger.l_onoff != 0 && sending && !m_bBroken && m_bConnected)
    {
        const uint64_t entertime = CTimer::getTime();
        while (m_pSndBuffer && m_pSndBuffer->getCurrBufSize() > 0)
        {
            if (CTimer::getTime() - entertime > uint64_t(m_Linger.l_linger) * 1000000u ||
                (m_ullLingerExpiration > 0 && m_ullLingerExpiration >= entertime))
                break;
            // A non-blocking socket does not wait here. The end of the linger time is noted and
            // the call returns with the socket still open, so a later call has to finish the
            // closing.
            if (!m_bSynSending)
            {
                if (m_ullLingerExpiration == 0)
                    m_ullLingerExpiration = entertime + uint64_t(m_Linger.l_linger) * 1000000u;
                return;
            }
            if (m_bBroken || !m_bConnected)
                break;
            usleep(1000);
        }
    }

    // Taken off the send list before the teardown, so that no further turn is scheduled for a
    // socket being closed.
    if (m_bConnected && m_pSndQueue && m_pSndQueue->sndUList())
        m_pSndQueue->sndUList()->remove(this);

    {
        // The error event, then the epoll ids stop watching it; the
        // watcher set is read and changed under the epoll's own lock.
        CUDTRegistry* r = registry();
        if (r)
        {
            CEPoll& ep = r->epoll();
            ep.update_events(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
            // The loop works on a copy of the ids, so taking this socket out of each epoll cannot
            // disturb the walk.
            const std::set<int> eids = ep.watchers(m_sPollID);
            for (int eid : eids)
                ep.remove_usock(eid, m_SocketID);
            ep.clearWatchers(m_sPollID);
        }
    }

    CGuard cg(m_ConnectionLock);
    // Comes before the send and receive locks are taken below: calls blocked in a wait have to be
    // woken and leave first.
    releaseSynch();
    // A socket that listens or is still connecting is known to the receive queue, which must drop
    // it before the object goes away.
    if (m_bListening)
    {
        m_bListening = false;
        if (m_pRcvQueue)
            m_pRcvQueue->removeListener(this);
    }
    else if (m_bConnecting)
    {
        if (m_pRcvQueue)
            m_pRcvQueue->removeConnector(m_SocketID);
    }

    if (m_bConnected)
    {
        // Skipped if a shutdown was already received or sent; both cases set the flag.
        if (!m_bShutdown)
            sendCtrl(UMSG_SHUTDOWN);
        if (m_pCryptoControl)
            m_pCryptoControl->close();
        if (m_pCache && m_bHavePeerAddr)
        {
            // The measured RTT and bandwidth are stored under the peer's address, so they outlive
            // this connection.
            CInfoBlock ib;
            ib.m_iIPversion = m_iIPversion;
            sockaddr_in6 peer = peerAddrCopy();
            CInfoBlock::convert(reinterpret_cast<const sockaddr*>(&peer), m_iIPversion, ib.m_piIP);
            ib.m_iRTT = m_iRTT;
            ib.m_iBandwidth = m_iBandwidth;
            m_pCache->update(&ib);
        }
        m_bConnected = false;
    }

    {
        // releaseSynch joined the delivery thread; make sure of it.
        CGuard sg(m_RcvTsbPdStartupLock);
        if (m_bTsbPdThreadStarted)
        {
            pthread_join(m_RcvTsbPdThread, nullptr);
            m_bTsbPdThreadStarted = false;
        }
    }

    // Taken in the lock order of the file header. With the three held no sending or reading call
    // is under way and processData is not decrypting, so the crypto control can be deleted.
    CGuard sendguard(m_SendLock);
    CGuard recvguard(m_RecvLock);
    CGuard ackguard(m_AckLock);
    delete m_pCryptoControl;
    m_pCryptoControl = nullptr;
    m_lSrtVersion = uint32_t(srt_version_number);
    m_lPeerSrtVersion = 0;
    m_lMinimumPeerSrtVersion = 0x010000;
    m_ullRcvPeerStartTime = 0;
    m_AckTimingMap.clear();
    m_bOpened = false;
}

void CUDT::addEPoll(int eid)
{
    CUDTRegistry* r = registry();
    if (!r)
        return;
    // The watcher is added before the current state is looked at, so that a change in between
    // reaches it as well.
    r->epoll().addWatcher(m_sPollID, eid);
    if (!m_bConnected || m_bBroken || m_bClosing)
        return;
    CGuard rg(m_RecvLock);
    // Data that was ready before this epoll joined raises no new event, so the present state is
    // reported by hand. The set of one id keeps the other watchers out of it.
    if (m_pRcvBuffer && rcvReady())
    {
        std::set<int> one{eid};
        r->epoll().update_events(m_SocketID, one, SRT_EPOLL_IN, true);
    }
    if (m_pSndBuffer && m_pSndBuffer->getCurrBufSize() < m_iSndBufSize)
    {
        std::set<int> one{eid};
        r->epoll().update_events(m_SocketID, one, SRT_EPOLL_OUT, true);
    }
}

void CUDT::removeEPoll(int eid)
{
    CUDTRegistry* r = registry();
    if (!r)
        return;
    std::set<int> one{eid};
    // Pending events are cleared before the watcher is removed, so none stays behind in an epoll
    // that no longer follows this socket.
    r->epoll().update_events(m_SocketID, one, SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR, false);
    r->epoll().removeWatcher(m_sPollID, eid);
}

// -------------------------------------------------------- receiving calls

// Receive-buffer access of the readers: the ACK lock inside the receive
// lock (the worker places data under the ACK lock alone).
bool CUDT::rcvReady()
{
    CGuard ag(m_AckLock);
    return m_pRcvBuffer->isRcvDataReady();
}

int CUDT::rcvRead(char* buf, int len, SRT_MsgCtrl_* ctrl, bool stream)
{
    // The stream form reads bytes without regard to message limits. The message form also fills
    // ctrl if the caller passed one.
    CGuard ag(m_AckLock);
    if (stream)
        return m_pRcvBuffer->readBuffer(buf, len);
    return ctrl ? m_pRcvBuffer->readMsg(buf, len, *ctrl) : m_pRcvBuffer->readMsg(buf, len);
}

void CUDT::afterRead(bool signalTsbPd)
{
    // Caller holds the receive lock.
    if (signalTsbPd && m_bTsbPd)
        pthread_cond_signal(&m_RcvTsbPdCond);
    // The IN event is lowered once nothing is left to read. The ACK lock is taken inside rcvReady,
    // so the caller may hold the receive lock but not the ACK lock.
    if (!rcvReady())
        updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_IN, false);
}

// The common front of recv, recvmsg and recvmsg2.
int CUDT::receiveCall(char* buf, int len, SRT_MsgCtrl_& ctrl, const char* api)
{
    if (!m_bConnected || !m_Smoother.get())
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (len <= 0)
    {
        LOGC(dlog.Error, log << "Length of '" << len << "' supplied to " << api << ".");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    // The mode of the socket decides: whole messages, or a plain run of bytes, where ctrl is not
    // filled.
    if (m_bMessageAPI)
        return receiveMessage(buf, len, ctrl);
    return receiveBuffer(buf, len);
}

int CUDT::recv(char* buf, int len)
{
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    return receiveCall(buf, len, ctrl, "srt_recv");
}

int CUDT::recvmsg(char* buf, int len, uint64_t& srctime)
{
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    const int r = receiveCall(buf, len, ctrl, "srt_recvmsg");
    srctime = ctrl.srctime;
    return r;
}

int CUDT::recvmsg2(char* buf, int len, SRT_MsgCtrl_& ctrl)
{
    return receiveCall(buf, len, ctrl, "srt_recvmsg");
}

int CUDT::receiveMessage(char* buf, int len, SRT_MsgCtrl_& ctrl)
{
    SmootherBase* cc = m_Smoother.get();
    if (!cc || !cc->checkTransArgs(SmootherBase::STA_MESSAGE, SmootherBase::STAD_RECV, buf, size_t(len), -1, false))
        throw CUDTException(MJ_NOTSUP, MN_INVALMSGAPI, 0);

    CGuard rg(m_RecvLock);
    // On a broken connection a message that is ready is still handed out; the error comes only
    // when none is left.
    if (m_bBroken || m_bClosing)
    {
        const int res = rcvRead(buf, len, nullptr);
        ctrl.srctime = 0;
        afterRead(true);
        if (res == 0)
        {
            if (!m_bMessageAPI && m_bShutdown)
                return 0;
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        }
        return res;
    }

    if (!m_bSynRecving)
    {
        const int res = rcvRead(buf, len, &ctrl);
        if (res == 0)
        {
            afterRead(true);
            throw CUDTException(MJ_AGAIN, MN_RDAVAIL, 0);
        }
        afterRead(true);
        return res;
    }

    // With no time limit set the wait is cut into slices of 1000 ms and starts again after each. A
    // limit of 250 ms makes one slice of 250000 us.
    const uint64_t slice_us = uint64_t(m_iRcvTimeOut < 0 ? 1000 : m_iRcvTimeOut) * 1000u;
    for (;;)
    {
        bool timeout = false;
        if (!(m_bBroken || !m_bConnected || m_bClosing || rcvReady()))
        {
            if (m_bTsbPd)
                pthread_cond_signal(&m_RcvTsbPdCond);
            // The receive lock is released while waiting.
            const uint64_t deadline = CTimer::getTime() + slice_us;
            // The state is tested after each wakeup, because a condition wait may end without
            // cause or another reader may have taken the message.
            while (!m_bBroken && m_bConnected && !m_bClosing && !rcvReady())
            {
                const uint64_t t = CTimer::getTime();
                if (t >= deadline)
                {
                    // Only a limit set by the caller counts as a timeout. An ended slice without
                    // one goes through the outer loop again.
                    timeout = m_iRcvTimeOut >= 0;
                    break;
                }
                CTimer::condTimedWaitUS(m_RecvDataCond, m_RecvLock, deadline - t);
            }
        }
        // Read before the state is judged, so a message that came just before the break is not
        // lost.
        const int res = rcvRead(buf, len, &ctrl);
        if (m_bBroken || m_bClosing)
        {
            if (res > 0)
                return res;
            if (!m_bMessageAPI && m_bShutdown)
                return 0;
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        }
        if (!m_bConnected)
            throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
        if (res > 0 || timeout)
        {
            afterRead(true);
            if (res > 0 || m_iRcvTimeOut < 0)
                return res;
            throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
        }
    }
}

int CUDT::receiveBuffer(char* buf, int len)
{
    SmootherBase* cc = m_Smoother.get();
    if (!cc || !cc->checkTransArgs(SmootherBase::STA_BUFFER, SmootherBase::STAD_RECV, buf, size_t(len), -1, false))
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);

    CGuard rg(m_RecvLock);
    // Bytes still in the buffer are delivered first even after a break. Once it is empty, a proper
    // shutdown by the peer reads as 0, the end of the stream, and any other break is an error.
    if ((m_bBroken || m_bClosing) && !rcvReady())
    {
        if (m_bShutdown)
            return 0;
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    }
    if (!rcvReady())
    {
        if (!m_bSynRecving)
            throw CUDTException(MJ_AGAIN, MN_RDAVAIL, 0);
        const uint64_t slice_us = uint64_t(m_iRcvTimeOut < 0 ? 1000 : m_iRcvTimeOut) * 1000u;
        const uint64_t deadline = CTimer::getTime() + slice_us;
        while (m_bConnected && !m_bBroken && !m_bClosing && !rcvReady())
        {
            const uint64_t t = CTimer::getTime();
            if (t >= deadline)
            {
                if (m_iRcvTimeOut >= 0)
                    break;
                // With no time limit the deadline serves for the first slice only; after it each
                // round waits a full slice and tests the state again.
                CTimer::condTimedWaitUS(m_RecvDataCond, m_RecvLock, slice_us);
                continue;
            }
            CTimer::condTimedWaitUS(m_RecvDataCond, m_RecvLock, deadline - t);
        }
    }
    if (!m_bConnected)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    // Tested again after the wait, which may have ended through a break and not through data.
    if ((m_bBroken || m_bClosing) && !rcvReady())
    {
        if (m_bShutdown)
            return 0;
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    }
    const int res = rcvRead(buf, len, nullptr, true);
    afterRead(true);
    if (res <= 0 && m_iRcvTimeOut >= 0)
        throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
    return res;
}

// ---------------------------------------------------------- sending calls

int CUDT::sendmsg(const char* data, int len, int ttl, bool inorder, uint64_t srctime)
{
    // Packs the separate arguments into a control block; the checks and the sending are in
    // sendmsg2.
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    ctrl.msgttl = ttl;
    ctrl.inorder = inorder;
    ctrl.srctime = srctime;
    return sendmsg2(data, len, ctrl);
}

int CUDT::sendmsg2(const char* data, int len, SRT_MsgCtrl_& ctrl)
{
    if (m_bBroken || m_bClosing)
    {
        LOGC(dlog.Error, log << "srt_log  CUDT::sendmsg2. connection has broken  1.  m_bBroken=" << m_bBroken
                             << ", m_bClosing=" << m_bClosing);
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    }
    SmootherBase* cc = m_Smoother.get();
    if (!m_bConnected || !cc)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (len <= 0)
    {
        LOGC(dlog.Error, log << "INVALID: Data size for sending declared with length: " << len);
        return 0;
    }
    if (!cc->checkTransArgs(m_bMessageAPI ? SmootherBase::STA_MESSAGE : SmootherBase::STA_BUFFER,
                            SmootherBase::STAD_SEND, data, size_t(len), ctrl.msgttl, ctrl.inorder != 0))
        throw CUDTException(MJ_NOTSUP, m_bMessageAPI ? MN_INVALMSGAPI : MN_INVALBUFFERAPI, 0);
    // A message goes in whole or not at all, so one larger than the entire buffer could wait for
    // ever. With 8192 blocks of 1456 bytes the limit is 11927552 bytes.
    if (m_bMessageAPI && int64_t(len) > int64_t(m_iSndBufSize) * m_iMaxSRTPayloadSize)
    {
        LOGC(dlog.Error, log << "Message length (" << len << ") exceeds the size of sending buffer: "
                             << int64_t(m_iSndBufSize) * m_iMaxSRTPayloadSize << ". Use SRTO_SNDBUF if needed.");
        throw CUDTException(MJ_NOTSUP, MN_XSIZE, 0);
    }

    CGuard sendguard(m_SendLock);
    // With nothing in the buffer no ACK was due, so the time since the last one says nothing about
    // the peer. The clock starts with this data.
    if (m_pSndBuffer->getCurrBufSize() == 0)
    {
        CTimer::rdtsc(m_ullLastRspAckTime_tk);
        m_iReXmitCount = 1;
    }
    bool congestion = false;
    checkNeedDrop(congestion);

    // Rounded up to whole blocks: 3000 bytes at 1456 per block need (3000 + 1455) / 1456 = 3.
    // Stream data is content with one free block, since it may be taken in part.
    const int needed = m_bMessageAPI ? (len + m_iMaxSRTPayloadSize - 1) / m_iMaxSRTPayloadSize : 1;
    auto freeBlocks = [this]() { return m_iSndBufSize - m_pSndBuffer->getCurrBufSize(); };
    if (freeBlocks() < needed)
    {
        if (!m_bSynSending)
            throw CUDTException(MJ_AGAIN, MN_WRAVAIL, 0);
        {
            CGuard bg(m_SendBlockLock);
            // The 0 for an unlimited wait is not used as a time; the loop below takes the branch
            // without a deadline.
            const uint64_t deadline =
                m_iSndTimeOut < 0 ? 0 : CTimer::getTime() + uint64_t(m_iSndTimeOut) * 1000u;
            // Waits under the lock with which processAck signals freed space. The other conditions
            // end the wait when there is no longer a point in it, and the tests after it find out
            // which one did.
            while (!m_bBroken && m_bConnected && !m_bClosing && m_bPeerHealth && freeBlocks() < needed)
            {
                if (m_iSndTimeOut < 0)
                    pthread_cond_wait(&m_SendBlockCond, &m_SendBlockLock);
                else
                {
                    const uint64_t t = CTimer::getTime();
                    if (t >= deadline)
                        break;
                    CTimer::condTimedWaitUS(m_SendBlockCond, m_SendBlockLock, deadline - t);
                }
            }
        }
        if (m_bBroken || m_bClosing)
        {
            LOGC(dlog.Error, log << "srt_log  CUDT::sendmsg2. connection has broken  2.  m_bBroken=" << m_bBroken
                                 << ", m_bClosing=" << m_bClosing);
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        }
        if (!m_bConnected)
            throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
        if (!m_bPeerHealth)
        {
            // The flag is set back so that one error message of the peer fails one call and the
            // next may try again.
            m_bPeerHealth = true;
            throw CUDTException(MJ_PEERERROR, MN_NONE, 0);
        }
        if (freeBlocks() < needed)
        {
            if (m_iSndTimeOut >= 0)
                throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
            LOGC(dlog.Fatal, log << "IPE: sendmsg: the loop exited, while not enough size, still connected, peer "
                                    "healthy. Impossible.");
            return 0;
        }
    }

    // The busy time of sending is counted from here when the buffer was empty; processAck adds it
    // up with each newly acknowledged step.
    if (m_pSndBuffer->getCurrBufSize() == 0)
        m_ullSndDurationClock = CTimer::getTime();
    if (!m_bMessageAPI)
        len = std::min(len, freeBlocks() * m_iMaxSRTPayloadSize);

    m_pSndBuffer->addBuffer(data, len, ctrl.msgttl, ctrl.inorder != 0, ctrl.srctime, ctrl.msgno);
    if (m_pSndQueue && m_pSndQueue->sndUList())
        m_pSndQueue->sndUList()->update(this, congestion ? CSndUList::DONT_RESCHEDULE : CSndUList::DO_RESCHEDULE);
    // The OUT event is lowered when the buffer is full and raised again by processAck.
    if (freeBlocks() <= 0)
        updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_OUT, false);
    return len;
}

// Drops data that would reach the peer too late to be played. It must be called with the send lock
// held, as it takes the ACK lock inside it and changes the send buffer.
void CUDT::checkNeedDrop(bool& congestion)
{
    if (!m_bPeerTLPktDrop)
        return;
    if (!m_bMessageAPI)
    {
        LOGC(dlog.Error, log << "The SRTO_TLPKTDROP flag can only be used with message API.");
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    }
    int bytes, timespan_ms;
    m_pSndBuffer->getCurrBufSize(bytes, timespan_ms);
    // The limit is the peer's delay plus the extra delay, at least 1000 ms, and 20 more: 120 and 0
    // give 1020, 2000 and 0 give 2020. A negative option gives 0, which turns dropping off.
    const int threshold_ms =
        m_iOPT_SndDropDelay >= 0 ? std::max(m_iPeerTsbPdDelay_ms + m_iOPT_SndDropDelay, 1000) + 20 : 0;
    if (threshold_ms && timespan_ms > threshold_ms)
    {
        CGuard ag(m_AckLock);
        int dbytes = 0;
        const int dpkts = m_pSndBuffer->dropLateData(dbytes, CTimer::getTime() - uint64_t(threshold_ms) * 1000u);
        if (dpkts > 0)
        {
            m_stats.sndDrop += dpkts;
            m_stats.sndDropTotal += dpkts;
            m_stats.sndBytesDrop += uint64_t(dbytes);
            m_stats.sndBytesDropTotal += uint64_t(dbytes);
            // Dropped packets count as acknowledged: at position 100 a drop of 5 moves it to 105.
            // A later real ACK then does not release them again, and their losses are forgotten.
            const int32_t fakeack = CSeqArith::add(m_iSndLastDataAck, dpkts);
            m_iSndLastAck = fakeack;
            m_iSndLastDataAck = fakeack;
            if (m_pSndLossList)
                m_pSndLossList->remove(CSeqArith::dec(fakeack));
            // The drop may reach packets that were not sent yet. The last sent sequence then moves
            // to 104 in that example, so that processAck does not take an ACK of 105 for one
            // beyond the sent data.
            if (CSeqArith::cmp(m_iSndCurrSeqNo, CSeqArith::dec(fakeack)) < 0)
                m_iSndCurrSeqNo = CSeqArith::dec(fakeack);
            LOGC(dlog.Error, log << "SND-DROPPED " << dpkts << " packets - lost delaying for " << timespan_ms << "ms");
        }
        congestion = true;
    }
    else if (timespan_ms > m_iPeerTsbPdDelay_ms / 2)
        congestion = true;
}

int64_t CUDT::sendfile(std::fstream& in, int64_t& offset, int64_t size, int block)
{
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    SmootherBase* cc = m_Smoother.get();
    if (!m_bConnected || !cc)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    // A size of -1 stands for the rest of the file; 0 and other negative sizes send nothing.
    if (size < 1 && size != -1)
        return 0;
    if (!cc->checkTransArgs(SmootherBase::STA_FILE, SmootherBase::STAD_SEND, nullptr, size_t(size), -1, false))
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    if (!m_pCryptoControl)
    {
        LOGC(dlog.Error, log << "Encryption is required, but the peer did not supply correct credentials. Sending rejected.");
        throw CUDTException(MJ_SETUP, MN_SECURITY, 0);
    }

    CGuard sendguard(m_SendLock);
    if (m_pSndBuffer->getCurrBufSize() == 0)
    {
        CTimer::rdtsc(m_ullLastRspAckTime_tk);
        m_iReXmitCount = 1;
    }
    // The size is taken from the end of the file: 10000 bytes with an offset of 4000 leave 6000.
    // The seek back to the offset below undoes the move to the end.
    if (size == -1)
    {
        in.seekg(0, std::ios::end);
        size = int64_t(in.tellg());
        if (offset > size)
            throw CUDTException(MJ_FILESYSTEM, MN_SEEKGFAIL, errno);
        size -= offset;
    }
    in.seekg(std::streamoff(offset));
    if (!in.good())
        throw CUDTException(MJ_FILESYSTEM, MN_SEEKGFAIL, errno);

    int64_t tosend = size;
    while (tosend > 0)
    {
        {
            // Waits without a time limit for at least one free block. The lock is released after
            // each wait, and the connection is judged again before reading on.
            CGuard bg(m_SendBlockLock);
            while (!m_bBroken && m_bConnected && !m_bClosing && m_bPeerHealth &&
                   m_iSndBufSize <= m_pSndBuffer->getCurrBufSize())
                pthread_cond_wait(&m_SendBlockCond, &m_SendBlockLock);
        }
        if (m_bBroken || m_bClosing)
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        if (!m_bConnected)
            throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
        if (!m_bPeerHealth)
        {
            m_bPeerHealth = true;
            throw CUDTException(MJ_PEERERROR, MN_NONE, 0);
        }
        if (m_pSndBuffer->getCurrBufSize() == 0)
            m_ullSndDurationClock = CTimer::getTime();
        const int n = m_pSndBuffer->addBufferFromFile(in, int(std::min<int64_t>(block, tosend)));
        if (n > 0)
        {
            // The caller's offset moves with each chunk, so after an exception it shows how far
            // the file was queued.
            offset += n;
            tosend -= n;
        }
        if (m_pSndQueue && m_pSndQueue->sndUList())
            m_pSndQueue->sndUList()->update(this, CSndUList::DO_RESCHEDULE);
        if (tosend <= 0)
            break;
        if (in.bad() || in.fail())
            throw CUDTException(MJ_FILESYSTEM, MN_READFAIL, errno);
        if (in.eof())
            break;
    }
    if (m_iSndBufSize <= m_pSndBuffer->getCurrBufSize())
        updateEvents(m_SocketID, m_sPollID, SRT_EPOLL_OUT, false);
    // Counts the bytes placed in the send buffer, which is not yet a sign that the peer has them.
    return size - tosend;
}

// Packing for a send worker; no thread of this stack runs one, so no data
// packet leaves through these.
int CUDT::packLostData(CPacket&, uint64_t& origintime)
{
    origintime = 0;
    return 0;
}

int CUDT::packData(CPacket& packet, uint64_t& nextSendTime)
{
    nextSendTime = 0;
    uint64_t origin = 0;
    return packLostData(packet, origin);
}

// ------------------------------------------------------------- file calls

int64_t CUDT::recvfile(std::fstream& out, int64_t& offset, int64_t size, void (*progress)(int), int block)
{
    // Both file calls share receiveFile; the stream form passes a one-argument progress call and
    // leaves the output function null.
    return receiveFile(&out, offset, size, progress, nullptr, nullptr, block);
}

int64_t CUDT::recvfileout(int64_t& offset, int64_t size, void (*progress)(int, int), int (*out)(char*, int, long),
                          int block)
{
    // The form without a stream: data goes to the output function, and the progress call also gets
    // the socket id.
    return receiveFile(nullptr, offset, size, nullptr, progress, out, block);
}

int64_t CUDT::receiveFile(std::fstream* ofs, int64_t& offset, int64_t size, void (*progress)(int),
                          void (*progress2)(int, int), int (*out)(char*, int, long), int block)
{
    LOGC(dlog.Error, log << "CUDT::recvfile  start. ");
    SmootherBase* cc = m_Smoother.get();
    if (!m_bConnected || !cc)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if ((m_bBroken || m_bClosing) && !rcvReady())
    {
        if (!m_bMessageAPI && m_bShutdown)
            return 0;
        LOGC(dlog.Error, log << "srt_log  CUDT::recvfile. connection has broken 1.  m_bBroken=" << m_bBroken
                             << ", m_bClosing=" << m_bClosing);
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    }
    // Unlike in sendfile, -1 has no special meaning here, since the length of incoming data is not
    // known.
    if (size < 1)
        return 0;
    if (!cc->checkTransArgs(SmootherBase::STA_FILE, SmootherBase::STAD_RECV, nullptr, size_t(size), -1, false))
    {
        LOGC(dlog.Error, log << "srt_log  CUDT::recvfile  MN_INVALBUFFERAPI_log  1");
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    }
    if (m_bTsbPd)
    {
        LOGC(dlog.Error, log << "Reading from file is incompatible with TSBPD mode and would cause a deadlock\n");
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    }

    CGuard rg(m_RecvLock);
    // With an offset of 0 the stream is not moved, so writing goes on wherever the caller left it.
    if (ofs && offset > 0)
    {
        ofs->seekp(std::streamoff(offset));
        if (!ofs->good())
            throw std::runtime_error("recvfile: cannot seek the output");
    }
    int64_t torecv = size;
    while (torecv > 0)
    {
        // Finds a write that failed in the round before. The peer is told first, so that its
        // sending call fails too and does not go on sending a file that nobody stores.
        if (ofs && (ofs->fail() || ofs->bad()))
        {
            int32_t err_code = 4000;
            sendCtrl(UMSG_PEERERROR, &err_code);
            throw CUDTException(MJ_FILESYSTEM, MN_WRITEFAIL, errno);
        }
        // Waits with the receive lock, the readers' lock (see receiveMessage).
        while (!m_bBroken && m_bConnected && !m_bClosing && !rcvReady())
            CTimer::condTimedWaitUS(m_RecvDataCond, m_RecvLock, 1000000);
        if (!m_bConnected)
            throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
        // Data still in the buffer is written out even after a break; the loop ends here only when
        // none is left.
        if ((m_bBroken || m_bClosing) && !rcvReady())
        {
            LOGC(dlog.Error, log << "srt_log  CUDT::recvfile. connection has broken  2.  m_bBroken=" << m_bBroken
                                 << ", m_bClosing=" << m_bClosing);
            if (!m_bMessageAPI && m_bShutdown)
                return 0;
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        }
        // The last chunk is cut to the bytes still wanted, so data after the file stays in the
        // buffer for the next call.
        const int unitsize = int(std::min<int64_t>(torecv, block));
        int n;
        {
            CGuard ag(m_AckLock);
            n = ofs ? m_pRcvBuffer->readBufferToFile(*ofs, unitsize) : m_pRcvBuffer->readBufferOut(out, unitsize, m_iISN);
        }
        if (n > 0)
        {
            offset += n;
            torecv -= n;
        }
        // The share of the requested size received so far: 3000 of 4000 bytes give 75. The size is
        // at least 1 here, so the division is defined.
        const int percent = int((size - torecv) * 100 / size);
        if (progress)
            progress(percent);
        if (progress2)
            progress2(m_SocketID, percent);
    }
    // No signal for the delivery thread is needed, because timed delivery was refused above; the
    // call just lowers the IN event if nothing is left.
    afterRead(false);
    return size - torecv;
}
