// The connection object: construction, locks, the option table, the
// statistics record and the congestion-control host.
#include "srtcore/core.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <sstream>

#include "srtcore/epoll.h"
#include "srtcore/logging.h"
#include "srtcore/rcvbuffer.h"
#include "srtcore/sndbuffer.h"
#include "srtcore/sndqueue.h"

// Starts as null, which is why the static stream-id calls and SRTO_SOCKSTATE test the pointer they
// get from registry() before they look a socket up. It is atomic because connections on different
// threads may read it.
std::atomic<CUDTRegistry*> CUDT::s_pRegistry{nullptr};

// The asserts pin the byte layout of the statistics record, so a reader that relies on fixed
// offsets keeps working. A field that is inserted, removed or changed in size moves a checked
// offset, or the total of 456, and stops the build. The last checked field starts at 448 and ends
// the record 8 bytes later.
static_assert(sizeof(CBytePerfMon) == 456, "statistics record size");
static_assert(offsetof(CBytePerfMon, msConnSetupTime) == 8, "offset 8");
static_assert(offsetof(CBytePerfMon, usSndDurationTotal) == 72, "offset 72");
static_assert(offsetof(CBytePerfMon, byteSentTotal) == 96, "offset 96");
static_assert(offsetof(CBytePerfMon, pktSent) == 152, "offset 152");
static_assert(offsetof(CBytePerfMon, pktSndFilterExtra) == 200, "offset 200");
static_assert(offsetof(CBytePerfMon, mbpsSendRate) == 216, "offset 216");
static_assert(offsetof(CBytePerfMon, pktReorderDistance) == 240, "offset 240");
static_assert(offsetof(CBytePerfMon, pktRcvAvgBelatedTime) == 248, "offset 248");
static_assert(offsetof(CBytePerfMon, pktSndDrop) == 264, "offset 264");
static_assert(offsetof(CBytePerfMon, pktRcvFilterLossTotal) == 288, "offset 288");
static_assert(offsetof(CBytePerfMon, byteSent) == 296, "offset 296");
static_assert(offsetof(CBytePerfMon, usPktSndPeriod) == 352, "offset 352");
static_assert(offsetof(CBytePerfMon, pktFlightSize) == 368, "offset 368");
static_assert(offsetof(CBytePerfMon, msRTT) == 376, "offset 376");
static_assert(offsetof(CBytePerfMon, byteAvailSndBuf) == 392, "offset 392");
static_assert(offsetof(CBytePerfMon, mbpsMaxBW) == 400, "offset 400");
static_assert(offsetof(CBytePerfMon, byteMSS) == 408, "offset 408");
static_assert(offsetof(CBytePerfMon, msRcvTsbPdDelay) == 440, "offset 440");
static_assert(offsetof(CBytePerfMon, pktRcvLossRatio) == 448, "offset 448");

namespace
{
const int SRT_DEF_VERSION_MIN = 0x010000;
const int DEF_MSS = 1500;
const int DEF_FLIGHT = 25600;
// Counted in packets, like the flight size above, not in bytes. At the default MSS one packet
// stands for 1500 - 28 = 1472 bytes, so 8192 packets read back through getOpt as 12058624 bytes.
const int DEF_BUFFER = 8192;
const int DEF_UDP_SND = 65536;
const int DEF_UDP_RCV = 12288000;
const int DEF_LATENCY = 120;
const size_t DEF_PAYLOAD = 1316;
const int UDP_HDR = 28;     // IP + UDP header bytes

// Ratio that is 0 where the divisor is 0.
double safeRatio(double num, double den)
{
    // The test is "greater than", so a negative or NaN divisor also yields 0 and no infinity can
    // reach the statistics record.
    return den > 0 ? num / den : 0.0;
}
}  // namespace

// Hands out one 32-bit number from a generator shared by the whole process. The static locals are
// built on the first call, and the language makes that step thread-safe; the draws themselves are
// not, hence the mutex.
uint32_t CUDT::privateRandom()
{
    static std::mutex lock;
    static std::mt19937 gen = [] {
        std::random_device rd;
        // Four words from the random device are spread over the generator's large state by
        // seed_seq, instead of seeding it from a single 32-bit value.
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937(seq);
    }();
    std::lock_guard<std::mutex> g(lock);
    return gen();
}

// ---------------------------------------------------------------- lifetime

CUDT::CUDT() : m_RcvTimeWindow()
{
    // Runs first in both constructors because it also resets fields that count as options, such as
    // m_iMaxReorderTolerance and the key refresh rates. Called later, it would wipe values that
    // were already set.
    construct();
    m_SocketID = 0;
    m_iSockType = 2;
    m_PeerID = 0;
    // Tied to the MSS: the MSS minus the per-packet header allowance. bstats adds HDR_EXTRA back
    // to get the size of a full packet.
    m_iMaxSRTPayloadSize = DEF_MSS - HDR_EXTRA;
    m_zOPT_ExpPayloadSize = DEF_PAYLOAD;
    m_iMSS = DEF_MSS;
    m_bSynSending = true;
    m_bSynRecving = true;
    m_bConnectWait = true;
    m_iFlightFlagSize = DEF_FLIGHT;
    m_iSndBufSize = DEF_BUFFER;
    m_iRcvBufSize = DEF_BUFFER;
    m_Linger.l_onoff = 1;
    m_Linger.l_linger = 180;
    m_iUDPSndBufSize = DEF_UDP_SND;
    m_iUDPRcvBufSize = DEF_UDP_RCV;
    m_iIPversion = AF_INET;
    m_bRendezvous = false;
    m_iConnTimeOut = 3000;
    m_iSndTimeOut = -1;
    m_iRcvTimeOut = -1;
    m_bReuseAddr = true;
    m_iReuseMux = 0;
    m_llMaxBW = -1;
    m_iIpTTL = -1;
    m_iIpToS = -1;
    memset(&m_CryptoSecret, 0, sizeof(m_CryptoSecret));
    m_iSndCryptoKeyLen = 0;
    m_bDataSender = false;
    m_bTwoWayData = false;
    m_bMessageAPI = true;
    m_bOPT_TsbPd = true;
    m_iOPT_TsbPdDelay = DEF_LATENCY;
    m_iOPT_PeerTsbPdDelay = 0;
    m_bOPT_TLPktDrop = true;
    m_iOPT_SndDropDelay = 0;
    m_bTLPktDrop = true;
    m_llInputBW = 0;
    m_iOverheadBW = 25;
    m_bRcvNakReport = true;
    m_pCache = nullptr;
    // The option values set in this constructor equal the SRTT_LIVE preset of setTransType, except
    // for the congestion control: a fresh socket starts with "bbr" where that preset selects
    // "live".
    m_Smoother.select("bbr");
    m_iBBRInitRate = -1;
    m_iBBRMinRate = -1;
    m_iSackFrequency = 20;
    // With the factor on the next line, this is the pair that SRTO_NACK_FQ derives from a text
    // such as "1.5": multiplier 1, variance factor 2.
    m_iNakRttMult = 1;
    m_iNakRttVarFactor = 2;
}

// Builds a socket from an existing one by taking over its options but none of its connection
// state. Ids, buffers, queues, peer data and counters start empty through construct(), so the two
// objects own nothing in common.
CUDT::CUDT(const CUDT& l) : CRcvQueueConnection(), CRcvQueueListener(), CSndListConnection(), m_RcvTimeWindow()
{
    construct();
    m_SocketID = 0;
    m_PeerID = 0;
    m_iMaxSRTPayloadSize = l.m_iMSS - HDR_EXTRA;
    copyOptionsFrom(l);
}

// Copies the option table, for use on an object that construct() has already reset. A new option
// has to be added here as well, or sockets made from a listener silently fall back to the default.
void CUDT::copyOptionsFrom(const CUDT& l)
{
    m_bSynSending = l.m_bSynSending;
    m_bSynRecving = l.m_bSynRecving;
    m_bConnectWait = l.m_bConnectWait;
    m_iFlightFlagSize = l.m_iFlightFlagSize;
    m_iSndBufSize = l.m_iSndBufSize;
    m_iRcvBufSize = l.m_iRcvBufSize;
    m_Linger = l.m_Linger;
    m_iUDPSndBufSize = l.m_iUDPSndBufSize;
    m_iUDPRcvBufSize = l.m_iUDPRcvBufSize;
    m_iSockType = l.m_iSockType;
    m_iIPversion = l.m_iIPversion;
    m_bRendezvous = l.m_bRendezvous;
    m_iConnTimeOut = l.m_iConnTimeOut;
    m_iSndTimeOut = l.m_iSndTimeOut;
    m_iRcvTimeOut = l.m_iRcvTimeOut;
    m_iMSS = l.m_iMSS;
    m_bReuseAddr = true;   // an accepted socket shares the listener's port
    m_iReuseMux = l.m_iReuseMux;
    m_llMaxBW = l.m_llMaxBW;
    m_iIpTTL = l.m_iIpTTL;
    m_iIpToS = l.m_iIpToS;
    m_llInputBW = l.m_llInputBW;
    m_iOverheadBW = l.m_iOverheadBW;
    m_bDataSender = l.m_bDataSender;
    m_bTwoWayData = l.m_bTwoWayData;
    m_bOPT_TsbPd = l.m_bOPT_TsbPd;
    m_iOPT_TsbPdDelay = l.m_iOPT_TsbPdDelay;
    m_iOPT_PeerTsbPdDelay = l.m_iOPT_PeerTsbPdDelay;
    m_bOPT_TLPktDrop = l.m_bOPT_TLPktDrop;
    m_iOPT_SndDropDelay = l.m_iOPT_SndDropDelay;
    m_zOPT_ExpPayloadSize = l.m_zOPT_ExpPayloadSize;
    m_bTLPktDrop = l.m_bTLPktDrop;
    m_bMessageAPI = l.m_bMessageAPI;
    m_bRcvNakReport = l.m_bRcvNakReport;
    m_OPT_PktFilterConfigString = l.m_OPT_PktFilterConfigString;
    m_CryptoSecret = l.m_CryptoSecret;
    m_iSndCryptoKeyLen = l.m_iSndCryptoKeyLen;
    m_uKmRefreshRatePkt = l.m_uKmRefreshRatePkt;
    m_uKmPreAnnouncePkt = l.m_uKmPreAnnouncePkt;
    // The cache pointer is shared, not owned: both sockets refer to the same cache, and the
    // destructor leaves it alone.
    m_pCache = l.m_pCache;
    // Copies which congestion control is chosen, not the running instance. The new socket gets its
    // own when setupCC configures it.
    m_Smoother.setSelector(l.m_Smoother.selector());
    m_iBBRInitRate = l.m_iBBRInitRate;
    m_iBBRMinRate = l.m_iBBRMinRate;
    m_iSackFrequency = l.m_iSackFrequency;
    m_iNakRttMult = l.m_iNakRttMult;
    m_iNakRttVarFactor = l.m_iNakRttVarFactor;
    // Construct() has set this to 0 a moment ago, so the copy depends on running after it. The
    // same holds for the two key refresh values above.
    m_iMaxReorderTolerance = l.m_iMaxReorderTolerance;
}

// Puts the per-connection state into its idle form for both constructors. The raw memset over
// m_stats is acceptable just because no other thread can reach the counters yet;
// clearIntervalStats, which runs later, stores through the atomics instead.
void CUDT::construct()
{
    // Before any other thread sees the connection.
    memset(static_cast<void*>(&m_stats), 0, sizeof(m_stats));
    // The value 1 doubles as "no estimate yet": bstats tests for it and then asks the receive time
    // window for a measured bandwidth.
    m_iBandwidth = 1;
    m_iDeliveryRate = 16;
    m_iByteDeliveryRate = 0;
    m_pCryptoControl = nullptr;
    m_PktFilterRexmitLevel = SRT_ARQ_ALWAYS;
    m_bPktFilterActive = false;

    m_bListening = false;
    m_bConnecting = false;
    m_bConnected = false;
    m_bClosing = false;
    m_bShutdown = false;
    m_bBroken = false;
    m_bPeerHealth = true;
    m_bOpened = false;
    m_iBrokenCounter = 0;
    m_iEXPCount = 1;
    // In microseconds, as fillSenderState divides by 1000 to report milliseconds: the first RTT is
    // 100 ms, with a variance of half that.
    m_iRTT = 100000;
    m_iRTTVar = 50000;

    m_iSndHsRetryCnt = 11;
    m_ullSndHsLastTime_us = 0;

    // Null marks a part that does not exist yet. getOpt, bstats, updateCC and the destructor rely
    // on these nulls, so a pointer added to the class needs the same treatment.
    m_pSndBuffer = nullptr;
    m_pRcvBuffer = nullptr;
    m_pSndLossList = nullptr;
    m_pRcvLossList = nullptr;
    m_pSndQueue = nullptr;
    m_pRcvQueue = nullptr;
    memset(&m_PeerAddr, 0, sizeof(m_PeerAddr));
    m_bHavePeerAddr = false;
    m_pSNode = nullptr;
    m_pRNode = nullptr;

    m_iMaxReorderTolerance = 0;
    m_ullLingerExpiration = 0;
    m_llLastReqTime = 0;
    m_SrtHsSide = HSD_DRAW;
    m_RdvState = CHandShake::RDV_INVALID;
    memset(m_piSelfIP, 0, sizeof(m_piSelfIP));

    m_lSrtVersion = uint32_t(srt_version_number);
    m_lPeerSrtVersion = 0;
    m_lMinimumPeerSrtVersion = SRT_DEF_VERSION_MIN;

    m_iTsbPdDelay_ms = 0;
    m_iPeerTsbPdDelay_ms = 0;
    m_bPeerTsbPd = false;
    m_bPeerTLPktDrop = false;
    m_bPeerNakReport = false;
    m_bPeerRexmitFlag = false;
    m_lPeerSrtFlags = 0;
    m_bTsbPd = false;
    m_bTsbPdThreadStarted = false;
    m_uKmRefreshRatePkt = 0;
    m_uKmPreAnnouncePkt = 0;

    m_ullInterval_tk = 0;
    m_iFlowWindowSize = 0;
    m_dCongestionWindow = 0;
    m_iSndLastFullAck = m_iSndLastAck = m_iSndLastDataAck = m_iSndCurrSeqNo = m_iSndLastAck2 = 0;
    m_ullSndLastAck2Time = 0;
    m_iISN = 0;
    m_iReXmitCount = 1;
    m_iRcvLastAck = m_iRcvLastSkipAck = m_iRcvLastAckAck = m_iAckSeqNo = m_iRcvCurrSeqNo = 0;
    m_ullRcvPeerStartTime = 0;
    m_StartTime = 0;
    m_llConnSetupTime = 0;
    // Clock ticks per microsecond, the factor between the fields ending in _tk and real time.
    // updateCC multiplies by it and fillSenderState divides by it, so it must be set before either
    // runs.
    m_ullCPUFrequency = CTimer::getCPUFrequency();
    m_ullNextACKTime_tk = m_ullNextNAKTime_tk = 0;
    m_ullSYNInt_tk = 10000;
    m_ullACKInt_tk = 5000;
    m_ullNAKInt_tk = 100000;
    m_ullLastRspTime_tk = m_ullLastRspAckTime_tk = 0;
    m_ullLastSndTime_tk = 0;
    // A starting value: setupCC replaces it when the chosen congestion control names a minimum NAK
    // interval other than 0.
    m_ullMinNakInt_tk = 100000;
    m_ullMinExpInt_tk = 300000;
    m_ullMaxNakInt_tk = 300000;
    m_iPktCount = 0;
    m_iLightACKCount = 1;
    m_ullLastSackTime = 0;
    m_iSackPktCount = 0;
    m_ullLastAckTime_tk = 0;
    m_ullLastWarningTime = 0;
    m_iSndLastAckAckNo = 0;
    m_iSndLargestLostSeq = 0;
    m_iLastDecSeq = 0;
    m_ullSndDurationClock = 0;
    m_iRcvCurrPhySeqNo = 0;
    m_iReorderTolerance = 0;
    m_iConsecEarlyDelivery = 0;
    m_iConsecOrderedDelivery = 0;
    m_bTsbPdAckWakeup = false;
    // Creates the locks that the other methods take. It runs once per object, since each
    // constructor calls construct() once, and the destructor undoes it with destroySynch().
    initSynch();
}

// The order of the teardown matters. The closing flag goes up first so that woken threads find a
// reason to leave, then they are woken and joined, then the send list lets go of the node, and
// only after that are the locks and buffers destroyed.
CUDT::~CUDT()
{
    // A delivery thread still running ends before the locks go.
    m_bClosing = true;
    // After this returns, the delivery thread has ended, so nothing it used can be freed under its
    // feet.
    releaseSynch();
    // Leave the send list before the node goes (the list holds it).
    if (m_pSndQueue && m_pSNode && m_pSNode->m_iHeapLoc >= 0 && m_pSndQueue->sndUList())
        m_pSndQueue->sndUList()->remove(this);
    // Comes after the join and after leaving the send list, because no thread may be waiting on a
    // mutex or condition when it is destroyed.
    destroySynch();
    // A plain memset on an object about to die may be dropped by the optimizer as a dead store;
    // the dedicated wipe is there so the passphrase does not linger in freed memory.
    srtSecureZero(&m_CryptoSecret, sizeof(m_CryptoSecret));
    // The connection owns its buffers, loss lists, list nodes and crypto control. The queues and
    // the peer cache belong elsewhere and are not deleted here. Deleting a null pointer is a
    // no-op, so a socket that was not connected passes through unchanged.
    delete m_pSndBuffer;
    delete m_pRcvBuffer;
    delete m_pSndLossList;
    delete m_pRcvLossList;
    delete m_pSNode;
    delete m_pRNode;
    for (size_t i = 0; i < TEV__SIZE; ++i)
        m_Slots[i].clear();
    delete m_pCryptoControl;
}

// Keep this list and destroySynch in step: a lock or condition created here needs its release
// there. The connection must not be visible to other threads before this has run.
void CUDT::initSynch()
{
    CGuard::createMutex(m_SendBlockLock);
    CGuard::createCond(m_SendBlockCond);
    CGuard::createMutex(m_RecvDataLock);
    CGuard::createCond(m_RecvDataCond);
    CGuard::createMutex(m_SendLock);
    CGuard::createMutex(m_RecvLock);
    CGuard::createMutex(m_RcvLossLock);
    CGuard::createMutex(m_AckLock);
    CGuard::createMutex(m_ConnectionLock);
    CGuard::createMutex(m_RcvTsbPdStartupLock);
    CGuard::createMutex(m_StreamIdLock);
    CGuard::createMutex(m_PeerAddrLock);
    m_bTsbPdThreadStarted = false;
    CGuard::createCond(m_RcvTsbPdCond);
}

// Counterpart of initSynch, release for release. It expects that releaseSynch has run and that no
// thread still holds or waits on any of these.
void CUDT::destroySynch()
{
    CGuard::releaseMutex(m_SendBlockLock);
    CGuard::releaseCond(m_SendBlockCond);
    CGuard::releaseMutex(m_RecvDataLock);
    CGuard::releaseCond(m_RecvDataCond);
    CGuard::releaseMutex(m_SendLock);
    CGuard::releaseMutex(m_RecvLock);
    CGuard::releaseMutex(m_RcvLossLock);
    CGuard::releaseMutex(m_AckLock);
    CGuard::releaseMutex(m_ConnectionLock);
    CGuard::releaseMutex(m_RcvTsbPdStartupLock);
    CGuard::releaseMutex(m_StreamIdLock);
    CGuard::releaseMutex(m_PeerAddrLock);
    CGuard::releaseCond(m_RcvTsbPdCond);
}

// Wakes the threads blocked on this connection and waits until they are out. The caller sets its
// closing or broken state first, since a woken thread that sees no change would go back to
// waiting. It must hold none of the locks taken here and must not be the delivery thread, which
// cannot join itself.
void CUDT::releaseSynch()
{
    {
        CGuard g(m_SendBlockLock);
        pthread_cond_signal(&m_SendBlockCond);
    }
    {
        // Taking the lock and dropping it at once is a barrier: it returns after a send call that
        // was in progress has left. The receive lock at the end of this method serves the same
        // purpose for readers.
        CGuard g(m_SendLock);
    }
    {
        CGuard g(m_RecvDataLock);
        pthread_cond_signal(&m_RecvDataCond);
    }
    {
        // Readers wait on the receive-data condition with the receive
        // lock: woken under it, none can miss the state change.
        CGuard g(m_RecvLock);
        // The delivery thread has its own condition. It is signalled here and the lock released at
        // the end of the block, so the thread can take the lock again on its way out before it is
        // joined below.
        pthread_cond_signal(&m_RcvTsbPdCond);
        pthread_cond_broadcast(&m_RecvDataCond);
    }
    {
        CGuard g(m_RcvTsbPdStartupLock);
        // The flag makes the join happen at most once. Joining the same thread twice is undefined,
        // and the destructor may call this method after an earlier close already did.
        if (m_bTsbPdThreadStarted)
        {
            pthread_join(m_RcvTsbPdThread, nullptr);
            m_bTsbPdThreadStarted = false;
        }
    }
    {
        CGuard g(m_RecvLock);
    }
}

std::string CUDT::CONID() const
{
    // The prefix for log lines: socket 12 gives "%12:".
    return "%" + std::to_string(m_SocketID) + ":";
}

// ---------------------------------------------------------------- stream id

std::string CUDT::streamID() const
{
    // Returns a copy made under a small lock of its own, not the connection lock. That lets getOpt
    // call it while it holds the connection lock, and the text cannot change halfway through the
    // copy.
    CGuard g(m_StreamIdLock);
    return m_sStreamName;
}

void CUDT::setStreamIDText(const std::string& sid)
{
    CGuard g(m_StreamIdLock);
    m_sStreamName = sid;
}

bool CUDT::setstreamid(int32_t u, const std::string& sid)
{
    // Sets the name by socket id, without going through setOpt. It returns false, changing
    // nothing, for an unknown socket, for a name of SRT_MAX_SID bytes or more, and once the socket
    // is connected.
    CUDTRegistry* r = registry();
    CUDT* that = r ? r->lookupUDT(u) : nullptr;
    if (!that)
        return false;
    if (sid.size() >= size_t(SRT_MAX_SID))
        return false;
    if (that->m_bConnected)
        return false;
    that->setStreamIDText(sid);
    return true;
}

std::string CUDT::getstreamid(int32_t u)
{
    // An unknown socket gives the same empty text as a socket without a name, so the caller cannot
    // tell the two apart from the result.
    CUDTRegistry* r = registry();
    CUDT* that = r ? r->lookupUDT(u) : nullptr;
    if (!that)
        return "";
    return that->streamID();
}

// ---------------------------------------------------------------- options

bool CUDT::readBoolOpt(const void* optval, int optlen)
{
    // Accepts a one-byte bool or a four-byte integer, where any nonzero value counts as true.
    // Other lengths read as false without raising an error.
    if (optlen == 1)
        return *static_cast<const uint8_t*>(optval) != 0;
    if (optlen == 4)
    {
        int32_t v;
        memcpy(&v, optval, 4);
        return v != 0;
    }
    return false;
}

// Reads the first four bytes and ignores the rest of a longer buffer. It throws before it touches
// out, so call sites that pass a member directly keep the old value on failure. The memcpy allows
// a caller's buffer that is not aligned for an integer.
void CUDT::readIntOpt(const void* optval, int optlen, int& out) const
{
    if (!optval || optlen < int(sizeof(int32_t)))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    int32_t v;
    memcpy(&v, optval, sizeof v);
    out = v;
}

bool CUDT::hasUnreadData()
{
    // The worker places received data under this lock, so the size is read under it too. A
    // connection without a receive buffer counts as having nothing unread.
    CGuard g(m_AckLock);
    return m_pRcvBuffer && m_pRcvBuffer->getRcvDataSize() > 0;
}

bool CUDT::setSmootherName(const std::string& in)
{
    // "vod" is an alias and selects the "file" congestion control. The result is that of the
    // selection, and setOpt turns a false into an exception.
    const std::string name = in == "vod" ? "file" : in;
    return m_Smoother.select(name);
}

// Applies a whole preset at once and overwrites the options it lists, whatever was set before.
// Individual options that should differ from the preset have to be set after SRTO_TRANSTYPE. An
// unknown type throws with nothing changed.
void CUDT::setTransType(int tt)
{
    switch (tt)
    {
    case SRTT_LIVE:
        m_bOPT_TsbPd = true;
        m_iOPT_TsbPdDelay = DEF_LATENCY;
        m_iOPT_PeerTsbPdDelay = 0;
        m_bOPT_TLPktDrop = true;
        m_iOPT_SndDropDelay = 0;
        m_bMessageAPI = true;
        m_bRcvNakReport = true;
        m_zOPT_ExpPayloadSize = DEF_PAYLOAD;
        setSmootherName("live");
        break;
    // The opposite of live: no timed delivery, no dropping of late packets and no message
    // boundaries. The expected payload size is 0 instead of a fixed packet size.
    case SRTT_FILE:
        m_bOPT_TsbPd = false;
        m_iOPT_TsbPdDelay = 0;
        m_iOPT_PeerTsbPdDelay = 0;
        m_bOPT_TLPktDrop = false;
        m_iOPT_SndDropDelay = -1;
        m_bMessageAPI = false;
        m_bRcvNakReport = false;
        m_zOPT_ExpPayloadSize = 0;
        setSmootherName("file");
        break;
    // A mix of the other two: messages, NAK reports and the fixed payload size as in live, but
    // without timed delivery or dropping, as in file. The latency value is stored although
    // m_bOPT_TsbPd is off.
    case SRTT_BBR:
        m_bOPT_TsbPd = false;
        m_iOPT_TsbPdDelay = DEF_LATENCY;
        m_iOPT_PeerTsbPdDelay = 0;
        m_bOPT_TLPktDrop = false;
        m_iOPT_SndDropDelay = 0;
        m_bMessageAPI = true;
        m_bRcvNakReport = true;
        m_zOPT_ExpPayloadSize = DEF_PAYLOAD;
        setSmootherName("bbr");
        break;
    default:
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
}

// Sets one option under the connection, send and receive locks, so no API call holding one of them
// sees a half-changed table. Each case first checks the state in which the option may change, then
// the value. The limits interact, so the order of calls counts: MSS and flight size should come
// before the buffer sizes that are computed from them.
void CUDT::setOpt(SRT_SOCKOPT optName, const void* optval, int optlen)
{
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);

    // The lock order is connection, send, receive. getOpt follows it too when it adds the receive
    // lock, and bstats, which starts from the receive lock, avoids a deadlock by just trying the
    // connection lock.
    CGuard cg(m_ConnectionLock);
    CGuard sendguard(m_SendLock);
    CGuard recvguard(m_RecvLock);

    const CUDTException bad(MJ_NOTSUP, MN_INVAL, 0);
    // Reads the other way round from its name: it throws when the socket is already opened, and so
    // guards options that are fixed from then on.
    auto needOpened = [this] {
        if (m_bOpened)
            throw CUDTException(MJ_NOTSUP, MN_ISBOUND, 0);
    };
    auto needUnconnected = [this] {
        if (m_bConnected)
            throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    };
    // A lower bound, not an exact length: a longer buffer passes, and the case copies the bytes it
    // needs.
    auto needLen = [&](int n) {
        if (!optval || optlen < n)
            throw bad;
    };
    int iv = 0;

    switch (optName)
    {
    case SRTO_MMS:
        needOpened();
        readIntOpt(optval, optlen, iv);
        if (iv < SRT_MIN_MSS)
            throw bad;
        m_iMSS = iv;
        // A packet must fit into both UDP buffers, so the MSS is cut down rather than refused:
        // with the default 65536-byte send buffer, a request for 100000 ends up as 65536. The two
        // UDP buffer options keep the same rule from their side by not going below the MSS.
        if (m_iMSS > m_iUDPSndBufSize)
            m_iMSS = m_iUDPSndBufSize;
        if (m_iMSS > m_iUDPRcvBufSize)
            m_iMSS = m_iUDPRcvBufSize;
        break;

    case SRTO_SNDBLOCK:
        m_bSynSending = readBoolOpt(optval, optlen);
        break;

    case SRTO_RCVBLOCK:
        m_bSynRecving = readBoolOpt(optval, optlen);
        break;

    case SRTO_FC:
        if (m_bConnecting || m_bConnected)
            throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
        readIntOpt(optval, optlen, iv);
        if (iv < 1)
            throw CUDTException(MJ_NOTSUP, MN_INVAL);
        // Values from 1 to 31 are raised to 32, the same floor the receive buffer has, since that
        // buffer is capped by this number.
        m_iFlightFlagSize = std::max(iv, 32);
        break;

    case SRTO_SNDBUF:
        needOpened();
        readIntOpt(optval, optlen, iv);
        if (iv <= 0)
            throw bad;
        // Bytes become whole packets, rounded down, with the MSS of this moment. At an MSS of
        // 1500, 1000000 bytes give 1000000 / 1472 = 679 packets, which getOpt reports as 999488
        // bytes.
        m_iSndBufSize = (m_iMSS - UDP_HDR) > 0 ? iv / (m_iMSS - UDP_HDR) : 0;
        break;

    case SRTO_RCVBUF:
    {
        needOpened();
        readIntOpt(optval, optlen, iv);
        if (iv < 1)
            throw bad;
        const int unit = m_iMSS - UDP_HDR;
        // At least 32 packets: with 1472 bytes per packet, requests up to 47104 bytes yield 32.
        // The product is computed in 64 bits so a large MSS cannot overflow it.
        if (int64_t(iv) > int64_t(32) * unit)
            m_iRcvBufSize = iv / unit;
        else
            m_iRcvBufSize = 32;
        // The peer may not have more packets under way than the flight size, so a larger buffer is
        // cut to it. Raising SRTO_FC afterwards does not restore what was cut.
        if (m_iRcvBufSize > m_iFlightFlagSize)
            m_iRcvBufSize = m_iFlightFlagSize;
        break;
    }

    case SRTO_CLOSELINGER:
        needLen(int(sizeof(linger_rec)));
        memcpy(&m_Linger, optval, sizeof(linger_rec));
        break;

    case SRTO_UDPSNDBUF:
        needOpened();
        readIntOpt(optval, optlen, iv);
        m_iUDPSndBufSize = std::max(iv, m_iMSS);
        break;

    case SRTO_UDPRCVBUF:
        needOpened();
        readIntOpt(optval, optlen, iv);
        m_iUDPRcvBufSize = std::max(iv, m_iMSS);
        break;

    case SRTO_RENDEZVOUS:
        if (m_bConnecting || m_bConnected)
            throw CUDTException(MJ_NOTSUP, MN_ISBOUND, 0);
        m_bRendezvous = readBoolOpt(optval, optlen);
        break;

    case SRTO_SNDTIMEOUT:
        readIntOpt(optval, optlen, m_iSndTimeOut);
        break;

    case SRTO_RCVTIMEOUT:
        readIntOpt(optval, optlen, m_iRcvTimeOut);
        break;

    case SRTO_REUSEADDR:
        needOpened();
        m_bReuseAddr = readBoolOpt(optval, optlen);
        break;

    case SRTO_MAXBW:
        needLen(8);
        memcpy(&m_llMaxBW, optval, 8);
        // On a live connection the new limit has to reach the running congestion control. Before
        // that, setupCC will pick it up. INIT_RESET is used because updateCC skips the other kinds
        // while a maximum bandwidth is set.
        if (m_bConnected)
            updateCC(TEV_INIT, EventVariant::Init(EventVariant::INIT_RESET));
        break;

    case SRTO_SENDER:
        needUnconnected();
        m_bDataSender = readBoolOpt(optval, optlen);
        break;

    case SRTO_TSBPD:
        needUnconnected();
        m_bOPT_TsbPd = readBoolOpt(optval, optlen);
        break;

    case SRTO_LATENCY:
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        // Sets both directions at once; the two options that follow set the receiving side and the
        // peer's side separately.
        m_iOPT_TsbPdDelay = iv;
        m_iOPT_PeerTsbPdDelay = iv;
        break;

    case SRTO_RCVLATENCY:
        needUnconnected();
        readIntOpt(optval, optlen, m_iOPT_TsbPdDelay);
        break;

    case SRTO_PEERLATENCY:
        needUnconnected();
        readIntOpt(optval, optlen, m_iOPT_PeerTsbPdDelay);
        break;

    case SRTO_INPUTBW:
        needLen(8);
        memcpy(&m_llInputBW, optval, 8);
        if (m_bConnected)
            updateCC(TEV_INIT, EventVariant::Init(EventVariant::INIT_INPUTBW));
        break;

    case SRTO_OHEADBW:
        readIntOpt(optval, optlen, iv);
        // A percentage added on top of the input rate. It is checked in a local first, so a
        // refused value leaves the current one in force.
        if (iv < 5 || iv > 100)
            throw bad;
        m_iOverheadBW = iv;
        if (m_bConnected)
            updateCC(TEV_INIT, EventVariant::Init(EventVariant::INIT_OHEADBW));
        break;

    case SRTO_PASSPHRASE:
        needUnconnected();
        // Length 0 removes the passphrase, 10 to 80 bytes set one, and anything else is refused.
        // Negative lengths fall under the same test because they are below 10.
        if (optlen != 0 && (optlen < 10 || optlen > 80))
            throw bad;
        if (optlen > 0 && !optval)
            throw bad;
        // Wiped before the copy so that a shorter passphrase does not leave the tail of the longer
        // one behind it.
        srtSecureZero(&m_CryptoSecret, sizeof(m_CryptoSecret));
        m_CryptoSecret.typ = SRT_CRYPTO_SECRET::SRT_CTYPE_PASSPHRASE;
        m_CryptoSecret.len = size_t(std::min(optlen, 80));
        if (m_CryptoSecret.len)
            memcpy(m_CryptoSecret.str, optval, m_CryptoSecret.len);
        break;

    case SRTO_PBKEYLEN:
    case SRTO_SNDPBKEYLEN:
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        if (iv != 0 && iv != 16 && iv != 24 && iv != 32)
        {
            LOGC(mglog.Error, log << "Invalid value for option SRTO_PBKEYLEN: " << iv
                                  << "; allowed are: 0, 16, 24, 32");
            throw bad;
        }
        m_iSndCryptoKeyLen = iv;
        break;

    case SRTO_UPTTL:
        needOpened();
        readIntOpt(optval, optlen, iv);
        // -1 leaves the choice unset; 1 to 255 is the range of the one-byte field in the IP
        // header. 0 is refused, as such a packet could not leave the local network.
        if (!(iv == -1 || (iv >= 1 && iv <= 255)))
            throw bad;
        m_iIpTTL = iv;
        break;

    case SRTO_IPTOS:
        needOpened();
        readIntOpt(optval, optlen, m_iIpToS);
        break;

    case SRTO_TLPKTDROP:
        needUnconnected();
        m_bOPT_TLPktDrop = readBoolOpt(optval, optlen);
        break;

    case SRTO_DROPDELAY:
        readIntOpt(optval, optlen, m_iOPT_SndDropDelay);
        break;

    case SRTO_NAKREPORT:
        needUnconnected();
        m_bRcvNakReport = readBoolOpt(optval, optlen);
        break;

    case SRTO_OWNVERSION:
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        m_lSrtVersion = uint32_t(iv);
        break;

    case SRTO_CONNTIMEO:
        readIntOpt(optval, optlen, m_iConnTimeOut);
        break;

    case SRTO_CONNWAIT:
        m_bConnectWait = readBoolOpt(optval, optlen);
        break;

    case SRTO_LOSSMAXTTL:
        readIntOpt(optval, optlen, m_iMaxReorderTolerance);
        break;

    case SRTO_MINVERSION:
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        m_lMinimumPeerSrtVersion = uint32_t(iv);
        break;

    case SRTO_STREAMID:
        needUnconnected();
        // The cast turns a negative length into a huge one, so a single comparison refuses both
        // negative and overlong input.
        if (unsigned(optlen) > unsigned(SRT_MAX_SID) || (optlen > 0 && !optval))
            throw bad;
        setStreamIDText(std::string(static_cast<const char*>(optval), size_t(optlen)));
        break;

    case SRTO_SMOOTHER:
    {
        needUnconnected();
        if (!optval)
            throw bad;
        std::string name;
        // A length of -1 stands for a zero-terminated name; other lengths give the exact number of
        // bytes, with no terminator needed.
        if (optlen == -1)
            name = static_cast<const char*>(optval);
        else if (optlen >= 0)
            name.assign(static_cast<const char*>(optval), size_t(optlen));
        else
            throw bad;
        if (!setSmootherName(name))
            throw bad;
        break;
    }

    case SRTO_MESSAGEAPI:
        needUnconnected();
        m_bMessageAPI = readBoolOpt(optval, optlen);
        break;

    case SRTO_PAYLOADSIZE:
    {
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        if (iv < 0)
        {
            LOGC(mglog.Error, log << "SRTO_PAYLOADSIZE: negative value " << iv << " refused.");
            throw bad;
        }
        if (size_t(iv) > SRT_LIVE_MAX_PLSIZE)
        {
            LOGC(mglog.Error, log << "SRTO_PAYLOADSIZE: value exceeds SRT_LIVE_MAX_PLSIZE, maximum payload per MTU.");
            throw bad;
        }
        // A packet filter takes part of each packet for its own header, so the maximum shrinks by
        // that much: with extra_size 8, the limit is SRT_LIVE_MAX_PLSIZE - 8. A payload set after
        // the filter is refused when too large, while a filter set after the payload lowers the
        // payload instead.
        if (!m_OPT_PktFilterConfigString.empty())
        {
            SrtFilterConfig fc;
            if (!ParseFilterConfig(m_OPT_PktFilterConfigString, fc))
            {
                LOGC(mglog.Error, log << "SRTO_PAYLOADSIZE: IPE: failing filter configuration installed");
                throw bad;
            }
            const size_t efc_max = SRT_LIVE_MAX_PLSIZE - fc.extra_size;
            if (size_t(iv) > efc_max)
            {
                LOGC(mglog.Error, log << "SRTO_PAYLOADSIZE: value exceeds SRT_LIVE_MAX_PLSIZE decreased by "
                                      << fc.extra_size << " required for packet filter header");
                throw bad;
            }
        }
        m_zOPT_ExpPayloadSize = size_t(iv);
        break;
    }

    case SRTO_TRANSTYPE:
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        setTransType(iv);
        break;

    case SRTO_KMREFRESHRATE:
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        m_uKmRefreshRatePkt = uint32_t(iv);
        // The announcement must fit in less than half the refresh period. With a rate of 1000 the
        // limit is (1000 - 1) / 2 = 499: an earlier setting of 600 becomes 499, one of 300 stays,
        // and 0, meaning unset, becomes 499 as well.
        if (m_uKmPreAnnouncePkt == 0 || m_uKmPreAnnouncePkt > (m_uKmRefreshRatePkt - 1) / 2)
        {
            m_uKmPreAnnouncePkt = (m_uKmRefreshRatePkt - 1) / 2;
            LOGC(mglog.Warn, log << "SRTO_KMREFRESHRATE=0x" << std::hex << m_uKmRefreshRatePkt
                                 << ": setting SRTO_KMPREANNOUNCE=0x" << std::hex << m_uKmPreAnnouncePkt);
        }
        break;

    case SRTO_KMPREANNOUNCE:
    {
        needUnconnected();
        readIntOpt(optval, optlen, iv);
        // A refresh rate of 0 means that none was set, so the check falls back to a period of
        // 0x1000000, whose limit by the same formula is 0x7FFFFF. Unlike the refresh option, which
        // adjusts, this one refuses a value above the limit.
        const int kmref = m_uKmRefreshRatePkt == 0 ? 0x1000000 : int(m_uKmRefreshRatePkt);
        const int limit = m_uKmRefreshRatePkt == 0 ? 0x7FFFFF : (kmref - 1) / 2;
        if (iv > limit)
        {
            LOGC(mglog.Error, log << "SRTO_KMPREANNOUNCE=0x" << std::hex << iv << " exceeds KmRefresh/2, 0x"
                                  << limit << " - OPTION REJECTED.");
            throw bad;
        }
        m_uKmPreAnnouncePkt = uint32_t(iv);
        break;
    }

    case SRTO_BBR_INIT_RATE:
        readIntOpt(optval, optlen, m_iBBRInitRate);
        break;

    case SRTO_BBR_MIN_RATE:
        readIntOpt(optval, optlen, m_iBBRMinRate);
        break;

    case SRTO_SRTO_BBR_FB_FQ:
        readIntOpt(optval, optlen, m_iSackFrequency);
        break;

    case SRTO_NACK_FQ:
    {
        // A decimal text that must end within the given length.
        if (!optval || optlen <= 0 || !memchr(optval, 0, size_t(optlen)))
            throw bad;
        const float v = strtof(static_cast<const char*>(optval), nullptr);
        const float ip = floorf(v);
        // The whole part becomes the multiplier, with a floor of 1, and any fraction turns on the
        // variance factor. "1.5" gives 1 and 2, "3" gives 3 and 0, and "0.5" gives 1 and 2.
        m_iNakRttMult = v > 1.0f ? int(ip) : 1;
        m_iNakRttVarFactor = (v - ip) > 0 ? 2 : 0;
        break;
    }

    case SRTO_PACKETFILTER:
    {
        needUnconnected();
        if (optlen < 0 || (optlen > 0 && !optval))
            throw bad;
        const std::string arg(static_cast<const char*>(optval), size_t(optlen));
        SrtFilterConfig fc;
        // The text is parsed before it is stored, so a bad one leaves the earlier filter setting
        // in place. What is kept is the text itself, which setupCC later hands to the filter.
        if (!ParseFilterConfig(arg, fc))
        {
            LOGC(mglog.Error, log << "SRTO_FILTER: Incorrect syntax. Use: FILTERTYPE[,KEY:VALUE...]. FILTERTYPE ("
                                  << fc.type << ") must be installed (or builtin)");
            throw bad;
        }
        const size_t efc_max = SRT_LIVE_MAX_PLSIZE - fc.extra_size;
        // The payload is lowered to fit and a warning logged, so setting a filter can change the
        // value of SRTO_PAYLOADSIZE.
        if (efc_max < m_zOPT_ExpPayloadSize)
        {
            m_zOPT_ExpPayloadSize = efc_max;
            LOGC(mglog.Warn, log << "Due to filter-required extra " << fc.extra_size
                                 << " bytes, SRTO_PAYLOADSIZE fixed to " << m_zOPT_ExpPayloadSize << " bytes");
        }
        m_OPT_PktFilterConfigString = arg;
        break;
    }

    case SRTO_REUSE_MUX:
        readIntOpt(optval, optlen, m_iReuseMux);
        break;

    default:
        throw bad;
    }
}

// Reads one option under the connection lock. On entry optlen is the room in the caller's buffer,
// and for most options it comes back as the number of bytes written. A buffer that is too small
// throws before anything is written to it.
void CUDT::getOpt(SRT_SOCKOPT optName, void* optval, int& optlen)
{
    CGuard cg(m_ConnectionLock);

    const CUDTException bad(MJ_NOTSUP, MN_INVAL, 0);
    if (!optval || optlen < 0)
        throw bad;
    auto putInt = [&](int v) {
        if (optlen < int(sizeof(int32_t)))
            throw bad;
        const int32_t w = v;
        memcpy(optval, &w, sizeof w);
        optlen = sizeof(int32_t);
    };
    // Like putInt, but leaves optlen as the caller gave it: a caller that passed 8 still sees 8,
    // although four bytes were written.
    auto putIntKeepLen = [&](int v) {
        if (optlen < int(sizeof(int32_t)))
            throw bad;
        const int32_t w = v;
        memcpy(optval, &w, sizeof w);
    };
    // Writes a single byte even into a larger buffer. A caller that passes a four-byte variable
    // must clear it beforehand or go by the returned length.
    auto putBool = [&](bool v) {
        if (optlen < 1)
            throw bad;
        *static_cast<uint8_t*>(optval) = v ? 1 : 0;
        optlen = 1;
    };
    // Needs room for the terminator but does not count it in the returned length: "bbr" takes 4
    // bytes and returns 3.
    auto putText = [&](const std::string& s) {
        if (size_t(optlen) < s.size() + 1)
            throw bad;
        memcpy(optval, s.c_str(), s.size() + 1);
        optlen = int(s.size());
    };

    switch (optName)
    {
    case SRTO_MMS: putInt(m_iMSS); break;
    case SRTO_SNDBLOCK: putBool(m_bSynSending); break;
    case SRTO_RCVBLOCK: putBool(m_bSynRecving); break;
    case SRTO_INITSEQ: putInt(m_iISN); break;
    case SRTO_FC: putInt(m_iFlightFlagSize); break;
    // Turns packets back into bytes, so the answer is a multiple of the packet payload and can be
    // a little below the size that was asked for.
    case SRTO_SNDBUF: putInt(m_iSndBufSize * (m_iMSS - UDP_HDR)); break;
    case SRTO_RCVBUF: putInt(m_iRcvBufSize * (m_iMSS - UDP_HDR)); break;
    case SRTO_CLOSELINGER:
        if (optlen < int(sizeof(linger_rec)))
            throw bad;
        memcpy(optval, &m_Linger, sizeof(linger_rec));
        optlen = sizeof(linger_rec);
        break;
    case SRTO_UDPSNDBUF: putInt(m_iUDPSndBufSize); break;
    case SRTO_UDPRCVBUF: putInt(m_iUDPRcvBufSize); break;
    case SRTO_RENDEZVOUS: putBool(m_bRendezvous); break;
    case SRTO_SNDTIMEOUT: putInt(m_iSndTimeOut); break;
    case SRTO_RCVTIMEOUT: putInt(m_iRcvTimeOut); break;
    case SRTO_REUSEADDR: putBool(m_bReuseAddr); break;
    case SRTO_MAXBW:
        if (optlen < 8)
            throw bad;
        memcpy(optval, &m_llMaxBW, 8);
        optlen = 8;
        break;
    case SRTO_SOCKSTATE:
    {
        CUDTRegistry* r = registry();
        putInt(r ? r->socketState(m_SocketID) : 9);
        break;
    }
    case SRTO_READYEVENTS:
    {
        int ev = 0;
        // A broken connection reports the error event alone, whatever is still in its buffers.
        if (m_bBroken)
            ev = SRT_EPOLL_ERR;
        else
        {
            {
                // Taken inside the connection lock, in the order setOpt uses, and released before
                // the send side is examined.
                CGuard rg(m_RecvLock);
                if (m_pRcvBuffer && m_pRcvBuffer->isRcvDataReady())
                    ev |= SRT_EPOLL_IN;
            }
            // Writable means that at least one packet slot is free, as both sides of the
            // comparison count packets.
            if (m_pSndBuffer && m_pSndBuffer->getCurrBufSize() < m_iSndBufSize)
                ev |= SRT_EPOLL_OUT;
        }
        putInt(ev);
        break;
    }
    case SRTO_SNDPENDING: putInt(m_pSndBuffer ? m_pSndBuffer->getCurrBufSize() : 0); break;
    case SRTO_RCVPENDING:
    {
        int n = 0;
        {
            CGuard rg(m_RecvLock);
            if (m_pRcvBuffer)
                n = m_pRcvBuffer->getRcvDataSize();
        }
        putInt(n);
        break;
    }
    case SRTO_SENDER: putInt(m_bDataSender ? 1 : 0); break;
    case SRTO_TSBPD: putInt(m_bOPT_TsbPd ? 1 : 0); break;
    case SRTO_LATENCY:
    // Reports the delay in use on the connection, not the option value. Until that field is filled
    // it reads 0, even after SRTO_LATENCY was set. The same goes for the peer's delay below.
    case SRTO_RCVLATENCY: putInt(m_iTsbPdDelay_ms); break;
    case SRTO_PEERLATENCY: putInt(m_iPeerTsbPdDelay_ms); break;
    case SRTO_PBKEYLEN:
        // Once a crypto control exists, its actual key length takes over from the length that was
        // requested.
        putInt(m_pCryptoControl ? int(m_pCryptoControl->sndKeyLen()) : m_iSndCryptoKeyLen);
        break;
    case SRTO_KMSTATUS:
        if (!m_pCryptoControl)
            putIntKeepLen(SRT_KM_S_UNSECURED);
        else if (m_bDataSender)
            putIntKeepLen(m_pCryptoControl->sndKmState());
        else
            putIntKeepLen(m_pCryptoControl->rcvKmState());
        break;
    case SRTO_UPTTL:
        // An opened socket may share its send queue with others, so the value that applies is the
        // queue's; before that, the stored option is all there is.
        putIntKeepLen(m_bOpened && m_pSndQueue ? m_pSndQueue->getIpTTL() : m_iIpTTL);
        break;
    case SRTO_IPTOS:
        putIntKeepLen(m_bOpened && m_pSndQueue ? m_pSndQueue->getIpToS() : m_iIpToS);
        break;
    case SRTO_TLPKTDROP: putInt(m_bTLPktDrop ? 1 : 0); break;
    case SRTO_DROPDELAY: putInt(m_iOPT_SndDropDelay); break;
    case SRTO_NAKREPORT: putBool(m_bRcvNakReport); break;
    case SRTO_OWNVERSION: putInt(int(m_lSrtVersion)); break;
    case SRTO_PEERSRTVERSION: putInt(int(m_lPeerSrtVersion)); break;
    case SRTO_CONNTIMEO: putInt(m_iConnTimeOut); break;
    case SRTO_SNDKMSTATUS: putInt(m_pCryptoControl ? m_pCryptoControl->sndKmState() : SRT_KM_S_UNSECURED); break;
    case SRTO_RCVKMSTATUS: putInt(m_pCryptoControl ? m_pCryptoControl->rcvKmState() : SRT_KM_S_UNSECURED); break;
    case SRTO_MINVERSION: putInt(int(m_lMinimumPeerSrtVersion)); break;
    case SRTO_STREAMID: putText(streamID()); break;
    case SRTO_SMOOTHER:
    {
        // The minimum of 5 bytes applies whatever the name, so even "bbr", which would fit into 4,
        // needs a buffer of 5.
        if (optlen < 5)
            throw bad;
        putText(m_Smoother.selected_name());
        break;
    }
    case SRTO_MESSAGEAPI: putBool(m_bMessageAPI); break;
    case SRTO_PAYLOADSIZE: putInt(int(m_zOPT_ExpPayloadSize)); break;
    case SRTO_PACKETFILTER: putText(m_OPT_PktFilterConfigString); break;
    default:
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    }
}

// ---------------------------------------------------------------- congestion control host

void CUDT::ConnectSignal(ETransmissionEvent tev, EventSlot sl)
{
    // The unsigned cast folds negative values into the upper check, so one comparison protects the
    // slot array on both sides. DisconnectSignal and EmitSignal do the same, and an unknown event
    // is ignored.
    if (unsigned(tev) >= unsigned(TEV__SIZE))
        return;
    m_Slots[tev].push_back(std::move(sl));
}

void CUDT::DisconnectSignal(ETransmissionEvent tev)
{
    if (unsigned(tev) >= unsigned(TEV__SIZE))
        return;
    // Removes the slots of the event together; there is no way to take out a single one. A slot
    // must not call this for the event it is being run for, as it would destroy the list that
    // EmitSignal is walking.
    m_Slots[tev].clear();
}

void CUDT::EmitSignal(ETransmissionEvent tev, EventVariant var)
{
    if (unsigned(tev) >= unsigned(TEV__SIZE))
        return;
    // Runs the slots on the calling thread in the order in which they were connected, under
    // whatever locks the caller holds.
    for (EventSlot& s : m_Slots[tev])
        s.emit(tev, var);
}

// The link between protocol events and the congestion control. It first updates the bandwidth
// limits the event may affect, then passes the event to the slots, and finally copies the
// resulting send period and window into the connection. The last step has to follow the signal,
// because the slots are where the congestion control reacts.
void CUDT::updateCC(ETransmissionEvent evt, EventVariant arg)
{
    // Without both parts the call logs and returns, and the slots do not run either. A caller that
    // wants the initial setup to take effect must create the send buffer before it calls setupCC.
    if (!m_Smoother.ready() || !m_pSndBuffer)
    {
        LOGC(mglog.Error, log << "updateCC: CAN'T DO UPDATE - smoother " << (m_Smoother.ready() ? "ready" : "NOT READY")
                              << "; sending buffer " << (m_pSndBuffer ? "created" : "NOT CREATED"));
        return;
    }
    SmootherBase* cc = m_Smoother.get();

    if (evt == TEV_INIT)
    {
        const int kind = arg.type == EventVariant::INIT ? arg.u.init : 0;
        // Input rate and overhead have no say while m_llMaxBW is nonzero, which includes the
        // default of -1. The event still goes to the slots below.
        if (kind != EventVariant::INIT_RESET && m_llMaxBW != 0)
        {
            // The maximum bandwidth rules; nothing to change.
        }
        else if (m_llMaxBW != 0)
        {
            const int32_t bw32 = int32_t(m_llMaxBW);
            cc->updateBandwidth(m_llMaxBW, bw32);
            m_pSndBuffer->setInputRateSmpPeriod(bw32 == 0 ? 500000 : 0);
        }
        else if (m_llInputBW != 0)
        {
            const int32_t bw = int32_t((m_llInputBW * (100 + m_iOverheadBW)) / 100);
            cc->updateBandwidth(0, bw);
            if (kind != EventVariant::INIT_OHEADBW)
                m_pSndBuffer->setInputRateSmpPeriod(bw == 0 ? 500000 : 0);
        }
        else
        {
            // Neither a maximum nor an input rate is given, so the limit starts open and the send
            // buffer measures the input. The events handled below turn that measurement into a
            // limit.
            cc->updateBandwidth(0, 0);
            // A change of overhead alone does not affect how the input is sampled, so a
            // measurement under way is not restarted.
            if (kind != EventVariant::INIT_OHEADBW)
                m_pSndBuffer->setInputRateSmpPeriod(500000);
        }
    }
    else if ((evt == TEV_ACK || evt == TEV_LOSSREPORT || evt == TEV_CHECKTIMER) && m_llMaxBW == 0 &&
             m_llInputBW == 0)
    {
        int payload = 0;
        uint64_t period = 0;
        const int64_t rate = m_pSndBuffer->getInputRate(payload, period);
        // A rate of 0 means nothing was measured yet; the limit in force is then kept instead of
        // being set to 0.
        if (rate != 0)
            cc->updateBandwidth(0, (rate * (100 + m_iOverheadBW)) / 100);
        // Sampling starts with short periods for a quick first estimate and moves to one second
        // after 2000 packets. The total is used because clearing the interval statistics does not
        // reset it.
        if (m_stats.sentTotal > 2000 && period < 1000000)
            m_pSndBuffer->setInputRateSmpPeriod(1000000);
    }

    EmitSignal(evt, arg);

    // These two events leave the pacing values untouched. After the others the period is converted
    // from microseconds to clock ticks: 10 microseconds at 3 ticks each become 30.
    if (evt != TEV_ACKACK && evt != TEV_RECEIVE)
    {
        m_ullInterval_tk = uint64_t(cc->pktSndPeriod_us() * double(m_ullCPUFrequency));
        m_dCongestionWindow = cc->cgWindowSize();
    }
}

// Prepares a connection for transfer: congestion control, packet filter, timers, then the first
// bandwidth setting. It returns false just when a configured filter cannot be set up, and in that
// case the timers and rates are left as they were.
bool CUDT::setupCC()
{
    m_Smoother.configure(this);

    // A filter that cannot be set up rejects the connection; the level
    // stays "always" until a filter is in place.
    m_PktFilterRexmitLevel = SRT_ARQ_ALWAYS;
    if (!m_OPT_PktFilterConfigString.empty())
    {
        bool ok = false;
        try
        {
            // An exception from the filter is turned into the same false result as a plain
            // refusal, so the caller has one failure path to handle.
            ok = m_PacketFilter.configure(this, m_pRcvQueue ? m_pRcvQueue->unitQueue() : nullptr,
                                          m_OPT_PktFilterConfigString);
        }
        catch (CUDTException& e)
        {
            LOGC(mglog.Error, log << CONID() << "setupCC: filter configuration failed: " << e.getErrorMessage());
            ok = false;
        }
        if (!ok)
            return false;
        m_PktFilterRexmitLevel = m_PacketFilter.arqLevel();
        m_bPktFilterActive = true;
    }

    SmootherBase* cc = m_Smoother.Check();
    const uint64_t min_nak_tk = cc->minNAKInterval();
    // 0 means the congestion control has no preference, and the default from construct() stays.
    if (min_nak_tk)
        m_ullMinNakInt_tk = min_nak_tk;

    uint64_t now;
    CTimer::rdtsc(now);
    // The timers count from this moment. Left at 0, a connection would look as if it had been
    // silent since the clock began, and its ACK and NAK would be overdue at once.
    m_ullLastRspTime_tk = now;
    m_ullLastRspAckTime_tk = now;
    m_ullNextACKTime_tk = now + m_ullACKInt_tk;
    m_ullNextNAKTime_tk = now + m_ullNAKInt_tk;
    m_ullLastSndTime_tk = now;

    // Last, because it needs the configured congestion control, and its slots may look at the
    // state set above.
    updateCC(TEV_INIT, EventVariant::Init(EventVariant::INIT_RESET));
    return true;
}

// ---------------------------------------------------------------- statistics

namespace
{
// The fields both statistics records have under the same names.
template <class Rec>
void fillCommonStats(Rec* perf, const CUDT::Stats& s, uint64_t now, uint64_t start)
{
    // The clock counts in microseconds, hence the division to milliseconds. The template lets one
    // body serve both record types, so a counter added here must exist under the same name in
    // both.
    perf->msTimeStamp = int64_t((now - start) / 1000);
    perf->pktSentTotal = s.sentTotal;
    perf->pktRecvTotal = s.recvTotal;
    perf->pktSndLossTotal = s.sndLossTotal;
    perf->pktRcvLossTotal = s.rcvLossTotal;
    perf->pktRetransTotal = s.retransTotal;
    perf->pktSentACKTotal = s.sentACKTotal;
    perf->pktRecvACKTotal = s.recvACKTotal;
    perf->pktSentNAKTotal = s.sentNAKTotal;
    perf->pktRecvNAKTotal = s.recvNAKTotal;
    perf->usSndDurationTotal = int64_t(s.sndDurationTotal);
    perf->pktSent = s.sent;
    perf->pktRecv = s.recv;
    perf->pktSndLoss = s.sndLoss;
    perf->pktRcvLoss = s.rcvLoss;
    perf->pktRetrans = s.retrans;
    perf->pktRcvRetrans = s.rcvRetrans;
    perf->pktSentACK = s.sentACK;
    perf->pktRecvACK = s.recvACK;
    perf->pktSentNAK = s.sentNAK;
    perf->pktRecvNAK = s.recvNAK;
    perf->usSndDuration = int64_t(s.sndDuration);
    perf->pktReorderDistance = s.reorderDistance;
    perf->pktRcvAvgBelatedTime = s.rcvAvgBelatedTime;
    perf->pktRcvBelated = s.rcvBelated;
}
}  // namespace

void CUDT::checkStatsState() const
{
    // Tested in this order so that a socket that was not connected reports "no connection", while
    // one that was and then failed or closed reports "connection lost".
    if (!m_bConnected)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
}

void CUDT::fillSenderState(double& period, int32_t& flow, int32_t& cwnd, int32_t& flight, double& rtt) const
{
    // Undoes the conversion in updateCC: ticks back to microseconds.
    period = double(m_ullInterval_tk) / double(m_ullCPUFrequency);
    flow = m_iFlowWindowSize;
    cwnd = int32_t(m_dCongestionWindow);
    // The span runs to one past the last number sent and is then reduced by one. When everything
    // is acknowledged, the last sent number is one before m_iSndLastAck, so both ends coincide
    // instead of running backwards.
    flight = CSeqArith::length(m_iSndLastAck, CSeqArith::inc(m_iSndCurrSeqNo)) - 1;
    rtt = m_iRTT / 1000.0;
}

// Starts a new measuring interval; the totals are left alone. Both statistics calls share these
// counters, so clearing through one also restarts the interval of the other.
void CUDT::clearIntervalStats(uint64_t now)
{
    Stats& s = m_stats;
    // The counters are grouped by type because one brace list can hold one pointer type. A new
    // interval counter goes into the list that matches its type, or it will keep growing across
    // intervals.
    for (RelaxedAtomic<int64_t>* c : {&s.sent, &s.recv, &s.rcvBelated})
        *c = 0;
    for (RelaxedAtomic<int>* c : {&s.sndLoss, &s.rcvLoss, &s.retrans, &s.rcvRetrans, &s.sentACK, &s.recvACK,
                                  &s.sentNAK, &s.recvNAK, &s.sndDrop, &s.rcvDrop, &s.rcvUndecrypt, &s.sndFilterExtra,
                                  &s.rcvFilterExtra, &s.rcvFilterSupply, &s.rcvFilterLoss})
        *c = 0;
    for (RelaxedAtomic<uint64_t>* c : {&s.bytesSent, &s.bytesRecv, &s.rcvBytesLoss, &s.bytesRetrans, &s.sndBytesDrop,
                                       &s.rcvBytesDrop, &s.rcvBytesUndecrypt, &s.sndDuration})
        *c = 0;
    // Takes the time of the snapshot rather than the current time, so the next interval begins
    // exactly where the reported one ended.
    s.lastSampleTime = now;
}

void CUDT::bstats(CBytePerfMon* perf, bool clear, bool instantaneous)
{
    // Throws before the record is touched, so the caller's data survives a failed call.
    checkStatsState();

    CGuard statsguard(m_RecvLock);
    const uint64_t now = CTimer::getTime();
    const Stats& s = m_stats;
    const uint64_t hdr = HDR_EXTRA;

    memset(perf, 0, sizeof(*perf));
    fillCommonStats(perf, s, now, m_StartTime);
    perf->socketId = m_SocketID;
    perf->msConnSetupTime = m_llConnSetupTime;
    perf->pktSndDropTotal = s.sndDropTotal;
    // Packets that could not be decrypted count as dropped too: 3 dropped and 2 undecryptable give
    // 5 here and 2 in the field below.
    perf->pktRcvDropTotal = s.rcvDropTotal + s.rcvUndecryptTotal;
    perf->pktRcvUndecryptTotal = s.rcvUndecryptTotal;
    // The byte counters hold payload, so the header allowance is added once per packet. The sum is
    // done in 64 bits to hold long-running totals.
    perf->byteSentTotal = s.bytesSentTotal + hdr * uint64_t(s.sentTotal);
    perf->byteRecvTotal = s.bytesRecvTotal + hdr * uint64_t(s.recvTotal);
    perf->byteRcvLossTotal = s.rcvBytesLossTotal + hdr * uint64_t(s.rcvLossTotal);
    perf->byteRetransTotal = s.bytesRetransTotal + hdr * uint64_t(s.retransTotal);
    perf->byteSndDropTotal = s.sndBytesDropTotal + hdr * uint64_t(s.sndDropTotal);
    perf->byteRcvDropTotal = s.rcvBytesUndecryptTotal + s.rcvBytesDropTotal + hdr * uint64_t(s.rcvDropTotal);
    perf->byteRcvUndecryptTotal = s.rcvBytesUndecryptTotal;
    perf->pktSndFilterExtra = s.sndFilterExtra;
    perf->pktRcvFilterExtra = s.rcvFilterExtra;
    perf->pktRcvFilterSupply = s.rcvFilterSupply;
    perf->pktRcvFilterLoss = s.rcvFilterLoss;
    // Bits per microsecond are the same as megabits per second, so no further factor is needed:
    // 1250000 bytes in 1000000 microseconds are 10.
    perf->mbpsSendRate = safeRatio(double(s.bytesSent + hdr * uint64_t(s.sent)) * 8.0, double(now - s.lastSampleTime));
    perf->mbpsRecvRate =
        safeRatio(double(s.bytesRecvTotal + hdr * uint64_t(s.recvTotal)) * 8.0, double(now - m_StartTime));
    perf->pktSndDrop = s.sndDrop;
    perf->pktRcvDrop = s.rcvDrop + s.rcvUndecrypt;
    perf->pktRcvUndecrypt = s.rcvUndecrypt;
    perf->pktSndFilterExtraTotal = s.sndFilterExtraTotal;
    perf->pktRcvFilterExtraTotal = s.rcvFilterExtraTotal;
    perf->pktRcvFilterSupplyTotal = s.rcvFilterSupplyTotal;
    perf->pktRcvFilterLossTotal = s.rcvFilterLossTotal;
    perf->byteSent = s.bytesSent + hdr * uint64_t(s.sent);
    perf->byteRecv = s.bytesRecv + hdr * uint64_t(s.recv);
    perf->byteRcvLoss = s.rcvBytesLoss + hdr * uint64_t(s.rcvLoss);
    perf->byteRetrans = s.bytesRetrans + hdr * uint64_t(s.retrans);
    perf->byteSndDrop = s.sndBytesDrop + hdr * uint64_t(s.sndDrop);
    perf->byteRcvDrop = s.rcvBytesUndecrypt + s.rcvBytesDrop + hdr * uint64_t(s.rcvDrop);
    perf->byteRcvUndecrypt = s.rcvBytesUndecrypt;
    fillSenderState(perf->usPktSndPeriod, perf->pktFlowWindow, perf->pktCongestionWindow, perf->pktFlightSize,
                    perf->msRTT);
    // Replaces the starting value from construct() by a measured one; an estimate that is already
    // there is kept.
    if (m_iBandwidth == 1)
        m_iBandwidth = m_RcvTimeWindow.getBandwidth();
    // Bandwidth product in 64 bits (packets/s times packet bytes).
    perf->mbpsBandwidth = double(int64_t(m_iBandwidth) * (m_iMaxSRTPayloadSize + HDR_EXTRA)) * 8.0 / 1000000.0;
    // A configured limit is reported as it is. For 0 and for the default of -1, the figure comes
    // from the congestion control.
    if (m_llMaxBW > 0)
        perf->mbpsMaxBW = double(m_llMaxBW) * 8.0 / 1000000.0;
    else if (m_Smoother.ready())
        perf->mbpsMaxBW = double(m_Smoother.get()->sndBandwidth()) * 8.0 / 1000000.0;
    perf->byteMSS = m_iMSS;
    perf->msSndTsbPdDelay = m_bPeerTsbPd ? m_iPeerTsbPdDelay_ms : 0;
    perf->msRcvTsbPdDelay = m_bTsbPd ? m_iTsbPdDelay_ms : 0;
    // Lost packets per received packet, not a share of the sum: 5 lost with 100 received gives
    // 0.05.
    perf->pktRcvLossRatio = safeRatio(double(s.rcvLossTotal), double(s.recvTotal));

    // Just an attempt, because this method already holds the receive lock while setOpt and getOpt
    // take the connection lock first; waiting here could deadlock with them. If the lock is busy,
    // the buffer fields stay at 0 from the memset, so 0 does not prove an empty buffer.
    if (pthread_mutex_trylock(&m_ConnectionLock) == 0)
    {
        if (m_pSndBuffer)
        {
            int bytes = 0, span = 0;
            const int pkts =
                instantaneous ? m_pSndBuffer->getCurrBufSize(bytes, span) : m_pSndBuffer->getAvgBufSize(bytes, span);
            perf->pktSndBuf = pkts;
            perf->byteSndBuf = int32_t(bytes + int64_t(pkts) * HDR_EXTRA);
            perf->msSndBuf = span;
            // Free packet slots times the full MSS, so this is room for whole packets with headers
            // rather than for payload.
            perf->byteAvailSndBuf = (m_iSndBufSize - pkts) * m_iMSS;
        }
        if (m_pRcvBuffer)
        {
            // The worker places data under the ACK lock (inside the
            // receive lock, as every reader of the buffer takes it).
            CGuard ag(m_AckLock);
            perf->byteAvailRcvBuf = m_pRcvBuffer->getAvailBufSize() * m_iMSS;
            int bytes = 0, span = 0;
            const int pkts =
                instantaneous ? m_pRcvBuffer->getRcvDataSize(bytes, span) : m_pRcvBuffer->getRcvAvgDataSize(bytes, span);
            perf->pktRcvBuf = pkts;
            perf->byteRcvBuf = bytes;
            perf->msRcvBuf = span;
        }
        pthread_mutex_unlock(&m_ConnectionLock);
    }

    if (clear)
        clearIntervalStats(now);
}

void CUDT::sample(CPerfMon* perf, bool clear)
{
    // The smaller record, filled under the same locking rules as bstats.
    checkStatsState();

    CGuard statsguard(m_RecvLock);
    const uint64_t now = CTimer::getTime();
    const Stats& s = m_stats;
    memset(perf, 0, sizeof(*perf));
    fillCommonStats(perf, s, now, m_StartTime);
    const double interval = double(now - s.lastSampleTime);
    // Estimated from the packet count as if each packet were full, not from the byte counters:
    // 1000 packets of 1400 bytes in one second give 11.2. Streams of small packets therefore read
    // higher than they are.
    perf->mbpsSendRate = safeRatio(double(s.sent) * m_iMaxSRTPayloadSize * 8.0, interval);
    perf->mbpsRecvRate = safeRatio(double(s.recv) * m_iMaxSRTPayloadSize * 8.0, interval);
    fillSenderState(perf->usPktSndPeriod, perf->pktFlowWindow, perf->pktCongestionWindow, perf->pktFlightSize,
                    perf->msRTT);
    perf->mbpsBandwidth = double(int64_t(m_iBandwidth) * m_iMaxSRTPayloadSize) * 8.0 / 1000000.0;
    // Tried, not awaited, for the same lock-order reason as in bstats; a busy lock leaves the
    // available sizes at 0.
    if (pthread_mutex_trylock(&m_ConnectionLock) == 0)
    {
        if (m_pSndBuffer)
            perf->byteAvailSndBuf = (m_iSndBufSize - m_pSndBuffer->getCurrBufSize()) * m_iMSS;
        if (m_pRcvBuffer)
        {
            CGuard ag(m_AckLock);
            perf->byteAvailRcvBuf = m_pRcvBuffer->getAvailBufSize() * m_iMSS;
        }
        pthread_mutex_unlock(&m_ConnectionLock);
    }
    if (clear)
        clearIntervalStats(now);
}

// ---------------------------------------------------------------- peer cache entries

CInfoBlock& CInfoBlock::operator=(const CInfoBlock& obj)
{
    memcpy(m_piIP, obj.m_piIP, sizeof(m_piIP));
    m_iIPversion = obj.m_iIPversion;
    m_iRTT = obj.m_iRTT;
    m_iBandwidth = obj.m_iBandwidth;
    return *this;
}

bool CInfoBlock::operator==(const CInfoBlock& obj) const
{
    // Compares the address alone and ignores RTT and bandwidth, so a block filled with just an
    // address can be matched against a stored one. For IPv4 the first word decides.
    if (m_iIPversion != obj.m_iIPversion)
        return false;
    if (m_iIPversion == AF_INET)
        return m_piIP[0] == obj.m_piIP[0];
    for (int i = 0; i < 4; ++i)
        if (m_piIP[i] != obj.m_piIP[i])
            return false;
    return true;
}

CInfoBlock* CInfoBlock::clone() const
{
    // The copy is allocated with new and belongs to the caller.
    CInfoBlock* obj = new CInfoBlock;
    *obj = *this;
    return obj;
}

int CInfoBlock::getKey() const
{
    // Agrees with operator==: blocks that compare equal give the same key, whatever their RTT or
    // bandwidth. The reverse does not hold, as the IPv6 words 1, 2, 3, 4 and 4, 3, 2, 1 both sum
    // to 10, so a match by key still needs the comparison. The sum is unsigned and may wrap.
    if (m_iIPversion == AF_INET)
        return int(m_piIP[0]);
    return int(m_piIP[0] + m_piIP[1] + m_piIP[2] + m_piIP[3]);
}

void CInfoBlock::convert(const sockaddr* addr, int ipversion, uint32_t ip[4])
{
    // The address structure must match ipversion, as the pointer is cast without looking at its
    // family. Bytes are copied in network order, so the words serve for comparison and keys, not
    // as host numbers. An IPv4 address clears the other three words so that no stale data remains
    // in them.
    if (ipversion == AF_INET)
    {
        memcpy(&ip[0], &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
        ip[1] = ip[2] = ip[3] = 0;
    }
    else
    {
        memcpy(ip, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    }
}
