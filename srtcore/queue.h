// Receive-side building blocks of a multiplexer: the pooled receive units
// and the three small lists the receive worker uses to find connections
// (socket map), to pace their timers (receive-timer list) and to keep the
// sockets that are still connecting (connector queue).
#ifndef MORVU_SRTCORE_QUEUE_H
#define MORVU_SRTCORE_QUEUE_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <list>

#include "srtcore/common.h"
#include "srtcore/packet.h"

class CRcvQueueConnection;

// One receive slot: a packet whose payload lies in the pool's block buffer.
class CUnit
{
public:
    enum Flag
    {
        FREE = 0,     // in the pool, may be handed out
        GOOD = 1,     // held by a receive buffer
        PASSACK = 2,  // read by the application, kept until acknowledged
        DROPPED = 3   // held, but its message was dropped
    };

    CPacket m_Packet;
    // Written by the receive buffers (worker and reader threads), read by
    // the worker when it looks for a free unit.
    std::atomic<int> m_iFlag{FREE};
};

// Pool of receive units, grown by whole blocks and never shrunk.
class CUnitQueue
{
public:
    CUnitQueue();
    ~CUnitQueue();

    CUnitQueue(const CUnitQueue&) = delete;
    CUnitQueue& operator=(const CUnitQueue&) = delete;

    // First block of `count` units with `mss` payload bytes each. Returns 0,
    // or -1 (nothing kept) when allocation fails or the sizes are unusable.
    int init(int count, int mss, int version);

    // Adds a block of the first block's size when at least 90% of the
    // units are held (counted from the flags). 0 when a block was added.
    int increase();

    // Not supported: the pool never shrinks. Always -1.
    int shrink();

    // A unit whose flag is FREE, or none. The flag stays FREE: the receive
    // buffer that keeps the unit marks it.
    CUnit* getNextAvailUnit();

    // The in-use count is a hint kept by the receive buffers.
    void incCount() { ++m_iCount; }
    void decCount() { --m_iCount; }

    int size() const { return m_iSize; }
    int count() const { return m_iCount; }
    int getMSS() const { return m_iMSS; }
    int getIPversion() const { return m_iIPversion; }

    struct CQEntry
    {
        CUnit* m_pUnit;    // units of this block
        char* m_pBuffer;   // their payloads: unit i at i * MSS
        int m_iSize;       // units in this block
        CQEntry* m_pNext;  // circular
    };

    CQEntry* m_pQEntry;      // first block
    CQEntry* m_pCurrQueue;   // block of the current unit
    CQEntry* m_pLastQueue;   // last block
    CUnit* m_pAvailUnit;     // where the next search starts
    int m_iSize;             // total units
    std::atomic<int> m_iCount; // units in use (hint)
    int m_iMSS;              // payload bytes per unit
    int m_iIPversion;

private:
    static CQEntry* makeBlock(int count, int mss);
    static void freeBlock(CQEntry* block);
};

// Socket id -> connection, for the receive worker only (no lock).
class CHash
{
public:
    CHash();
    ~CHash();

    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    // `size` empty buckets (at least one).
    void init(int size);

    // Connection of the most recently inserted entry with this id, or none.
    CRcvQueueConnection* lookup(int32_t id);

    // New entry at the front of the id's bucket (no duplicate check).
    void insert(int32_t id, CRcvQueueConnection* u);

    // Removes the most recently inserted entry with this id, if any.
    void remove(int32_t id);

private:
    struct CBucket
    {
        int32_t m_iID;
        CRcvQueueConnection* m_pUDT;
        CBucket* m_pNext;
    };

    CBucket** bucketOf(int32_t id) const;
    // Deletes every entry and the bucket array.
    void releaseBuckets();

    CBucket** m_pBucket;
    int m_iHashSize;
};

// A connection's place in the receive-timer list; owned by the connection.
class CRNode
{
public:
    CRcvQueueConnection* m_pUDT = nullptr;
    uint64_t m_llTimeStamp_tk = 0;   // last timer check (CTimer::getTime)
    CRNode* m_pPrev = nullptr;
    CRNode* m_pNext = nullptr;
    // Set by the connection before it is handed to the receive queue,
    // cleared by the worker when it drops the connection from the list.
    std::atomic<bool> m_bOnList{false};
};

// Connections ordered by their last timer check, oldest at the head. Used
// by the receive worker only (no lock).
class CRcvUList
{
public:
    CRcvUList();
    ~CRcvUList();

    CRcvUList(const CRcvUList&) = delete;
    CRcvUList& operator=(const CRcvUList&) = delete;

    // Stamps the node with now and appends it at the tail. A node that is
    // already linked is moved to the tail instead of being linked twice.
    void insert(CRNode* n);

    // When the node is on the list, unlinks it and clears its links. The
    // on-list flag is left to the caller.
    void remove(CRNode* n);

    // When the node is on the list, stamps it with now and moves it to the
    // tail.
    void update(CRNode* n);

    // The same operations by connection, for a connection type that keeps
    // its node as `m_pRNode`.
    template <class Conn> void insert(const Conn* u) { insert(u->m_pRNode); }
    template <class Conn> void remove(const Conn* u) { remove(u->m_pRNode); }
    template <class Conn> void update(const Conn* u) { update(u->m_pRNode); }

    CRNode* m_pUList;   // head: checked longest ago
    CRNode* m_pLast;    // tail

private:
    bool isLinked(const CRNode* n) const { return n == m_pUList || n->m_pPrev != nullptr; }
    void unlink(CRNode* n);
    void append(CRNode* n);
};

// Sockets still connecting (callers, rendezvous), with peer address and
// deadline. Shared by the worker and application threads, under its lock.
class CRendezvousQueue
{
public:
    // What the queue needs of a connecting socket. Installed by the owner
    // of the queue; the calls are made with the queue's lock held.
    class ConnectorHooks
    {
    public:
        virtual ~ConnectorHooks() {}
        // CTimer::getTime of the connection's last connection request.
        virtual uint64_t lastRequestTime(CRcvQueueConnection* u) = 0;
        // The connector's deadline passed: clear its connecting flag and
        // raise the error event for the socket id on event polling.
        virtual void onExpired(CRcvQueueConnection* u, int32_t id) = 0;
    };

    CRendezvousQueue();
    ~CRendezvousQueue();

    CRendezvousQueue(const CRendezvousQueue&) = delete;
    CRendezvousQueue& operator=(const CRendezvousQueue&) = delete;

    void setHooks(ConnectorHooks* hooks);

    // Appends an entry; the address is copied (16 bytes for AF_INET, else 28).
    void insert(int32_t id, CRcvQueueConnection* u, int ipversion, const sockaddr* addr, uint64_t ttl);

    // Removes the first entry with this id. With lock=false the caller
    // holds the queue's lock (see lock()).
    void remove(int32_t id, bool lock = true);

    // First entry of the address's family whose peer address (port and
    // address) equals `addr` and whose id equals `id` (any id when `id` is
    // 0; `id` then receives the entry's id). Its connection, or none.
    CRcvQueueConnection* retrieve(const sockaddr* addr, int32_t& id);

    // Expires connectors: an entry is looked at when the read produced a
    // packet addressed to it, or when its last connection request is more
    // than 250 ms old; a looked-at entry whose deadline has come is
    // removed after the hooks were told. The connect status is unused.
    void updateConnStatus(EReadStatus rst, EConnectStatus cst, const CPacket& response);

    // Number of queued connectors.
    size_t size() const;

    pthread_mutex_t& lock() { return m_RIDVectorLock; }

    static constexpr uint64_t REQUEST_RECHECK_US = 250000;

private:
    struct CRL
    {
        int32_t m_iID;
        CRcvQueueConnection* m_pUDT;
        int m_iIPversion;
        sockaddr_in6 m_PeerAddr;   // room for either family
        uint64_t m_ullTTL;         // deadline, CTimer::getTime
    };

    void removeLocked(int32_t id);

    std::list<CRL> m_lRendezvousID;
    mutable pthread_mutex_t m_RIDVectorLock;
    ConnectorHooks* m_pHooks;
};

#endif
