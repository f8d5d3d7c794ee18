// Receive side of a multiplexer: the receive queue and its worker thread
// "SRT:RcvQ:worker", the only reader of the multiplexer's UDP channel.
//
// For every datagram the worker reads into a unit of the unit pool it decides
// where the packet goes:
//   - destination id with bit 31 set: ignored;
//   - id 0 (connection request): to the listener's handshake code, or, with
//     no listener, stored for a connecting socket at the sender's address;
//   - id of a connected socket: to that connection's control or data
//     processing;
//   - id of a socket that is still connecting: stored, control packets for
//     the connecting thread (recvfrom), data packets for the connection
//     once it is connected (delivered when the worker takes it over).
// Between reads it runs the timers of every connection (at least every
// 100 ms) and expires connectors whose deadline has passed.
//
// Connections and listeners are seen through two narrow interfaces,
// CRcvQueueConnection and CRcvQueueListener, which the connection object
// implements. In the lists of queue.h (socket map, receive-timer list,
// connector queue), which hold `CRcvQueueConnection*`, the receive queue stores the
// connection's CRcvQueueConnection pointer as an opaque handle (see
// rcvConnHandle); only the receive queue puts entries into them.
#ifndef MORVU_SRTCORE_RCVQUEUE_H
#define MORVU_SRTCORE_RCVQUEUE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "srtcore/common.h"
#include "srtcore/handshake.h"
#include "srtcore/packet.h"
#include "srtcore/queue.h"

class CChannel;

// What the receive worker needs of a connection: a connected socket (in the
// socket map and the receive-timer list) or a connecting one (a connector).
// Every call is made on the worker thread unless said otherwise.
class CRcvQueueConnection
{
public:
    virtual ~CRcvQueueConnection() {}

    virtual int32_t socketID() const = 0;

    // The connection's receive-timer list node (owned by the connection).
    // Before handing itself over with CRcvQueue::setNewEntry the connection
    // sets the node's on-list flag; the worker clears it when it drops the
    // connection from the list, after which it no longer touches the
    // connection. The worker sets the node's m_pUDT to the connection's
    // handle.
    virtual CRNode* rcvListNode() = 0;

    // State flags. They may change on other threads at any time.
    virtual bool isConnected() const = 0;
    virtual bool isBroken() const = 0;
    virtual bool isClosing() const = 0;

    // CTimer::getTime of the last connection request this connector sent.
    // Called with the connector lock held.
    virtual uint64_t lastReqTime() const = 0;

    // The connector's deadline passed: clear the connecting flag and raise
    // the error event for the socket on event polling. Called with the
    // connector lock held: must not take the connection lock, and may
    // remove the connector only with removeConnector(id, false).
    virtual void connectorExpired() = 0;

    // Data packet addressed to the connected socket; the unit belongs to
    // the multiplexer's pool (the receive buffer may keep it). 0 when the
    // packet was newly stored.
    virtual int processData(CUnit* unit) = 0;

    // Control packet addressed to the connected socket. True when the
    // packet passed the connection's checks (it belongs to this peer
    // session and was acted on); only such a packet may move the peer
    // address.
    virtual bool processCtrl(CPacket& packet) = 0;

    // Periodic work (ACK, NAK, keep-alive, expiry).
    virtual void checkTimers() = 0;

    // The peer was seen at `addr` (by a packet that the connection accepted
    // from there). When `addr` differs from the stored peer address (port
    // and address, by the IP version) the stored address is replaced, safe
    // against threads that send to the peer at the same moment. Returns
    // whether it changed.
    virtual bool updatePeerAddress(const sockaddr* addr) = 0;

    // The multiplexer's UDP socket failed for good: nothing will be received
    // any more. Break the connection (or fail the connect) and wake its
    // waiters. Called on the worker thread, for connectors with the
    // connector lock held (as connectorExpired): must not take the
    // connection lock.
    virtual void processChannelFailure() = 0;
};

// What the receive worker needs of the multiplexer's listening socket.
class CRcvQueueListener
{
public:
    virtual ~CRcvQueueListener() {}

    virtual int32_t socketID() const = 0;

    // Handles one connection request from `addr` (the packet may be
    // rewritten and sent as the answer). Returns the request type as
    // answered; URQ_FAILURE_TYPES (1000) and above are refusals. Called on
    // the worker thread with the listener lock held: must not call
    // setListener or removeListener.
    virtual UDTRequestType processConnectRequestByQuickHandShake(const sockaddr* addr, CPacket& packet) = 0;

    // See CRcvQueueConnection::processChannelFailure. Called with the
    // listener lock held, like the handshake call.
    virtual void processChannelFailure() = 0;
};

class CRcvQueue : private CRendezvousQueue::ConnectorHooks
{
public:
    // Locks and the pass condition; no thread yet.
    CRcvQueue();
    // Sets the closing flag and joins the worker, then frees every stored
    // packet, the lists and the unit pool.
    ~CRcvQueue();

    CRcvQueue(const CRcvQueue&) = delete;
    CRcvQueue& operator=(const CRcvQueue&) = delete;

    // Unit pool of `qsize` units of `payload` bytes for IP version
    // `version`, socket map of `hsize` buckets, the channel and the
    // multiplexer's timer; then starts the worker "SRT:RcvQ:worker".
    // Throws CUDTException (3, 2) when the unit pool cannot be allocated
    // (no worker is started) and (3, 1) when the thread cannot be created.
    // With no channel there is nothing to read and no worker is started:
    // the caller may then drive the worker's steps itself
    // (worker_ProcessUnit, worker_ProcessIdle).
    void init(int qsize, int payload, int version, int hsize, CChannel* cc, CTimer* t);
    // Ends and joins the worker (before the channel is closed: the worker
    // must never read a closed or reused descriptor). Idempotent.
    void stop();

    // Listener of the multiplexer. setListener: -1 when one is set already.
    int setListener(CRcvQueueListener* l);
    // Clears the listener when it is `l`; waits for a handshake in progress.
    void removeListener(const CRcvQueueListener* l);

    // Adds a connecting socket, with its peer address and deadline
    // (CTimer::getTime), to the connector queue.
    void registerConnector(int32_t id, CRcvQueueConnection* u, int ipversion, const sockaddr* addr, uint64_t ttl);
    // Removes the socket from the connector queue (`should_lock` false: the
    // caller holds the connector lock) and frees its stored control
    // packets. Its stored data packets stay when the socket has become
    // connected (set as a new entry before): the worker hands them to the
    // connection, in arrival order, when it takes the new entry over.
    // Otherwise the worker frees them.
    void removeConnector(int32_t id, bool should_lock = true);

    // A connected socket to be added to the socket map and the receive-timer
    // list by the worker, in arrival order.
    void setNewEntry(CRcvQueueConnection* u);
    bool ifNewEntry();
    CRcvQueueConnection* getNewEntry();

    // Oldest stored control packet of the connecting socket `id`, copied into
    // `packet`, whose length on entry is its payload capacity. Waits up to
    // 30 ms for one. Returns the payload length, or -1 (length set to -1)
    // when none came or the stored packet was larger than the capacity (it
    // is then discarded).
    int recvfrom(int32_t id, CPacket& packet);

    // Asks the worker to take every connection that is no longer connected,
    // or is broken or closing, off its lists at its next pass instead of
    // when its turn in the timer order comes (up to TIMER_PERIOD_US later).
    // Any thread, no lock taken.
    void requestDropPass() { m_bDropPass = true; }

    // The unit pool (for the connections' receive buffers).
    CUnitQueue* unitQueue() { return &m_UnitQueue; }
    int getPayloadSize() const { return m_iPayloadSize; }

    // The channel failed for good; the connections were broken.
    bool channelFailed() const { return m_bChannelFailed; }

    // One pass of the worker for a packet read into `unit` from `addr`
    // (status RST_OK), and for a read that brought nothing: new entries are
    // taken over, the packet dispatched, then the timer pass and the
    // connector expiry run. Only for a queue without worker (see init).
    EConnectStatus worker_ProcessUnit(CUnit* unit, const sockaddr* addr);
    void worker_ProcessIdle();

    // Stored packets of a socket. storedCtrlCount may be called from any
    // thread; storedDataCount only on the worker or on a queue without one.
    size_t storedCtrlCount(int32_t id);
    size_t storedDataCount(int32_t id) const;

    // A control FIFO takes a packet while it holds at most this many.
    static constexpr size_t MAX_STORED_CTRL = 16;
    // Data packets kept for one connecting socket; later ones are dropped.
    static constexpr size_t MAX_STORED_DATA = 256;
    // How long recvfrom waits for a stored control packet.
    static constexpr uint64_t RECVFROM_WAIT_US = 30000;
    // A connection's timers run at least this often.
    static constexpr uint64_t TIMER_PERIOD_US = 100000;
    // Timer passes skipped after packets that were not dispatched are made
    // up after this long.
    static constexpr uint64_t TIMER_MAKEUP_US = 10000;
    // Sleep between passes once the channel has failed, and after repeated
    // transient read errors.
    static constexpr uint64_t FAILED_PASS_US = 1000;

private:
    typedef std::map<int32_t, std::deque<CPacket*> > PacketFifos;

    static void* worker(void* param);
    void workerLoop();

    EReadStatus worker_RetrieveUnit(int32_t& id, CUnit*& unit, sockaddr* addr);
    EConnectStatus worker_ProcessConnectionRequest(CUnit* unit, const sockaddr* addr);
    EConnectStatus worker_ProcessAddressedPacket(int32_t id, CUnit* unit, const sockaddr* addr);
    EConnectStatus worker_TryAsyncRend_OrStore(int32_t id, CUnit* unit, const sockaddr* addr);
    void storeCtrlPkt(int32_t id, CPacket* pkt);
    void storeDataPkt(int32_t id, CPacket* pkt);
    bool dataPktAvail(int32_t id, const CUnit* unit) const;
    int processAvailDataPkt(CRcvQueueConnection* u, int32_t id, CUnit* current);

    // Loop steps 2 to 5 for one read result.
    EConnectStatus worker_ProcessRead(EReadStatus rst, CUnit* unit, const sockaddr* addr);
    // New entries into the socket map and timer list, each given the data
    // stored for it while it was connecting; stored data of connectors that
    // went away freed. `current`: the unit of a packet being dispatched
    // (kept from the stored data's delivery), or none.
    void worker_TakeEntries(CUnit* current = nullptr);
    void worker_MoveNewEntries(CUnit* current = nullptr);
    void worker_TimerPass();
    void worker_DropPass();
    void worker_ExpireConnectors(EReadStatus rst, EConnectStatus cst, const CPacket& pkt);
    void worker_DropConnection(CRNode* n, CRcvQueueConnection* u);
    void dropStoredData(int32_t id);
    void dropStoredCtrl(int32_t id);

    // Read errors.
    static bool isTransientReadError(int err);
    void worker_ChannelFailure(int err);
    void worker_BreakAll();

    // Connector queue hooks (worker thread, connector lock held).
    uint64_t lastRequestTime(CRcvQueueConnection* u) override;
    void onExpired(CRcvQueueConnection* u, int32_t id) override;

    static std::string addrStr(const sockaddr* addr);
    static std::string packetInfo(const CPacket& pkt);

    // 1. worker thread
    pthread_t m_WorkerThread;
    bool m_bWorkerStarted;

    // 2. unit pool
    CUnitQueue m_UnitQueue;

    // 3. receive-timer list, 4. socket map
    CRcvUList* m_pRcvUList;
    CHash* m_pHash;

    // 5. channel, 6. the multiplexer's timer
    CChannel* m_pChannel;
    CTimer* m_pTimer;

    // 7. payload capacity of each unit
    int m_iPayloadSize;

    // 8. closing flag
    std::atomic<bool> m_bClosing;

    // 9. listener lock, 10. listener
    pthread_mutex_t m_LSLock;
    CRcvQueueListener* m_pListener;

    // 11. connector queue
    CRendezvousQueue* m_pRendezvousQueue;

    // 12. new entries, 13. their lock
    std::vector<CRcvQueueConnection*> m_vNewEntry;
    pthread_mutex_t m_IDLock;
    std::atomic<bool> m_bNewEntry;

    // 14. stored control packets, 15. pass lock, 16. pass condition
    PacketFifos m_mBuffer;
    pthread_mutex_t m_PassLock;
    pthread_cond_t m_PassCond;

    // 17. stored data packets of connecting sockets (worker only)
    PacketFifos m_mDataBuffer;

    // Connectors with their connections, as queued in the connector queue
    // (guarded by the connector lock); for breaking them when the channel
    // fails.
    std::map<int32_t, CRcvQueueConnection*> m_mConnectors;
    // Ids removed as connectors, whose stored data the worker frees unless
    // they became connected (under the pass lock).
    std::vector<int32_t> m_vRemovedConnectors;
    // Connectors expired in the current pass (worker only).
    std::vector<int32_t> m_vExpired;

    // Read errors and channel failure.
    std::atomic<bool> m_bChannelFailed;
    const CRcvQueueListener* m_pFailureToldListener;   // under m_LSLock
    int m_iTransientErrors;        // consecutive transient read errors
    int m_iLastReadErrno;          // errno of the last failed read
    uint64_t m_ullLastTimerPass;   // worker only
    std::atomic<bool> m_bDropPass; // requestDropPass: a drop pass is due
    CPacket m_NoPacket;            // stands for "no packet" in connector expiry
};

#endif
