// The connection object of one SRT socket: its options, state flags,
// buffers, loss lists, timers, statistics, congestion-controller holder,
// packet filter and locks, and the connection set-up operations (caller's
// quick handshake, listener answers, SRT handshake extensions and the
// HSREQ/HSRSP negotiation).
//
// Locks (created by initSynch in this order) and what they guard:
//   m_SendBlockLock + m_SendBlockCond   waiters of a blocking send
//   m_RecvDataLock + m_RecvDataCond     waiters of a blocking receive
//   m_SendLock                          the send buffer and send path
//   m_RecvLock                          the receive buffer; m_RcvTsbPdCond
//   m_RcvLossLock                       the receiver loss list
//   m_AckLock                           ACK state, data placement
//   m_ConnectionLock                    options, connect, accept, close
//   m_RcvTsbPdStartupLock               the TSBPD thread handle (alone)
//   m_StreamIdLock                      the stream id text (innermost, alone)
// Nesting order: connection, send, receive, ACK, receiver loss. setOpt
// takes connection -> send -> receive. The state flags are lock-free
// atomics (read by the receive worker with the connector lock held, which
// never takes the connection lock).
#ifndef MORVU_SRTCORE_CORE_H
#define MORVU_SRTCORE_CORE_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "srtcore/common.h"
#include "srtcore/crypto.h"
#include "srtcore/handshake.h"
#include "srtcore/list.h"
#include "srtcore/packet.h"
#include "srtcore/packetfilter.h"
#include "srtcore/queue.h"
#include "srtcore/rcvbuffer.h"
#include "srtcore/rcvqueue.h"
#include "srtcore/smoother.h"
#include "srtcore/sndqueue.h"
#include "srtcore/srt.h"
#include "srtcore/window.h"

class CSndBuffer;
class CRcvBuffer;
class CSndQueue;
class CRcvQueue;
class CEPoll;
class CUDTUnited;

struct linger_rec
{
    int l_onoff;
    int l_linger;
};

// Entry of the peer cache: what the last connection to an address measured.
class CInfoBlock
{
public:
    uint32_t m_piIP[4];   // CIPAddress::ntop layout
    int m_iIPversion;     // AF_INET or other (IPv6)
    int m_iRTT;           // us
    int m_iBandwidth;     // packets/s

    CInfoBlock() : m_piIP(), m_iIPversion(AF_INET), m_iRTT(0), m_iBandwidth(0) {}
    virtual ~CInfoBlock() {}
    virtual CInfoBlock& operator=(const CInfoBlock& obj);
    virtual bool operator==(const CInfoBlock& obj) const;
    virtual CInfoBlock* clone() const;
    virtual int getKey() const;
    virtual void release() {}

    static void convert(const sockaddr* addr, int ipversion, uint32_t ip[4]);
};

// The registry's peer cache as a connection sees it (guarded by the
// cache's own lock).
class CPeerCache
{
public:
    virtual ~CPeerCache() {}
    // Fills RTT and bandwidth of `ib` from the entry of its address; 0 when
    // found, -1 otherwise.
    virtual int lookup(CInfoBlock* ib) = 0;
    virtual void update(const CInfoBlock* ib) = 0;
};

// What a connection needs of the socket registry.
class CUDTRegistry
{
public:
    virtual ~CUDTRegistry() {}
    // The connection of a socket id (for the stream id calls), or none.
    virtual CUDT* lookupUDT(int32_t id) = 0;
    // The socket's state (1 init .. 9 non-existent).
    virtual int socketState(int32_t id) = 0;
    // A caller's connection was established.
    virtual void connect_complete(int32_t id) = 0;
    // A listener's request: -1 reject; 0 a repeated request of an existing
    // connection, whose answer (record and HSRSP, from
    // CUDT::rewriteRepeatedResponse) the registry has written into `pkt`;
    // 1 new connection accepted (CUDT::acceptAndRespond has answered).
    virtual int newConnection(int32_t listen, const sockaddr* peer, CHandShake* hs, CPacket& pkt) = 0;
    virtual CEPoll& epoll() = 0;
};

class CUDT : public CRcvQueueConnection, public CRcvQueueListener, public CSndListConnection
{
public:
    CUDT();
    explicit CUDT(const CUDT& listener);
    ~CUDT() override;
    CUDT& operator=(const CUDT&) = delete;

    // The registry the connections report to (one per process; may be
    // none in tests of single connections).
    static void setRegistry(CUDTRegistry* r) { s_pRegistry.store(r); }
    static CUDTRegistry* registry() { return s_pRegistry.load(); }
    // The process-wide socket registry (srtcore/api).
    static CUDTUnited s_UDTUnited;

    // -- the flat API's static layer (srtcore/srt_api.cpp): each finds its
    // socket, calls the registry or the connection, and turns every
    // exception into the thread's last error and the error result (-1;
    // null for getUDTHandle, 9 for getsockstate).
    static int startup();
    static int cleanup();
    static int32_t socket(int af, int type, int protocol);
    static int bind(int32_t u, const sockaddr* name, int namelen);
    static int bind(int32_t u, int udpsock);
    static int listen(int32_t u, int backlog);
    static int32_t accept(int32_t u, sockaddr* addr, int* addrlen);
    static int connect(int32_t u, const sockaddr* name, int namelen, int32_t forced_isn);
    static int close(int32_t u);
    static int getpeername(int32_t u, sockaddr* name, int* namelen);
    static int getsockname(int32_t u, sockaddr* name, int* namelen);
    static int getsockopt(int32_t u, int level, SRT_SOCKOPT optname, void* optval, int* optlen);
    static int setsockopt(int32_t u, int level, SRT_SOCKOPT optname, const void* optval, int optlen);
    static int send(int32_t u, const char* buf, int len, int flags);
    static int recv(int32_t u, char* buf, int len, int flags);
    static int sendmsg(int32_t u, const char* buf, int len, int ttl, bool inorder, uint64_t srctime);
    static int sendmsg2(int32_t u, const char* buf, int len, SRT_MsgCtrl_& ctrl);
    static int recvmsg(int32_t u, char* buf, int len, uint64_t& srctime);
    static int recvmsg2(int32_t u, char* buf, int len, SRT_MsgCtrl_& ctrl);
    static int64_t sendfile(int32_t u, std::fstream& ifs, int64_t& offset, int64_t size, int block);
    static int64_t recvfile(int32_t u, std::fstream& ofs, int64_t& offset, int64_t size, int block);
    static int64_t recvfile(int32_t u, std::fstream& ofs, int64_t& offset, int64_t size,
                            void (*progress)(int percent), int block);
    static int64_t recvfileout(int32_t u, int64_t& offset, int64_t size, void (*progress)(int socket, int percent),
                               int (*out)(char* data, int len, long position), int block);
    static int perfmon(int32_t u, CPerfMon* perf, bool clear);
    static int bstats(int32_t u, CBytePerfMon* perf, bool clear, bool instantaneous);
    static int getsockstate(int32_t u);
    static CUDT* getUDTHandle(int32_t u);
    static int epoll_create();
    static int epoll_add_usock(int eid, int32_t u, const int* events);
    static int epoll_update_usock(int eid, int32_t u, const int* events);
    static int epoll_add_ssock(int eid, int s, const int* events);
    static int epoll_update_ssock(int eid, int s, const int* events);
    static int epoll_remove_usock(int eid, int32_t u);
    static int epoll_remove_ssock(int eid, int s);
    static int epoll_wait(int eid, std::set<int32_t>* readfds, std::set<int32_t>* writefds, int64_t msTimeOut,
                          std::set<int>* lrfds, std::set<int>* lwfds);
    static int epoll_release(int eid);
    static int select(int nfds, std::set<int32_t>* readfds, std::set<int32_t>* writefds,
                      std::set<int32_t>* exceptfds, const timeval* timeout);
    static int selectEx(const std::vector<int32_t>& fds, std::vector<int32_t>* readfds,
                        std::vector<int32_t>* writefds, std::vector<int32_t>* exceptfds, int64_t msTimeOut);
    static int ping(const sockaddr* addr, int addrlen);
    static int getsndbuffer(int32_t u, size_t* blocks, size_t* bytes);
    static CUDTException& getlasterror();
    // Ids of every registered socket, ascending (read under the registry lock).
    static std::vector<int32_t> existingSockets();

    // -- options
    void setOpt(SRT_SOCKOPT opt, const void* optval, int optlen);
    void getOpt(SRT_SOCKOPT opt, void* optval, int& optlen);
    static bool setstreamid(int32_t u, const std::string& sid);
    static std::string getstreamid(int32_t u);
    std::string streamID() const;
    void setStreamIDText(const std::string& sid);
    std::string CONID() const;

    // -- set-up
    void open();
    void setListenState();
    void startConnectByQuickHandShake(const sockaddr* peer, int32_t forced_isn = 0);
    EConnectStatus processConnectResponse(const CPacket& response, CUDTException* eout, bool synchronous);
    EConnectStatus postConnect(const CPacket& response, bool rendezvous, CUDTException* eout, bool synchronous);
    void applyResponseSettings();
    // False (logged) when the response record holds values no connection
    // can work with (flow window, ISN, socket id).
    bool responseUsable(const char* where) const;
    // Rendezvous: one answer of the peer (the response record holds it),
    // one step of the state machine, the handshake side from the cookies.
    EConnectStatus processRendezvous(ref_t<CPacket> request, const CPacket& response, const sockaddr* peer,
                                     bool synchronous, EReadStatus read_status);
    void rendezvousSwitchState(ref_t<UDTRequestType> rsptype, ref_t<bool> needs_extension,
                               ref_t<bool> needs_hsrsp);
    void cookieContest();
    int rendezvousState() const { return m_RdvState; }
    void setRendezvousState(int s) { m_RdvState = s; }
    CHandShake& requestRecord() { return m_ConnReq; }
    bool prepareConnectionObjects(const CHandShake& hs, HandshakeSide side, CUDTException* eout);
    bool createCrypter(HandshakeSide side, bool bidirectional);
    void checkUpdateCryptoKeyLen(const char* loghdr, int32_t typefield);
    void acceptAndRespond(const sockaddr* peer, CHandShake* hs, const CPacket& hspkt);
    // The real HSRSP of this accepted connection for a repeated
    // CONCLUSION: writes record and blocks into `pkt` (capacity: its
    // length). False when it cannot be built.
    bool rewriteRepeatedResponse(CHandShake* hs, CPacket& pkt);
    int32_t bake(const sockaddr* addr, int32_t current_cookie = 0, int correction = 0);
    void addressAndSend(CPacket& pkt);
    void setQueues(CSndQueue* sq, CRcvQueue* rq);
    void setPeerCache(CPeerCache* c) { m_pCache = c; }

    // -- handshake extensions and negotiation
    bool createSrtHandshake(CPacket& pkt, CHandShake& hs, int srths_cmd, int srtkm_cmd, const uint32_t* kmdata,
                            size_t kmdata_wordsize);
    bool interpretSrtHandshake(const CHandShake& hs, const CPacket& hspkt, uint32_t* out_data, size_t* out_len);
    bool checkApplyFilterConfig(const std::string& peerconf);
    size_t fillSrtHandshake(uint32_t* srtdata, size_t srtlen, int msgtype, int hs_version);
    size_t fillSrtHandshake_HSREQ(uint32_t* srtdata, size_t srtlen, int hs_version);
    size_t fillSrtHandshake_HSRSP(uint32_t* srtdata, size_t srtlen, int hs_version);
    size_t prepareSrtHsMsg(int cmd, uint32_t* srtdata, size_t size);
    int processSrtMsg_HSREQ(const uint32_t* srtdata, size_t len, uint32_t ts, int hsv);
    int processSrtMsg_HSRSP(const uint32_t* srtdata, size_t len, uint32_t ts, int hsv);
    void updateAfterSrtHandshake(int srt_cmd, int hsv);
    void updateSrtRcvSettings();
    void updateSrtSndSettings() {}
    void sendSrtMsg(int cmd, uint32_t* srtdata_in = nullptr, size_t srtlen_in = 0);
    bool processSrtMsg(const CPacket* ctrlpkt);
    void considerLegacySrtHandshake(uint64_t timebase);
    void checkSndTimers(Whether2RegenKm regen = DONT_REGEN_KM);

    // -- congestion control
    void ConnectSignal(ETransmissionEvent tev, EventSlot sl);
    void DisconnectSignal(ETransmissionEvent tev);
    void EmitSignal(ETransmissionEvent tev, EventVariant var);
    void updateCC(ETransmissionEvent evt, EventVariant arg);
    // False when the packet filter cannot be set up (the connection is
    // then rejected).
    bool setupCC();

    // -- statistics
    void bstats(CBytePerfMon* perf, bool clear = true, bool instantaneous = false);
    void sample(CPerfMon* perf, bool clear = true);

    // -- locks
    void initSynch();
    void destroySynch();
    void releaseSynch();

    // -- CRcvQueueConnection / CRcvQueueListener / CSndListConnection
    int32_t socketID() const override { return m_SocketID; }
    CRNode* rcvListNode() override { return m_pRNode; }
    bool isConnected() const override { return m_bConnected.load(); }
    bool isBroken() const override { return m_bBroken.load(); }
    bool isClosing() const override { return m_bClosing.load(); }
    uint64_t lastReqTime() const override { return m_llLastReqTime.load(); }
    void connectorExpired() override;
    int processData(CUnit* unit) override;
    bool processCtrl(CPacket& packet) override;
    void checkTimers() override;
    bool updatePeerAddress(const sockaddr* addr) override;
    void processChannelFailure() override;
    UDTRequestType processConnectRequestByQuickHandShake(const sockaddr* addr, CPacket& packet) override;
    CSNode* sndListNode() override { return m_pSNode; }
    bool sndListReady() override { return m_bConnected && !m_bBroken; }
    int packData(CPacket& packet, uint64_t& nextSendTime) override;
    int packLostData(CPacket& packet, uint64_t& origintime);
    void copyPeerAddr(sockaddr_in6& out) override { out = peerAddrCopy(); }
    // A copy of the peer address (safe against a concurrent move).
    sockaddr_in6 peerAddrCopy() const;

    // -- transfer (control packets, data arrival, timers, delivery)
    void sendCtrl(UDTMessageType type, void* lparam = nullptr, void* rparam = nullptr, int size = 0);
    void sendLossReport(const std::vector<std::pair<int32_t, int32_t>>& ranges);
    void checkACKTimer(uint64_t now);
    void checkNAKTimer(uint64_t now);
    bool checkExpTimer(uint64_t now);
    void checkRexmitTimer(uint64_t now);
    void processClose();
    void close();
    void unlose(const CPacket& packet);
    void unlose(int32_t from, int32_t to);
    static void addLossRecord(std::vector<int32_t>& words, int32_t lo, int32_t hi);
    static void* tsbpd(void* param);
    void addEPoll(int eid);
    void removeEPoll(int eid);

    // -- receiving and sending calls
    int recv(char* buf, int len);
    int recvmsg(char* buf, int len, uint64_t& srctime);
    int recvmsg2(char* buf, int len, SRT_MsgCtrl_& ctrl);
    int receiveMessage(char* buf, int len, SRT_MsgCtrl_& ctrl);
    int receiveBuffer(char* buf, int len);
    int64_t recvfile(std::fstream& out, int64_t& offset, int64_t size, void (*progress)(int percent), int block);
    int64_t recvfile(std::fstream& out, int64_t& offset, int64_t size, int block = 7280000)
    {
        return recvfile(out, offset, size, nullptr, block);
    }
    int64_t recvfileout(int64_t& offset, int64_t size, void (*progress)(int socket, int percent),
                        int (*out)(char* data, int len, long position), int block = 7280000);
    int sendmsg(const char* data, int len, int ttl = -1, bool inorder = false, uint64_t srctime = 0);
    int sendmsg2(const char* data, int len, SRT_MsgCtrl_& ctrl);
    int64_t sendfile(std::fstream& in, int64_t& offset, int64_t size, int block = 364000);
    void checkNeedDrop(bool& congestion);

    // Bound of the ACK timing map (entries of ACKs the peer never echoed
    // beyond it are dropped, oldest first).
    static constexpr size_t MAX_ACK_TIMING = 1024;
    // Entries kept in the arrival map after each data packet.
    static constexpr size_t MAX_ARRIVALS = 150;
    struct Arrival
    {
        int32_t ts;        // the data packet's timestamp
        uint64_t arrival;  // local time, us
        int32_t gap;       // us until the next arrival
    };
    // For tests: the ACK timing map, the arrival map in order, the NAK
    // interval, the expiration count, the last skip-acknowledged sequence.
    std::map<int32_t, uint64_t>& ackTimingMap() { return m_AckTimingMap; }
    const std::deque<Arrival>& arrivals() const { return m_Arrivals; }
    uint64_t nakInterval() const { return m_ullNAKInt_tk; }
    int expCount() const { return m_iEXPCount; }
    int brokenCounter() const { return m_iBrokenCounter; }
    int32_t rcvLastSkipAck() const { return m_iRcvLastSkipAck; }
    int32_t rcvLastAck() const { return m_iRcvLastAck; }
    int reorderTolerance() const { return m_iReorderTolerance; }
    bool isShutdown() const { return m_bShutdown.load(); }
    bool peerHealthy() const { return m_bPeerHealth.load(); }
    uint64_t lingerExpiration() const { return m_ullLingerExpiration; }
    // Test hooks: pin the clocks of a state the tests start from.
    void setRtt(int rtt, int var) { m_iRTT = rtt; m_iRTTVar = var; }
    void setRcvCurrSeq(int32_t s) { m_iRcvCurrSeqNo = s; }
    void setLastRspTime(uint64_t t) { m_ullLastRspTime_tk = t; }
    void setLastSndTime(uint64_t t) { m_ullLastSndTime_tk = t; }
    void setPeerSrtVersion(uint32_t v) { m_lPeerSrtVersion = v; }
    void setLastFullAckTime(uint64_t t) { m_ullLastAckTime_tk = t; }
    // -- registry side (srtcore/core_registry.cpp)
    // Stops taking connection requests (a closed listener).
    void stopListening();
    void setIPversion(int v) { m_iIPversion = v; }
    const uint32_t* selfIP() const { return m_piSelfIP; }
    void clearLingerExpiration() { m_ullLingerExpiration = 0; }
    // Post-decrement of the broken counter.
    int decBrokenCounter() { return m_iBrokenCounter--; }
    int sndBufSizePkts() const { return m_iSndBufSize; }

    // -- state for the registry and tests
    void setSocketID(int32_t id) { m_SocketID = id; }
    void setClosing() { m_bClosing = true; }
    void setBroken() { m_bBroken = true; }
    bool isOpened() const { return m_bOpened; }
    bool isConnecting() const { return m_bConnecting; }
    bool isListening() const { return m_bListening; }
    int32_t peerID() const { return m_PeerID; }
    int rtt() const { return m_iRTT; }
    int rttVar() const { return m_iRTTVar; }
    int mss() const { return m_iMSS; }
    int maxPayloadSize() const { return m_iMaxSRTPayloadSize; }
    int32_t isn() const { return m_iISN; }
    int flowWindow() const { return m_iFlowWindowSize; }
    uint64_t startTime() const { return m_StartTime; }
    int64_t connSetupTime() const { return m_llConnSetupTime; }
    int arqLevel() const { return m_PktFilterRexmitLevel; }
    bool filterActive() const { return m_bPktFilterActive; }
    void setFilterActive(bool v) { m_bPktFilterActive = v; }
    const CHandShake& request() const { return m_ConnReq; }
    const CHandShake& response() const { return m_ConnRes; }
    CHandShake& responseRecord() { return m_ConnRes; }
    HandshakeSide handshakeSide() const { return m_SrtHsSide; }
    void setHandshakeSide(HandshakeSide s) { m_SrtHsSide = s; }
    CCryptoControl* crypter() const { return m_pCryptoControl; }
    Smoother& smoother() { return m_Smoother; }
    PacketFilter& packetFilter() { return m_PacketFilter; }
    CSndBuffer* sndBuffer() const { return m_pSndBuffer; }
    CRcvBuffer* rcvBuffer() const { return m_pRcvBuffer; }
    // Whether received data waits to be read (under the ACK lock, which
    // readers hold while they move the read position).
    bool hasUnreadData();
    CSndLossList* sndLossList() const { return m_pSndLossList; }
    CRcvLossList* rcvLossList() const { return m_pRcvLossList; }
    uint64_t sndInterval() const { return m_ullInterval_tk; }
    double congestionWindow() const { return m_dCongestionWindow; }
    uint64_t minNakInterval() const { return m_ullMinNakInt_tk; }
    int32_t rcvLatency() const { return m_iTsbPdDelay_ms; }
    int32_t peerLatency() const { return m_iPeerTsbPdDelay_ms; }
    bool tsbPdMode() const { return m_bTsbPd; }
    bool peerTsbPd() const { return m_bPeerTsbPd; }
    bool peerTLPktDrop() const { return m_bPeerTLPktDrop; }
    bool peerNakReport() const { return m_bPeerNakReport; }
    bool peerRexmitFlag() const { return m_bPeerRexmitFlag; }
    uint32_t peerSrtVersion() const { return m_lPeerSrtVersion; }
    uint64_t rcvPeerStartTime() const { return m_ullRcvPeerStartTime; }
    void setRcvPeerStartTime(uint64_t t) { m_ullRcvPeerStartTime = t; }
    int legacyHsRetries() const { return m_iSndHsRetryCnt; }
    std::string filterConfig() const { return m_OPT_PktFilterConfigString; }
    int payloadSizeOpt() const { return int(m_zOPT_ExpPayloadSize); }
    int passphraseLen() const { return int(m_CryptoSecret.len); }
    int bbrInitRate() const { return m_iBBRInitRate; }
    int bbrMinRate() const { return m_iBBRMinRate; }
    int sackFrequency() const { return m_iSackFrequency; }
    int nakRttMultiplier() const { return m_iNakRttMult; }
    int nakRttVarFactor() const { return m_iNakRttVarFactor; }
    int reuseMux() const { return m_iReuseMux; }
    int ipVersion() const { return m_iIPversion; }
    int64_t maxBW() const { return m_llMaxBW; }
    int32_t currSndSeq() const { return m_iSndCurrSeqNo; }
    int32_t rcvCurrSeq() const { return m_iRcvCurrSeqNo; }
    CRcvQueue* rcvQueue() const { return m_pRcvQueue; }
    CSndQueue* sndQueue() const { return m_pSndQueue; }
    pthread_mutex_t& connectionLock() { return m_ConnectionLock; }
    pthread_mutex_t& recvLock() { return m_RecvLock; }
    std::set<int>& pollIDs() { return m_sPollID; }

    // Counters (written by the worker without a common lock; relaxed atomics,
    // so that a statistics call may read them at any time).
    struct Stats
    {
        RelaxedAtomic<int64_t> sentTotal, recvTotal, sent, recv;
        RelaxedAtomic<int> sndLossTotal, rcvLossTotal, retransTotal, sentACKTotal, recvACKTotal, sentNAKTotal, recvNAKTotal;
        RelaxedAtomic<int> sndDropTotal, rcvDropTotal, rcvUndecryptTotal;
        RelaxedAtomic<int> sndLoss, rcvLoss, retrans, sentACK, recvACK, sentNAK, recvNAK, sndDrop, rcvDrop, rcvUndecrypt;
        RelaxedAtomic<uint64_t> bytesSentTotal, bytesRecvTotal, rcvBytesLossTotal, bytesRetransTotal, sndBytesDropTotal,
            rcvBytesDropTotal, rcvBytesUndecryptTotal;
        RelaxedAtomic<uint64_t> bytesSent, bytesRecv, rcvBytesLoss, bytesRetrans, sndBytesDrop, rcvBytesDrop, rcvBytesUndecrypt;
        RelaxedAtomic<int> sndFilterExtra, rcvFilterExtra, rcvFilterSupply, rcvFilterLoss;
        RelaxedAtomic<int> sndFilterExtraTotal, rcvFilterExtraTotal, rcvFilterSupplyTotal, rcvFilterLossTotal;
        RelaxedAtomic<uint64_t> sndDurationTotal, sndDuration, sndDurationCounter;
        RelaxedAtomic<int> rcvRetrans;
        RelaxedAtomic<int> reorderDistance;
        RelaxedAtomic<double> rcvAvgBelatedTime;
        RelaxedAtomic<int64_t> rcvBelated;
        RelaxedAtomic<uint64_t> lastSampleTime;
    } m_stats;
    // Bandwidth and delivery rates (the worker updates them; statistics
    // read them at any time).
    RelaxedAtomic<int> m_iBandwidth;
    RelaxedAtomic<int> m_iDeliveryRate;
    RelaxedAtomic<int> m_iByteDeliveryRate;
    CPktTimeWindow<16, 64> m_RcvTimeWindow;

    static constexpr int HS_EXT_BUFFER_WORDS = 26;   // KM answer buffer of the listener
    static constexpr int SRT_MAX_SID = 512;          // stream id option limit (bytes)
    static constexpr int SRT_MIN_MSS = 76;           // smallest MSS with a usable payload
    static constexpr int HDR_EXTRA = 44;             // IP + UDP + SRT header bytes per packet
    static constexpr int MAX_FILTER_TEXT = 512;      // SMOOTHER / FILTER block limit (bytes)

private:
    friend class LiveSmoother;
    friend class FileSmoother;
    friend class BBRSmoother;

    void construct();
    void clearData();
    void checkStatsState() const;
    void fillSenderState(double& period, int32_t& flow, int32_t& cwnd, int32_t& flight, double& rtt) const;
    void clearIntervalStats(uint64_t now);
    void copyOptionsFrom(const CUDT& l);
    void setTransType(int tt);
    bool setSmootherName(const std::string& name);
    // Random numbers from a generator seeded from the system's source.
    static uint32_t privateRandom();
    void readIntOpt(const void* optval, int optlen, int& out) const;
    static bool readBoolOpt(const void* optval, int optlen);
    void sendHandshakeAnswer(CPacket& packet, const sockaddr* addr, CHandShake& hs, bool fresh_ts);
    void setInitialSndSeq(int32_t isn);
    void setInitialRcvSeq(int32_t isn);
    void wakeConnectWaiters();
    bool processAck(CPacket& ctrlpkt);
    bool processNak(CPacket& ctrlpkt);
    void processHandshakeRepeat(CPacket& ctrlpkt);
    // The arrival map's entry for one data packet (timestamp ts, at now).
    void recordArrival(int32_t ts, uint64_t now);
    // Clears the read event when nothing more is ready; signals the
    // delivery thread in TSBPD mode.
    void afterRead(bool signalTsbPd);
    bool rcvReady();
    int receiveCall(char* buf, int len, SRT_MsgCtrl_& ctrl, const char* api);
    // recvfile (to ofs) and recvfileout (to out) in one loop.
    int64_t receiveFile(std::fstream* ofs, int64_t& offset, int64_t size, void (*progress)(int),
                        void (*progress2)(int, int), int (*out)(char*, int, long), int block);
    int rcvRead(char* buf, int len, SRT_MsgCtrl_* ctrl, bool stream = false);

    static std::atomic<CUDTRegistry*> s_pRegistry;

    // Identity and settable options.
    int32_t m_SocketID;
    int m_iSockType;
    int32_t m_PeerID;
    int m_iMaxSRTPayloadSize;
    size_t m_zOPT_ExpPayloadSize;
    int m_iMSS;
    bool m_bSynSending;
    bool m_bSynRecving;
    bool m_bConnectWait;
    int m_iFlightFlagSize;
    int m_iSndBufSize;
    int m_iRcvBufSize;
    linger_rec m_Linger;
    int m_iUDPSndBufSize;
    int m_iUDPRcvBufSize;
    int m_iIPversion;
    bool m_bRendezvous;
    int m_iConnTimeOut;
    int m_iSndTimeOut;
    int m_iRcvTimeOut;
    bool m_bReuseAddr;
    int m_iReuseMux;
    int64_t m_llMaxBW;
    int m_iIpTTL;
    int m_iIpToS;
    SRT_CRYPTO_SECRET m_CryptoSecret;
    int m_iSndCryptoKeyLen;
    bool m_bDataSender;
    bool m_bTwoWayData;
    uint64_t m_ullSndHsLastTime_us;
    int m_iSndHsRetryCnt;
    bool m_bMessageAPI;
    bool m_bOPT_TsbPd;
    int m_iOPT_TsbPdDelay;
    int m_iOPT_PeerTsbPdDelay;
    bool m_bOPT_TLPktDrop;
    int m_iOPT_SndDropDelay;
    std::string m_sStreamName;   // under m_StreamIdLock
    int m_iTsbPdDelay_ms;
    int m_iPeerTsbPdDelay_ms;
    bool m_bTLPktDrop;
    int64_t m_llInputBW;
    int m_iOverheadBW;
    bool m_bRcvNakReport;
    std::map<int32_t, uint64_t> m_HsResendMap;   // request timestamp -> send time
    CCryptoControl* m_pCryptoControl;
    CPeerCache* m_pCache;
    std::vector<EventSlot> m_Slots[TEV__SIZE];   // per event, in connection order
    Smoother m_Smoother;
    PacketFilter m_PacketFilter;
    std::string m_OPT_PktFilterConfigString;
    std::string m_PeerPktFilterConfigString;
    int m_PktFilterRexmitLevel;
    bool m_bPktFilterActive;

    // State flags (lock-free).
    std::atomic<bool> m_bListening;
    std::atomic<bool> m_bConnecting;
    std::atomic<bool> m_bConnected;
    std::atomic<bool> m_bClosing;
    std::atomic<bool> m_bShutdown;
    std::atomic<bool> m_bBroken;
    std::atomic<bool> m_bPeerHealth;
    std::atomic<bool> m_bOpened;
    int m_iBrokenCounter;
    int m_iEXPCount;
    // Written by the worker (ACKACK) under the ACK lock, read anywhere.
    RelaxedAtomic<int> m_iRTT;
    RelaxedAtomic<int> m_iRTTVar;
    uint64_t m_ullLingerExpiration;

    CHandShake m_ConnReq;
    CHandShake m_ConnRes;
    std::atomic<uint64_t> m_llLastReqTime;
    HandshakeSide m_SrtHsSide;
    int m_RdvState;
    uint32_t m_piSelfIP[4];

    CSndBuffer* m_pSndBuffer;
    CSndLossList* m_pSndLossList;

    // Sender state the worker changes while statistics read it.
    RelaxedAtomic<uint64_t> m_ullInterval_tk;
    RelaxedAtomic<int> m_iFlowWindowSize;
    RelaxedAtomic<double> m_dCongestionWindow;
    int32_t m_iSndLastFullAck;
    RelaxedAtomic<int32_t> m_iSndLastAck;
    int32_t m_iSndLastDataAck;
    RelaxedAtomic<int32_t> m_iSndCurrSeqNo;
    int32_t m_iSndLastAck2;
    uint64_t m_ullSndLastAck2Time;
    int32_t m_iISN;
    bool m_bPeerTsbPd;
    bool m_bPeerTLPktDrop;
    bool m_bPeerNakReport;
    bool m_bPeerRexmitFlag;
    int m_iReXmitCount;

    CRcvBuffer* m_pRcvBuffer;
    CRcvLossList* m_pRcvLossList;
    int m_iMaxReorderTolerance;

    int32_t m_iRcvLastAck;
    int32_t m_iRcvLastSkipAck;
    int32_t m_iRcvLastAckAck;
    int32_t m_iAckSeqNo;
    int32_t m_iRcvCurrSeqNo;
    uint64_t m_ullRcvPeerStartTime;

    uint32_t m_lSrtVersion;
    uint32_t m_lMinimumPeerSrtVersion;
    uint32_t m_lPeerSrtVersion;
    uint32_t m_lPeerSrtFlags;
    bool m_bTsbPd;
    pthread_t m_RcvTsbPdThread;
    bool m_bTsbPdThreadStarted;
    pthread_cond_t m_RcvTsbPdCond;

    pthread_mutex_t m_SendBlockLock;
    pthread_cond_t m_SendBlockCond;
    pthread_mutex_t m_RecvDataLock;
    pthread_cond_t m_RecvDataCond;
    pthread_mutex_t m_SendLock;
    pthread_mutex_t m_RecvLock;
    pthread_mutex_t m_RcvLossLock;
    pthread_mutex_t m_AckLock;
    pthread_mutex_t m_ConnectionLock;
    pthread_mutex_t m_RcvTsbPdStartupLock;
    mutable pthread_mutex_t m_StreamIdLock;
    mutable pthread_mutex_t m_PeerAddrLock;

    uint64_t m_StartTime;
    int64_t m_llConnSetupTime;

    uint64_t m_ullCPUFrequency;
    uint64_t m_ullNextACKTime_tk;
    uint64_t m_ullNextNAKTime_tk;
    uint64_t m_ullSYNInt_tk;
    uint64_t m_ullACKInt_tk;
    uint64_t m_ullNAKInt_tk;
    uint64_t m_ullLastRspTime_tk;
    uint64_t m_ullLastRspAckTime_tk;
    std::atomic<uint64_t> m_ullLastSndTime_tk;   // also written by close on the application thread
    uint64_t m_ullMinNakInt_tk;
    uint64_t m_ullMinExpInt_tk;
    uint64_t m_ullMaxNakInt_tk;
    int m_iPktCount;
    int m_iLightACKCount;

    uint32_t m_uKmRefreshRatePkt;
    uint32_t m_uKmPreAnnouncePkt;

    CSndQueue* m_pSndQueue;
    CRcvQueue* m_pRcvQueue;
    sockaddr_in6 m_PeerAddr;   // under m_PeerAddrLock when it moves
    bool m_bHavePeerAddr;
    CSNode* m_pSNode;
    CRNode* m_pRNode;
    std::set<int> m_sPollID;

    uint64_t m_ullLastSackTime;
    int m_iSackPktCount;

    // Transfer state. Guarded by m_AckLock: the ACK window, the ACK timing
    // map, the RTT update, the receive buffer's positions and the
    // send-side sequences. Guarded by m_RcvLossLock: the receiver loss
    // list and m_FreshLoss. Only the receive worker touches the arrival
    // map, the sack counters and the reorder counters.
    CACKWindow<1024> m_ACKWindow;
    std::map<int32_t, uint64_t> m_AckTimingMap;   // ACK timestamp -> send time (us)
    std::deque<Arrival> m_Arrivals;               // in arrival-timestamp order (cyclic)
    std::deque<CRcvFreshLoss> m_FreshLoss;
    uint64_t m_ullLastAckTime_tk;                 // last ACK that carried rates
    uint64_t m_ullLastWarningTime;
    int32_t m_iSndLastAckAckNo;                   // ACK number last answered
    int32_t m_iSndLargestLostSeq;
    int32_t m_iLastDecSeq;
    uint64_t m_ullSndDurationClock;
    int32_t m_iRcvCurrPhySeqNo;
    int m_iReorderTolerance;
    int m_iConsecEarlyDelivery;
    int m_iConsecOrderedDelivery;
    std::atomic<bool> m_bTsbPdAckWakeup;

    int m_iBBRInitRate;
    int m_iBBRMinRate;
    int m_iSackFrequency;
    int m_iNakRttMult;
    int m_iNakRttVarFactor;
};

#endif
