// The process-wide registry of SRT sockets: ids, sockets, multiplexers,
// binding and listening, connecting and accepting, closing and the "SRT:GC"
// collector, select and the epoll entry points, and the peer cache.
//
// Lock order (outermost first):
//   CUDTSocket::m_ControlLock      (one socket: bind, listen, connect, close, addresses)
//   CUDTUnited::m_ControlLock      (socket table, closed table, peer records, multiplexers)
//   CUDTSocket::m_AcceptLock       (a listener's queued and accept sets)
//   CEPoll's lock                  (inside update_events and the watcher calls)
// Taken alone, never with another registry lock: m_IDLock (id generator),
// m_InitLock (start count, collector start and stop), m_GCStopLock (closing
// flag). The connection locks (connection -> send -> receive -> ACK ->
// receiver loss) are taken inside these.
// Rules that keep the order free of cycles:
//   - nothing waits for a receive queue's listener lock, joins a thread or
//     deletes a queue while holding m_ControlLock: sockets leave the tables
//     under it, and are closed, deleted and their multiplexers released
//     after it is released;
//   - a connecting socket's control lock is released during the handshake,
//     so that close from another thread never waits for it.
#ifndef MORVU_SRTCORE_API_H
#define MORVU_SRTCORE_API_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "srtcore/channel.h"
#include "srtcore/common.h"
#include "srtcore/core.h"
#include "srtcore/epoll.h"
#include "srtcore/rcvqueue.h"
#include "srtcore/sndqueue.h"

// One registered socket.
class CUDTSocket
{
public:
    CUDTSocket();
    ~CUDTSocket();
    CUDTSocket(const CUDTSocket&) = delete;
    CUDTSocket& operator=(const CUDTSocket&) = delete;

    std::atomic<int> m_Status;          // SRT_SOCKSTATUS
    std::atomic<uint64_t> m_TimeStamp;  // when closed or broken (us)
    int m_iIPversion;
    sockaddr* m_pSelfAddr;              // under m_ControlLock after bind
    sockaddr* m_pPeerAddr;              // under m_ControlLock
    int32_t m_SocketID;
    int32_t m_ListenSocket;             // 0 for application sockets
    int32_t m_PeerID;
    int32_t m_iISN;
    CUDT* m_pUDT;                       // owned
    std::set<int32_t>* m_pQueuedSockets;  // listeners; under m_AcceptLock
    std::set<int32_t>* m_pAcceptSockets;  // listeners; under m_AcceptLock
    pthread_cond_t m_AcceptCond;
    pthread_mutex_t m_AcceptLock;
    unsigned int m_uiBackLog;
    int m_iMuxID;                       // -1 none; under the registry's control lock
    pthread_mutex_t m_ControlLock;

    size_t addrLen() const { return m_iIPversion == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
    // The key of the peer records (peer ISN + peer id << 30, 32-bit wrap).
    int64_t peerKey() const { return peerKey(m_PeerID, m_iISN); }
    static int64_t peerKey(int32_t id, int32_t isn)
    {
        return int64_t(int32_t(uint32_t(isn) + (uint32_t(id) << 30)));
    }
};

// One UDP endpoint shared by sockets (held by value in the registry).
class CMultiplexer
{
public:
    CMultiplexer()
        : m_pSndQueue(nullptr), m_pRcvQueue(nullptr), m_pChannel(nullptr), m_pTimer(nullptr), m_iPort(0),
          m_iIPversion(AF_INET), m_iIpTTL(-1), m_iIpToS(-1), m_iMSS(1500), m_iRefCount(1), m_bReusable(false),
          m_iID(-1)
    {
    }

    // Stops the receive worker (joined), then closes the channel and
    // deletes queues, timer and channel. Never under the registry's lock.
    void release();

    CSndQueue* m_pSndQueue;
    CRcvQueue* m_pRcvQueue;
    CChannel* m_pChannel;
    CTimer* m_pTimer;
    int m_iPort;
    int m_iIPversion;
    int m_iIpTTL;
    int m_iIpToS;
    int m_iMSS;
    int m_iRefCount;
    bool m_bReusable;
    int m_iID;
};

// Bounded store of peer measurements (at most MAX_SIZE - 1 entries).
class CInfoCache : public CPeerCache
{
public:
    static constexpr int MAX_SIZE = 1024;
    static constexpr int HASH_SIZE = 3072;

    CInfoCache();
    ~CInfoCache() override;
    CInfoCache(const CInfoCache&) = delete;
    CInfoCache& operator=(const CInfoCache&) = delete;

    int lookup(CInfoBlock* ib) override;
    void update(const CInfoBlock* ib) override;
    int size();

private:
    typedef std::list<CInfoBlock*> Entries;
    std::list<CInfoBlock*> m_StorageList;                 // newest first
    std::vector<std::list<Entries::iterator> > m_vHashPtr;  // buckets
    int m_iMaxSize;
    int m_iHashSize;
    int m_iCurrSize;
    pthread_mutex_t m_Lock;   // guards all of the above
};

class CUDTUnited : public CUDTRegistry
{
public:
    CUDTUnited();
    ~CUDTUnited() override;
    CUDTUnited(const CUDTUnited&) = delete;
    CUDTUnited& operator=(const CUDTUnited&) = delete;

    static constexpr int32_t MAX_SOCKET_ID = 1 << 30;   // ids wrap back below it
    static constexpr uint64_t CLOSED_KEEP_US = 1000000;
    static constexpr uint64_t LISTENER_KEEP_US = 3000000;

    int startup();
    int cleanup();
    int32_t newSocket(int af, int type);

    int bind(int32_t u, const sockaddr* name, int namelen);
    int bind(int32_t u, int udpsock);
    int listen(int32_t u, int backlog);
    int32_t accept(int32_t listen, sockaddr* addr, int* addrlen);
    int connect(int32_t u, const sockaddr* name, int namelen, int32_t forced_isn = 0);
    int close(int32_t u);
    int getpeername(int32_t u, sockaddr* name, int* namelen);
    int getsockname(int32_t u, sockaddr* name, int* namelen);

    int select(std::set<int32_t>* readfds, std::set<int32_t>* writefds, std::set<int32_t>* exceptfds,
               const timeval* timeout);
    int selectEx(const std::vector<int32_t>& fds, std::vector<int32_t>* readfds, std::vector<int32_t>* writefds,
                 std::vector<int32_t>* exceptfds, int64_t msTimeOut);

    int epoll_create();
    int epoll_add_usock(int eid, int32_t u, const int* events = nullptr);
    int epoll_update_usock(int eid, int32_t u, const int* events = nullptr);
    int epoll_remove_usock(int eid, int32_t u);
    int epoll_add_ssock(int eid, int s, const int* events = nullptr);
    int epoll_update_ssock(int eid, int s, const int* events = nullptr);
    int epoll_remove_ssock(int eid, int s);
    int epoll_wait(int eid, std::set<int32_t>* readfds, std::set<int32_t>* writefds, int64_t msTimeOut,
                   std::set<int>* lrfds = nullptr, std::set<int>* lwfds = nullptr);
    int epoll_release(int eid);

    CUDTSocket* locate(int32_t u);
    CUDTSocket* locate(const sockaddr* peer, int32_t id, int32_t isn);
    CUDT* lookup(int32_t u);
    int getStatus(int32_t u);
    // Ids of the socket table, ascending, read under the control lock.
    std::vector<int32_t> existingSockets()
    {
        CGuard cg(m_ControlLock);
        std::vector<int32_t> ids;
        for (Sockets::const_iterator i = m_Sockets.begin(); i != m_Sockets.end(); ++i)
            ids.push_back(i->first);
        return ids;
    }

    void setError(CUDTException* e);
    CUDTException* getError();
    static std::string CONID(int32_t id);

    // -- CUDTRegistry
    CUDT* lookupUDT(int32_t id) override;
    int socketState(int32_t id) override { return getStatus(id); }
    void connect_complete(int32_t id) override;
    int newConnection(int32_t listen, const sockaddr* peer, CHandShake* hs, CPacket& pkt) override;
    CEPoll& epoll() override { return m_EPoll; }

    CInfoCache* cache() { return m_pCache; }

    // -- inspection (tests and diagnostics)
    size_t socketCount();
    size_t closedCount();
    size_t muxCount();
    // Reference count of the multiplexer of a socket; -1 none.
    int muxRefCount(int32_t u);
    int muxID(int32_t u);
    int startCount();
    // The id generator (under the id lock); tests move it to the wrap.
    void setIdGenerator(int32_t v);

    // One collector step (normally run by "SRT:GC" once a second).
    void checkBrokenSockets();

private:
    typedef std::map<int32_t, CUDTSocket*> Sockets;

    struct Removal
    {
        CUDTSocket* sock;
        int muxid;
    };

    int32_t generateSocketID();
    void updateMux(CUDTSocket* s, const sockaddr* addr = nullptr, const int* udpsock = nullptr);
    void updateListenerMux(CUDTSocket* s, const CUDTSocket* ls);
    void bindOpened(CUDTSocket* s, const sockaddr* name, const int* udpsock);
    void selfAddressFromMux(CUDTSocket* s);
    // Moves a socket to the closed table (control lock held).
    void moveToClosed(Sockets::iterator i, uint64_t now);
    void unqueueFromListener(CUDTSocket* s);
    // Takes a socket out of the closed table (control lock held); what it
    // leaves to finishRemovals goes into `out`.
    void removeSocket(int32_t u, std::vector<Removal>& out, std::vector<CUDT*>& toclose);
    // Closes and deletes the sockets and releases their multiplexers
    // (control lock not held).
    void finishRemovals(std::vector<Removal>& out, std::vector<CUDT*>& toclose);
    void releaseMuxRef(int muxid, int32_t sockid, std::vector<CMultiplexer>& dead);
    // Lets the multiplexer's worker drop a deletable socket from its lists
    // at once (control lock held).
    void requestDropPass(int muxid);
    void stopCollector();
    int watchUsock(int eid, int32_t u, const int* events, bool update);

    static void* garbageCollect(void* p);
    static void TLSDestroy(void* e);

    Sockets m_Sockets;
    pthread_mutex_t m_ControlLock;
    pthread_mutex_t m_IDLock;
    int32_t m_SocketIDGenerator;
    std::map<int64_t, std::set<int32_t> > m_PeerRec;
    pthread_key_t m_TLSError;
    std::map<int, CMultiplexer> m_mMultiplexer;
    CInfoCache* m_pCache;
    bool m_bClosing;                 // under m_GCStopLock
    pthread_mutex_t m_GCStopLock;
    pthread_cond_t m_GCStopCond;     // monotonic clock
    pthread_mutex_t m_InitLock;
    int m_iInstanceCount;            // under m_InitLock
    bool m_bGCStatus;                // under m_InitLock
    pthread_t m_GCThread;
    Sockets m_ClosedSockets;
    CEPoll m_EPoll;
};

#endif
