// The socket registry (lock order: api.h).
#include "srtcore/api.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <new>
#include <random>

#include "srtcore/logging.h"
#include "srtcore/packetfilter.h"
#include "srtcore/rcvbuffer.h"
#include "srtcore/sndbuffer.h"

namespace
{

// A pthread mutex held for a scope, with unlock/lock in between.
class ScopedLock
{
public:
    // Takes the mutex at once and gives it back in the destructor unless unlock() has done so
    // already. Callers have to alternate unlock() and lock(), since neither looks at m_held before
    // it touches the mutex.
    explicit ScopedLock(pthread_mutex_t& m) : m_m(m), m_held(true) { pthread_mutex_lock(&m_m); }
    ~ScopedLock()
    {
        if (m_held)
            pthread_mutex_unlock(&m_m);
    }
    void unlock()
    {
        pthread_mutex_unlock(&m_m);
        // Tells the destructor that the mutex is no longer ours. Without it, an exception thrown
        // while the lock is released, as in connect(), would lead to a second unlock.
        m_held = false;
    }
    void lock()
    {
        pthread_mutex_lock(&m_m);
        m_held = true;
    }

private:
    pthread_mutex_t& m_m;
    bool m_held;
};

// Reads an option of either width as an int. getOpt() reports the size it wrote: for a one-byte
// boolean just the first byte of v counts and becomes 0 or 1, which keeps the result independent
// of byte order; a four-byte option is returned as it is.
int intOpt(CUDT* u, SRT_SOCKOPT opt)
{
    int32_t v = 0;
    int len = sizeof v;
    u->getOpt(opt, &v, len);
    if (len == 1)
        return *reinterpret_cast<uint8_t*>(&v) ? 1 : 0;
    return v;
}

// Allocates a zeroed address of the size the family needs. Any family other than AF_INET gets an
// IPv6 address, and the caller owns the result.
sockaddr* newAddr(int af)
{
    if (af == AF_INET)
    {
        sockaddr_in* a = new sockaddr_in();
        a->sin_family = AF_INET;
        return reinterpret_cast<sockaddr*>(a);
    }
    sockaddr_in6* a = new sockaddr_in6();
    a->sin6_family = AF_INET6;
    return reinterpret_cast<sockaddr*>(a);
}

// Frees what newAddr() made. The family has to be the one used for the allocation, because delete
// must see the type that was really created.
void deleteAddr(sockaddr* a, int af)
{
    if (!a)
        return;
    if (af == AF_INET)
        delete reinterpret_cast<sockaddr_in*>(a);
    else
        delete reinterpret_cast<sockaddr_in6*>(a);
}

// Picks a start value from 1 to MAX_SOCKET_ID + 1. generateSocketID() decrements before use, so
// the first id lies within 1 to MAX_SOCKET_ID: a seed of 1 drops to 0 and wraps round to
// MAX_SOCKET_ID.
int32_t randomSeed()
{
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int32_t> d(0, CUDTUnited::MAX_SOCKET_ID);
    return 1 + d(gen);
}

} // namespace

// ---------------------------------------------------------------- CUDTSocket

CUDTSocket::CUDTSocket()
    : m_Status(SRTS_INIT), m_TimeStamp(0), m_iIPversion(AF_INET), m_pSelfAddr(nullptr), m_pPeerAddr(nullptr),
      m_SocketID(0), m_ListenSocket(0), m_PeerID(0), m_iISN(0), m_pUDT(nullptr), m_pQueuedSockets(nullptr),
      m_pAcceptSockets(nullptr), m_uiBackLog(0), m_iMuxID(-1)
{
    // Until a socket is bound or connected its multiplexer id is -1, a value that releaseMuxRef()
    // accepts without an error message.
    CGuard::createCond(m_AcceptCond);
    CGuard::createMutex(m_AcceptLock);
    CGuard::createMutex(m_ControlLock);
}

// The socket owns its connection, both addresses and both accept sets. The addresses are freed by
// m_iIPversion, so the family must not change once they have been allocated.
CUDTSocket::~CUDTSocket()
{
    deleteAddr(m_pSelfAddr, m_iIPversion);
    deleteAddr(m_pPeerAddr, m_iIPversion);
    delete m_pUDT;
    delete m_pQueuedSockets;
    delete m_pAcceptSockets;
    CGuard::releaseMutex(m_AcceptLock);
    CGuard::releaseCond(m_AcceptCond);
    CGuard::releaseMutex(m_ControlLock);
}

// ---------------------------------------------------------------- CMultiplexer

void CMultiplexer::release()
{
    // The order matters: the receive worker is stopped and the channel closed first, then the
    // queues go before the timer and the channel that they were initialised with.
    if (m_pRcvQueue)
        m_pRcvQueue->stop();
    if (m_pChannel)
        m_pChannel->close();
    delete m_pSndQueue;
    delete m_pRcvQueue;
    delete m_pTimer;
    delete m_pChannel;
    // Clearing the pointers makes a second release() of this object do nothing. Other copies of
    // the multiplexer keep their old pointers, so just one copy may be released.
    m_pSndQueue = nullptr;
    m_pRcvQueue = nullptr;
    m_pTimer = nullptr;
    m_pChannel = nullptr;
}

// ---------------------------------------------------------------- CInfoCache

CInfoCache::CInfoCache() : m_iMaxSize(MAX_SIZE), m_iHashSize(HASH_SIZE), m_iCurrSize(0)
{
    // The buckets hold iterators into m_StorageList, not blocks. The list owns the blocks and
    // gives their age, while the buckets find them by key.
    m_vHashPtr.resize(size_t(m_iHashSize));
    CGuard::createMutex(m_Lock);
}

CInfoCache::~CInfoCache()
{
    for (CInfoBlock* b : m_StorageList)
    {
        // A block's release() comes before its delete here and in update(), so that the block can
        // let go of what it holds itself.
        b->release();
        delete b;
    }
    m_StorageList.clear();
    m_vHashPtr.clear();
    CGuard::releaseMutex(m_Lock);
}

// Uses ib as both question and answer: a block that compares equal is copied over it. Returns 0 on
// a hit, and -1 on a miss or a negative key. A hit does not move the entry, so its age counts from
// the last update and not from the last lookup.
int CInfoCache::lookup(CInfoBlock* ib)
{
    CGuard g(m_Lock);
    const int key = ib->getKey();
    if (key < 0)
        return -1;
    std::list<Entries::iterator>& bucket = m_vHashPtr[size_t(key % m_iHashSize)];
    for (Entries::iterator i : bucket)
    {
        if (*ib == **i)
        {
            *ib = **i;
            return 0;
        }
    }
    return -1;
}

// Stores a copy of ib, or refreshes the entry equal to it, and puts it at the front of the list.
// The back of the list is therefore the entry that has gone longest without an update.
void CInfoCache::update(const CInfoBlock* ib)
{
    CGuard g(m_Lock);
    const int key = ib->getKey();
    if (key < 0)
        return;
    std::list<Entries::iterator>& bucket = m_vHashPtr[size_t(key % m_iHashSize)];
    for (std::list<Entries::iterator>::iterator b = bucket.begin(); b != bucket.end(); ++b)
    {
        if (*ib == ***b)
        {
            // The block pointer is kept aside because erasing the list node does not free the
            // block. The storage node is erased through *b while b is still valid, then b itself,
            // and the block gets a new node and a new bucket entry.
            CInfoBlock* e = **b;
            *e = *ib;
            m_StorageList.erase(*b);
            bucket.erase(b);
            m_StorageList.push_front(e);
            bucket.push_front(m_StorageList.begin());
            return;
        }
    }
    m_StorageList.push_front(ib->clone());
    bucket.push_front(m_StorageList.begin());
    ++m_iCurrSize;
    // The count is raised before the test, so the cache settles at one entry below the limit: with
    // a limit of 4, the fourth new block brings the count to 4, the oldest is evicted and 3
    // remain.
    if (m_iCurrSize >= m_iMaxSize)
    {
        Entries::iterator last = std::prev(m_StorageList.end());
        CInfoBlock* victim = *last;
        // The victim's own key leads to its bucket, which may differ from the one just filled. Its
        // bucket entry has to go before the storage node, or the bucket would keep an iterator to
        // an erased node.
        std::list<Entries::iterator>& vb = m_vHashPtr[size_t(victim->getKey() % m_iHashSize)];
        for (std::list<Entries::iterator>::iterator b = vb.begin(); b != vb.end(); ++b)
        {
            if (*b == last)
            {
                vb.erase(b);
                break;
            }
        }
        m_StorageList.erase(last);
        victim->release();
        delete victim;
        --m_iCurrSize;
    }
}

int CInfoCache::size()
{
    CGuard g(m_Lock);
    return m_iCurrSize;
}

// ---------------------------------------------------------------- CUDTUnited: life

CUDTUnited::CUDTUnited()
    : m_SocketIDGenerator(randomSeed()), m_pCache(nullptr), m_bClosing(false), m_iInstanceCount(0),
      m_bGCStatus(false), m_GCThread()
{
    CGuard::createMutex(m_ControlLock);
    CGuard::createMutex(m_IDLock);
    CGuard::createMutex(m_InitLock);
    CGuard::createMutex(m_GCStopLock);
    CGuard::createCond(m_GCStopCond);
    // Each thread keeps its own last error under this key. TLSDestroy frees it when the thread
    // ends.
    pthread_key_create(&m_TLSError, TLSDestroy);
    m_pCache = new CInfoCache;
    CUDT::setRegistry(this);
}

// Ends the collector if it still runs, and with it the remaining sockets, before the locks and the
// peer cache are destroyed.
CUDTUnited::~CUDTUnited()
{
    bool running;
    {
        CGuard g(m_InitLock);
        running = m_bGCStatus;
    }
    if (running)
    {
        {
            CGuard g(m_InitLock);
            // Forces the count to 1 so that the decrement in cleanup() reaches 0 however many
            // startups are still open: after three startups the count goes from 3 to 1 to 0. The
            // lock is released in between because cleanup() takes it again.
            m_iInstanceCount = 1;
        }
        cleanup();
    }
    // Another instance may have registered itself since, and its entry must stay.
    if (CUDT::registry() == this)
        CUDT::setRegistry(nullptr);
    CGuard::releaseMutex(m_ControlLock);
    CGuard::releaseMutex(m_IDLock);
    CGuard::releaseMutex(m_InitLock);
    CGuard::releaseMutex(m_GCStopLock);
    CGuard::releaseCond(m_GCStopCond);
    // pthread_key_delete() runs no destructors, so the calling thread's stored error is taken out
    // and freed by hand first.
    void* e = pthread_getspecific(m_TLSError);
    pthread_setspecific(m_TLSError, nullptr);
    delete static_cast<CUDTException*>(e);
    pthread_key_delete(m_TLSError);
    delete m_pCache;
}

// Counts the users of the library and starts the collector thread for the first one. Further calls
// just raise the count and return 0; the result 1 means that a collector was already running
// although the count was not positive.
int CUDTUnited::startup()
{
    CGuard g(m_InitLock);
    if (m_iInstanceCount++ > 0)
        return 0;
    PacketFilter::globalInit();
    if (m_bGCStatus)
        return 1;
    {
        // A previous cleanup() leaves the flag set. If it were not cleared before the thread
        // starts, the new collector would skip its main loop and shut down at once.
        CGuard s(m_GCStopLock);
        m_bClosing = false;
    }
    // The collector starts with its name: it inherits the creator's.
    char oldname[32] = {0};
    const bool named = prctl(PR_GET_NAME, oldname, 0, 0, 0) != -1;
    if (named)
        prctl(PR_SET_NAME, "SRT:GC", 0, 0, 0);
    const int err = pthread_create(&m_GCThread, nullptr, garbageCollect, this);
    // The caller's thread name is put back before the error check, so it is restored when the
    // thread could not be created as well.
    if (named)
        prctl(PR_SET_NAME, oldname, 0, 0, 0);
    if (err != 0)
    {
        // Takes the count back, so that the next startup() tries to create the thread again.
        --m_iInstanceCount;
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, err);
    }
    m_bGCStatus = true;
    return 0;
}

// Gives up one startup(); the last one stops the collector. m_InitLock is held through the join,
// so a startup() from another thread waits until the old collector has ended.
int CUDTUnited::cleanup()
{
    CGuard g(m_InitLock);
    if (--m_iInstanceCount > 0 || !m_bGCStatus)
        return 0;
    stopCollector();
    m_bGCStatus = false;
    return 0;
}

void CUDTUnited::stopCollector()
{
    {
        // Set and signalled under the stop lock: the collector either sees
        // the flag before it waits or is woken by the signal.
        CGuard s(m_GCStopLock);
        m_bClosing = true;
        pthread_cond_signal(&m_GCStopCond);
    }
    // The collector leaves its final loop when the closed table is empty, so after the join the
    // sockets it was handling have been deleted.
    pthread_join(m_GCThread, nullptr);
}

// ---------------------------------------------------------------- ids and lookups

int32_t CUDTUnited::generateSocketID()
{
    // Ids count downwards and wrap from 1 to MAX_SOCKET_ID. An id is skipped while a live or a
    // closed socket has it, since closed sockets are still found by id. The two locks are taken
    // one after the other, not nested. Concurrent callers get different ids because the counter
    // has moved on before the tables are checked.
    for (;;)
    {
        int32_t id;
        {
            CGuard g(m_IDLock);
            if (--m_SocketIDGenerator <= 0)
                m_SocketIDGenerator = MAX_SOCKET_ID;
            id = m_SocketIDGenerator;
        }
        CGuard c(m_ControlLock);
        if (!m_Sockets.count(id) && !m_ClosedSockets.count(id))
            return id;
    }
}

void CUDTUnited::setIdGenerator(int32_t v)
{
    CGuard g(m_IDLock);
    m_SocketIDGenerator = v;
}

// Builds a socket in the SRTS_INIT state. It has no multiplexer until bind() or connect() gives it
// one. Any family other than AF_INET becomes IPv6.
int32_t CUDTUnited::newSocket(int af, int)
{
    CUDTSocket* ns = nullptr;
    try
    {
        ns = new CUDTSocket;
        ns->m_pUDT = new CUDT;
        // The family is set before the address is allocated, as the destructor frees the address
        // by this field.
        ns->m_iIPversion = af == AF_INET ? AF_INET : AF_INET6;
        ns->m_pSelfAddr = newAddr(ns->m_iIPversion);
    }
    catch (const std::bad_alloc&)
    {
        // Frees whatever was built so far; ns is null when the first allocation failed, and
        // deleting null does nothing.
        delete ns;
        throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
    }
    const int32_t id = generateSocketID();
    ns->m_SocketID = id;
    ns->m_ListenSocket = 0;
    ns->m_Status = SRTS_INIT;
    ns->m_pUDT->setSocketID(id);
    ns->m_pUDT->setIPversion(ns->m_iIPversion);
    ns->m_pUDT->setPeerCache(m_pCache);
    // The socket enters the table last, fully set up, so a lookup from another thread cannot find
    // it half built.
    CGuard c(m_ControlLock);
    m_Sockets[id] = ns;
    return id;
}

// Finds a live socket; one marked SRTS_CLOSED counts as missing even while it is still in
// m_Sockets. The lock is gone when the caller uses the pointer: what keeps the socket in memory
// then is the CLOSED_KEEP_US wait in checkBrokenSockets() before a closed socket is removed.
CUDTSocket* CUDTUnited::locate(int32_t u)
{
    CGuard c(m_ControlLock);
    Sockets::iterator i = m_Sockets.find(u);
    if (i == m_Sockets.end() || i->second->m_Status == SRTS_CLOSED)
        return nullptr;
    return i->second;
}

// Finds the connection made for an earlier handshake of the same peer. The key joins the peer's
// socket id and its initial sequence number; different hosts may choose the same pair, so the
// address decides among the candidates. Closed or broken sockets are not filtered out here, and
// newConnection() checks for them.
CUDTSocket* CUDTUnited::locate(const sockaddr* peer, int32_t id, int32_t isn)
{
    CGuard c(m_ControlLock);
    std::map<int64_t, std::set<int32_t> >::iterator r = m_PeerRec.find(CUDTSocket::peerKey(id, isn));
    if (r == m_PeerRec.end())
        return nullptr;
    for (int32_t sid : r->second)
    {
        Sockets::iterator k = m_Sockets.find(sid);
        if (k == m_Sockets.end() || !k->second->m_pPeerAddr)
            continue;
        if (CIPAddress::ipcmp(peer, k->second->m_pPeerAddr, k->second->m_iIPversion))
            return k->second;
    }
    return nullptr;
}

// Like lookupUDT(), but a missing or closed socket raises an exception here where lookupUDT()
// returns null.
CUDT* CUDTUnited::lookup(int32_t u)
{
    CGuard c(m_ControlLock);
    Sockets::iterator i = m_Sockets.find(u);
    if (i == m_Sockets.end() || i->second->m_Status == SRTS_CLOSED)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    return i->second->m_pUDT;
}

CUDT* CUDTUnited::lookupUDT(int32_t id)
{
    CGuard c(m_ControlLock);
    Sockets::iterator i = m_Sockets.find(id);
    if (i == m_Sockets.end() || i->second->m_Status == SRTS_CLOSED)
        return nullptr;
    return i->second->m_pUDT;
}

// Derives the state the user sees. A broken connection is reported as SRTS_BROKEN even if the
// stored status still says connected or listening. After its removal from m_Sockets an id reads as
// SRTS_CLOSED, and as SRTS_NONEXIST once the collector has dropped it.
int CUDTUnited::getStatus(int32_t u)
{
    CGuard c(m_ControlLock);
    Sockets::iterator i = m_Sockets.find(u);
    if (i != m_Sockets.end())
    {
        CUDTSocket* s = i->second;
        if (s->m_pUDT->isBroken())
            return SRTS_BROKEN;
        // The connection has given up connecting but the stored status has not followed yet, so
        // the attempt has failed.
        if (s->m_Status == SRTS_CONNECTING && !s->m_pUDT->isConnecting())
            return SRTS_BROKEN;
        return s->m_Status;
    }
    if (m_ClosedSockets.count(u))
        return SRTS_CLOSED;
    return SRTS_NONEXIST;
}

void CUDTUnited::TLSDestroy(void* e)
{
    delete static_cast<CUDTException*>(e);
}

// Takes ownership of e and frees the error this thread held before, so a pointer obtained from
// getError() is valid until the next setError() in the same thread.
void CUDTUnited::setError(CUDTException* e)
{
    delete static_cast<CUDTException*>(pthread_getspecific(m_TLSError));
    pthread_setspecific(m_TLSError, e);
}

CUDTException* CUDTUnited::getError()
{
    CUDTException* e = static_cast<CUDTException*>(pthread_getspecific(m_TLSError));
    if (!e)
    {
        // A thread without an error gets a success object, stored like a real error, so callers
        // need no null check and must not free the result.
        e = new CUDTException(MJ_SUCCESS, MN_NONE, 0);
        pthread_setspecific(m_TLSError, e);
    }
    return e;
}

std::string CUDTUnited::CONID(int32_t id)
{
    // Id 0 stands for no socket and gives an empty prefix; id 7 gives "%7:".
    if (id == 0)
        return std::string();
    return "%" + std::to_string(id) + ":";
}

size_t CUDTUnited::socketCount()
{
    CGuard c(m_ControlLock);
    return m_Sockets.size();
}

size_t CUDTUnited::closedCount()
{
    CGuard c(m_ControlLock);
    return m_ClosedSockets.size();
}

size_t CUDTUnited::muxCount()
{
    CGuard c(m_ControlLock);
    return m_mMultiplexer.size();
}

int CUDTUnited::muxID(int32_t u)
{
    CGuard c(m_ControlLock);
    Sockets::iterator i = m_Sockets.find(u);
    // The result is -1 both for an unknown socket and for one that has no multiplexer yet.
    return i == m_Sockets.end() ? -1 : i->second->m_iMuxID;
}

int CUDTUnited::muxRefCount(int32_t u)
{
    CGuard c(m_ControlLock);
    Sockets::iterator i = m_Sockets.find(u);
    if (i == m_Sockets.end())
        return -1;
    std::map<int, CMultiplexer>::iterator m = m_mMultiplexer.find(i->second->m_iMuxID);
    return m == m_mMultiplexer.end() ? -1 : m->second.m_iRefCount;
}

int CUDTUnited::startCount()
{
    CGuard g(m_InitLock);
    return m_iInstanceCount;
}

// ---------------------------------------------------------------- multiplexers, bind, listen

void CUDTUnited::updateMux(CUDTSocket* s, const sockaddr* addr, const int* udpsock)
{
    // Gives the socket its send and receive queues, either by joining a multiplexer that fits or
    // by opening a new UDP channel. addr is null for an unbound socket, and udpsock is set when
    // the user supplies the UDP socket. Both callers hold the socket's own lock; the control lock
    // is taken after it, once the options have been read.
    CUDT* u = s->m_pUDT;
    const int ipv = s->m_iIPversion;
    const int mss = intOpt(u, SRTO_MMS);
    const int ttl = intOpt(u, SRTO_UPTTL);
    const int tos = intOpt(u, SRTO_IPTOS);
    const bool reuseaddr = intOpt(u, SRTO_REUSEADDR) != 0;
    const int reusemux = u->reuseMux();
    const int sndbuf = intOpt(u, SRTO_UDPSNDBUF);
    const int rcvbuf = intOpt(u, SRTO_UDPRCVBUF);
    const int payload = u->maxPayloadSize();

    CGuard c(m_ControlLock);
    // A bound socket shares by port (reuse-address on); an unbound one
    // shares any port under the sharing option. A socket bound to an
    // address never joins a multiplexer on another port.
    const bool byport = addr && reuseaddr;
    const bool anyport = !addr && !udpsock && reusemux != 0;
    const int port = addr ? ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port) : 0;
    if (byport || anyport)
    {
        for (std::map<int, CMultiplexer>::iterator i = m_mMultiplexer.begin(); i != m_mMultiplexer.end(); ++i)
        {
            CMultiplexer& m = i->second;
            // The socket would share one UDP channel, so packet size, TTL, TOS and family have to
            // match exactly, and the multiplexer's opener must have allowed reuse. The UDP buffer
            // sizes are not compared: a joining socket takes those of the existing channel.
            if (m.m_iIPversion != ipv || m.m_iMSS != mss || m.m_iIpTTL != ttl || m.m_iIpToS != tos || !m.m_bReusable)
                continue;
            // With reuse on, a bind to port 9000 joins the multiplexer whose m_iPort is 9000. An
            // unbound socket skips this test and takes the first one that fits.
            if (byport && m.m_iPort != port)
                continue;
            // One reference per socket; releaseMuxRef() gives it back after the socket has been
            // deleted.
            ++m.m_iRefCount;
            u->setQueues(m.m_pSndQueue, m.m_pRcvQueue);
            s->m_iMuxID = m.m_iID;
            return;
        }
    }

    CMultiplexer m;
    m.m_iMSS = mss;
    m.m_iIPversion = ipv;
    m.m_iIpTTL = ttl;
    m.m_iIpToS = tos;
    m.m_bReusable = reuseaddr;
    // The multiplexer is named after the socket that opens it, and it may outlive that socket
    // while others share it.
    m.m_iID = s->m_SocketID;
    m.m_pChannel = new CChannel(ipv);
    m.m_pChannel->setIpTTL(ttl);
    m.m_pChannel->setIpToS(tos);
    m.m_pChannel->setSndBufSize(sndbuf);
    m.m_pChannel->setRcvBufSize(rcvbuf);
    try
    {
        if (udpsock)
            m.m_pChannel->attach(*udpsock);
        else
            m.m_pChannel->open(addr);
    }
    catch (const CUDTException&)
    {
        // No table or socket refers to the channel yet, so it is freed here before the error goes
        // on to the caller.
        m.m_pChannel->close();
        delete m.m_pChannel;
        throw;
    }
    // The IPv6 structure is large enough for an address of either family.
    sockaddr_in6 sa{};
    m.m_pChannel->getSockAddr(reinterpret_cast<sockaddr*>(&sa));
    // The port is read back from the channel because, with port 0 or no address, the system
    // chooses it.
    m.m_iPort = ntohs(sa.sin6_port);   // same place in both families

    // The timer and the channel must exist before the queues, whose init() receives both.
    m.m_pTimer = new CTimer;
    m.m_pSndQueue = new CSndQueue;
    m.m_pSndQueue->init(m.m_pChannel, m.m_pTimer);
    m.m_pRcvQueue = new CRcvQueue;
    m.m_pRcvQueue->init(32, payload, ipv, 1024, m.m_pChannel, m.m_pTimer);

    std::map<int, CMultiplexer>::iterator old = m_mMultiplexer.find(m.m_iID);
    if (old != m_mMultiplexer.end())
        LOGC(mglog.Error, log << "IPE: multiplexer id=" << m.m_iID << " replaced");
    // The table holds a copy that shares the pointers with m. From here on the table entry stands
    // for them, and releaseMuxRef() hands them on for release.
    m_mMultiplexer[m.m_iID] = m;
    u->setQueues(m.m_pSndQueue, m.m_pRcvQueue);
    s->m_iMuxID = m.m_iID;
}

// Lets an accepted connection share the listener's UDP channel. If the listener has no multiplexer
// the exception ends up in newConnection(), which rejects the connection.
void CUDTUnited::updateListenerMux(CUDTSocket* s, const CUDTSocket* ls)
{
    // By the listener's own multiplexer: another one may have its port.
    CGuard c(m_ControlLock);
    std::map<int, CMultiplexer>::iterator i = m_mMultiplexer.find(ls->m_iMuxID);
    if (i == m_mMultiplexer.end())
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    ++i->second.m_iRefCount;
    s->m_pUDT->setQueues(i->second.m_pSndQueue, i->second.m_pRcvQueue);
    s->m_iMuxID = i->second.m_iID;
}

void CUDTUnited::selfAddressFromMux(CUDTSocket* s)
{
    // Control lock held.
    std::map<int, CMultiplexer>::iterator i = m_mMultiplexer.find(s->m_iMuxID);
    if (i == m_mMultiplexer.end() || !i->second.m_pChannel)
        return;
    // Copies the channel's local address into the socket, cut to the length of its family. Without
    // a multiplexer the stored address stays as it was.
    sockaddr_in6 sa{};
    i->second.m_pChannel->getSockAddr(reinterpret_cast<sockaddr*>(&sa));
    memcpy(s->m_pSelfAddr, &sa, s->addrLen());
}

// The common part of both bind() forms; the caller holds the socket's lock and has checked for
// SRTS_INIT. The status changes after updateMux() has succeeded, so a failed bind leaves SRTS_INIT
// and bind() accepts the socket again.
void CUDTUnited::bindOpened(CUDTSocket* s, const sockaddr* name, const int* udpsock)
{
    s->m_pUDT->open();
    updateMux(s, name, udpsock);
    s->m_Status = SRTS_OPENED;
    // Taken here and not earlier because updateMux() locks and releases the control lock itself.
    CGuard c(m_ControlLock);
    selfAddressFromMux(s);
}

// Binds to an address. It is accepted once, in SRTS_INIT, and the length must match the socket's
// family exactly: on Linux 16 bytes for IPv4 and 28 for IPv6.
int CUDTUnited::bind(int32_t u, const sockaddr* name, int namelen)
{
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    CGuard cg(s->m_ControlLock);
    if (s->m_Status != SRTS_INIT)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    if (!name || namelen != int(s->addrLen()))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    bindOpened(s, name, nullptr);
    return 0;
}

// Binds to a UDP socket that the user has already opened. Its local address is asked from the
// system and takes the place of the name in the other form.
int CUDTUnited::bind(int32_t u, int udpsock)
{
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    CGuard cg(s->m_ControlLock);
    if (s->m_Status != SRTS_INIT)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    sockaddr_in6 sa{};
    socklen_t len = socklen_t(s->addrLen());
    if (::getsockname(udpsock, reinterpret_cast<sockaddr*>(&sa), &len) == -1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, errno);
    bindOpened(s, reinterpret_cast<sockaddr*>(&sa), &udpsock);
    return 0;
}

// Turns a bound socket into a listener. The status check demands a bind() first, and a rendezvous
// socket is refused because it connects to its peer itself.
int CUDTUnited::listen(int32_t u, int backlog)
{
    if (backlog < 1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    if (u == -1)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    CGuard cg(s->m_ControlLock);
    // A repeated call succeeds without any change, so the first backlog stays in force.
    if (s->m_Status == SRTS_LISTENING)
        return 0;
    if (s->m_Status != SRTS_OPENED)
        throw CUDTException(MJ_NOTSUP, MN_ISUNBOUND, 0);
    if (intOpt(s->m_pUDT, SRTO_RENDEZVOUS))
        throw CUDTException(MJ_NOTSUP, MN_ISRENDEZVOUS, 0);
    {
        // newConnection() and accept() use the backlog and the sets under the accept lock, so they
        // are set up under it too.
        CGuard a(s->m_AcceptLock);
        s->m_uiBackLog = unsigned(backlog);
        try
        {
            if (!s->m_pQueuedSockets)
                s->m_pQueuedSockets = new std::set<int32_t>;
            if (!s->m_pAcceptSockets)
                s->m_pAcceptSockets = new std::set<int32_t>;
        }
        catch (const std::bad_alloc&)
        {
            delete s->m_pQueuedSockets;
            delete s->m_pAcceptSockets;
            s->m_pQueuedSockets = s->m_pAcceptSockets = nullptr;
            throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
        }
    }
    s->m_pUDT->setListenState();
    // Set last: accept() refuses the socket until this status shows, and by then both sets exist.
    s->m_Status = SRTS_LISTENING;
    return 0;
}

// ---------------------------------------------------------------- connect and accept

int CUDTUnited::connect(int32_t u, const sockaddr* name, int namelen, int32_t forced_isn)
{
    // Starts the handshake and binds the socket first when the user has not. The socket's lock is
    // released for the handshake itself, so the code after it must allow for a status changed by
    // close() or connect_complete().
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    ScopedLock cg(s->m_ControlLock);
    if (!name || namelen != int(s->addrLen()))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    if (s->m_Status == SRTS_INIT)
    {
        // A rendezvous socket needs a local address known beforehand, so it has to be bound
        // explicitly.
        if (intOpt(s->m_pUDT, SRTO_RENDEZVOUS))
            throw CUDTException(MJ_NOTSUP, MN_ISRENDUNBOUND, 0);
        s->m_pUDT->open();
        updateMux(s);
        s->m_Status = SRTS_OPENED;
        CGuard c(m_ControlLock);
        selfAddressFromMux(s);
    }
    else if (s->m_Status != SRTS_OPENED)
    {
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    }
    // Set before the lock is released: a second connect() during the handshake finds neither
    // SRTS_INIT nor SRTS_OPENED and is refused.
    s->m_Status = SRTS_CONNECTING;

    // The socket's lock is never held through a handshake, blocking or
    // not: a close from another thread must not wait for its time-out.
    cg.unlock();
    try
    {
        s->m_pUDT->startConnectByQuickHandShake(name, forced_isn);
    }
    catch (const CUDTException&)
    {
        cg.lock();
        // Goes back to SRTS_OPENED, so that connect() may be tried again, but just from
        // SRTS_CONNECTING. If close() has set SRTS_CLOSED in the meantime, the exchange fails and
        // that status stays.
        int expected = SRTS_CONNECTING;
        s->m_Status.compare_exchange_strong(expected, SRTS_OPENED);
        throw;
    }
    cg.lock();
    // The control lock guards the peer address, which locate() and getpeername() read under it.
    CGuard c(m_ControlLock);
    if (!s->m_pPeerAddr)
        s->m_pPeerAddr = newAddr(s->m_iIPversion);
    memcpy(s->m_pPeerAddr, name, s->addrLen());
    return 0;
}

// Called once the handshake has succeeded, to store the local address and publish SRTS_CONNECTED.
void CUDTUnited::connect_complete(int32_t id)
{
    CUDTSocket* s = locate(id);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    // No socket lock here: this runs on the receive worker for a
    // non-blocking connect, and close holds that lock while it removes
    // the connector.
    CGuard c(m_ControlLock);
    // The channel's address goes in first and the IP from selfIP() is then written over it; the
    // other order would lose that IP.
    selfAddressFromMux(s);
    CIPAddress::pton(s->m_pSelfAddr, s->m_pUDT->selfIP(), s->m_iIPversion);
    // When the exchange fails, expected receives the real status. SRTS_OPENED, left by a failed
    // return from connect(), is raised to SRTS_CONNECTED as well, whereas SRTS_CLOSED is left
    // alone so that a closed socket does not come back.
    int expected = SRTS_CONNECTING;
    s->m_Status.compare_exchange_strong(expected, SRTS_CONNECTED);
    if (expected == SRTS_OPENED)
        s->m_Status = SRTS_CONNECTED;
}

void CUDTUnited::unqueueFromListener(CUDTSocket* s)
{
    // Control lock held; takes the listener's accept lock inside.
    if (s->m_ListenSocket == 0)
        return;
    // The listener may have been closed before its connection, so both tables are searched.
    CUDTSocket* ls = nullptr;
    Sockets::iterator l = m_Sockets.find(s->m_ListenSocket);
    if (l != m_Sockets.end())
        ls = l->second;
    else
    {
        l = m_ClosedSockets.find(s->m_ListenSocket);
        if (l != m_ClosedSockets.end())
            ls = l->second;
    }
    if (!ls || !ls->m_pQueuedSockets)
        return;
    // The id can be in the waiting set or in the accepted set; erasing an id that is not there
    // does nothing.
    CGuard a(ls->m_AcceptLock);
    ls->m_pQueuedSockets->erase(s->m_SocketID);
    ls->m_pAcceptSockets->erase(s->m_SocketID);
}

// Handles a handshake that reached a listener. It returns 1 for a new connection queued for
// accept(), 0 when a repeated handshake was answered by its existing connection, and -1 on
// refusal.
int CUDTUnited::newConnection(int32_t listen, const sockaddr* peer, CHandShake* hs, CPacket& pkt)
{
    CUDTSocket* ls = locate(listen);
    if (!ls)
    {
        LOGC(mglog.Error, log << "IPE: newConnection by listener socket id=" << listen << " which DOES NOT EXIST.");
        return -1;
    }

    if (CUDTSocket* ns = locate(peer, hs->m_iID, hs->m_iISN))
    {
        if (!ns->m_pUDT->isBroken())
        {
            // A repeat: the connection made for the first one answers.
            return ns->m_pUDT->rewriteRepeatedResponse(hs, pkt) ? 0 : -1;
        }
        // The earlier connection with the same identity is dead. It is closed and taken off the
        // listener's sets, and the handshake then goes on as a new one. The old socket stays in
        // m_Sockets until the collector finds it broken.
        ns->m_Status = SRTS_CLOSED;
        ns->m_TimeStamp = CTimer::getTime();
        CGuard a(ls->m_AcceptLock);
        if (ls->m_pQueuedSockets)
        {
            ls->m_pQueuedSockets->erase(ns->m_SocketID);
            ls->m_pAcceptSockets->erase(ns->m_SocketID);
        }
    }

    {
        CGuard a(ls->m_AcceptLock);
        // The backlog limits connections that wait for accept(), not those already taken: with a
        // backlog of 2 and two waiting, a third is refused until accept() takes one.
        if (!ls->m_pQueuedSockets || ls->m_pQueuedSockets->size() >= ls->m_uiBackLog)
        {
            LOGC(mglog.Error, log << "newConnection: listen backlog=" << ls->m_uiBackLog << " EXCEEDED");
            return -1;
        }
    }

    CUDTSocket* ns = nullptr;
    try
    {
        ns = new CUDTSocket;
        // The new connection is constructed from the listener's, which is how the listener's
        // settings reach it.
        ns->m_pUDT = new CUDT(*ls->m_pUDT);
        ns->m_iIPversion = ls->m_iIPversion;
        ns->m_pSelfAddr = newAddr(ns->m_iIPversion);
        ns->m_pPeerAddr = newAddr(ns->m_iIPversion);
        memcpy(ns->m_pPeerAddr, peer, ns->addrLen());
    }
    catch (const std::bad_alloc&)
    {
        delete ns;
        LOGC(mglog.Error, log << "IPE: newConnection: unexpected exception (probably std::bad_alloc)");
        return -1;
    }

    const int32_t id = generateSocketID();
    ns->m_SocketID = id;
    ns->m_ListenSocket = listen;
    ns->m_pUDT->setSocketID(id);
    ns->m_pUDT->setIPversion(ns->m_iIPversion);
    ns->m_pUDT->setPeerCache(m_pCache);
    // The peer's id and sequence number form the key under which a repeat of this handshake finds
    // the socket.
    ns->m_PeerID = hs->m_iID;
    ns->m_iISN = hs->m_iISN;

    int reason = 0;
    {
        // The socket enters the table before the answer goes out, so that lookups by its id
        // succeed as soon as the peer reacts.
        CGuard c(m_ControlLock);
        m_Sockets[id] = ns;
    }
    try
    {
        ns->m_pUDT->open();
        updateListenerMux(ns, ls);
        ns->m_pUDT->acceptAndRespond(peer, hs, pkt);
    }
    catch (...)
    {
        reason = 1;
    }

    if (reason == 0)
    {
        ns->m_Status = SRTS_CONNECTED;
        CGuard c(m_ControlLock);
        selfAddressFromMux(ns);
        CIPAddress::pton(ns->m_pSelfAddr, ns->m_pUDT->selfIP(), ns->m_iIPversion);
        try
        {
            // Recorded after the handshake has succeeded, so a rejected one leaves no entry that a
            // repeat could find.
            m_PeerRec[ns->peerKey()].insert(id);
        }
        catch (...)
        {
            reason = 2;
        }
    }
    if (reason == 0)
    {
        // The last step that can fail: once the id is in this set an accept() may hand the
        // connection to the user.
        CGuard a(ls->m_AcceptLock);
        try
        {
            ls->m_pQueuedSockets->insert(id);
        }
        catch (...)
        {
            reason = 3;
        }
    }

    if (reason != 0)
    {
        static const char* const why[] = {"?", "ACCEPT ERROR", "IPE when mapping a socket",
                                          "IPE when inserting a socket"};
        LOGC(mglog.Error,
             log << CONID(id) << "newConnection: connection rejected due to: " << why[reason]);
        ns->m_pUDT->close();
        ns->m_Status = SRTS_CLOSED;
        ns->m_TimeStamp = CTimer::getTime();
        CGuard c(m_ControlLock);
        // Reason 1 comes before the peer record is touched. Reason 2 still needs this, because the
        // map may have created an empty set before the insert threw.
        if (reason >= 2)
        {
            std::map<int64_t, std::set<int32_t> >::iterator r = m_PeerRec.find(ns->peerKey());
            if (r != m_PeerRec.end())
            {
                r->second.erase(id);
                if (r->second.empty())
                    m_PeerRec.erase(r);
            }
        }
        // The socket is not deleted here. From the closed table the collector removes it after the
        // usual delay and gives back its multiplexer reference.
        m_Sockets.erase(id);
        m_ClosedSockets[id] = ns;
        return -1;
    }

    // Marks the listener readable for epoll users; the event then wakes threads that wait in
    // select() or selectEx().
    m_EPoll.update_events(listen, ls->m_pUDT->pollIDs(), SRT_EPOLL_IN, true);
    CTimer::triggerEvent();

    // Wakes one blocked accept(). It tests the queue again after waking, so if another thread has
    // taken the connection first it simply goes on waiting.
    pthread_mutex_lock(&ls->m_AcceptLock);
    pthread_cond_signal(&ls->m_AcceptCond);
    pthread_mutex_unlock(&ls->m_AcceptLock);
    return 1;
}

// Takes a waiting connection off the listener's queue. addr may be null when the caller does not
// want the peer's address, but with addr the length is required.
int32_t CUDTUnited::accept(int32_t listen, sockaddr* addr, int* addrlen)
{
    if (addr && !addrlen)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    CUDTSocket* ls = locate(listen);
    if (!ls)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    if (ls->m_Status != SRTS_LISTENING)
        throw CUDTException(MJ_NOTSUP, MN_NOLISTEN, 0);
    if (intOpt(ls->m_pUDT, SRTO_RENDEZVOUS))
        throw CUDTException(MJ_NOTSUP, MN_ISRENDEZVOUS, 0);
    // A buffer too short for the address is refused before a connection
    // is taken from the queue.
    if (addr && *addrlen < int(ls->addrLen()))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);

    const bool blocking = intOpt(ls->m_pUDT, SRTO_RCVBLOCK) != 0;
    int32_t id = -1;
    {
        CGuard a(ls->m_AcceptLock);
        for (;;)
        {
            // Tested again after each wake-up: close() marks the listener broken and wakes the
            // waiting threads, which then leave with id still -1.
            if (ls->m_Status != SRTS_LISTENING || ls->m_pUDT->isBroken())
                break;
            if (!ls->m_pQueuedSockets->empty())
            {
                // The set is ordered by id, so the lowest id is taken whatever the order of
                // arrival.
                id = *ls->m_pQueuedSockets->begin();
                ls->m_pAcceptSockets->insert(id);
                ls->m_pQueuedSockets->erase(ls->m_pQueuedSockets->begin());
                // The listener stops being readable with its last waiting connection. This is done
                // under the accept lock, the one under which newConnection() fills the queue.
                if (ls->m_pQueuedSockets->empty())
                    m_EPoll.update_events(listen, ls->m_pUDT->pollIDs(), SRT_EPOLL_IN, false);
                break;
            }
            m_EPoll.update_events(listen, ls->m_pUDT->pollIDs(), SRT_EPOLL_IN, false);
            if (!blocking)
                break;
            pthread_cond_wait(&ls->m_AcceptCond, &ls->m_AcceptLock);
        }
    }

    if (id == -1)
    {
        // In blocking mode the loop ends without an id just when the listener was closed or broke.
        // In non-blocking mode an empty queue is the normal case and the caller may try again.
        if (blocking)
            throw CUDTException(MJ_NOTSUP, MN_NOLISTEN, 0);
        throw CUDTException(MJ_AGAIN, MN_RDAVAIL, 0);
    }

    if (addr)
    {
        // The connection may have been closed since it was queued, in which case it cannot be
        // found any more.
        CUDTSocket* s = locate(id);
        if (!s)
            throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
        CGuard cg(s->m_ControlLock);
        CGuard c(m_ControlLock);
        *addrlen = int(s->addrLen());
        memcpy(addr, s->m_pPeerAddr, s->addrLen());
    }
    return id;
}

int CUDTUnited::getpeername(int32_t u, sockaddr* name, int* namelen)
{
    if (!name || !namelen)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    if (getStatus(u) != SRTS_CONNECTED)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    if (!s->m_pUDT->isConnected() || s->m_pUDT->isBroken())
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (*namelen < int(s->addrLen()))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    CGuard cg(s->m_ControlLock);
    CGuard c(m_ControlLock);
    // connect_complete() may publish SRTS_CONNECTED before connect() has stored the peer's
    // address, so the pointer can still be null for a moment.
    if (!s->m_pPeerAddr)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    *namelen = int(s->addrLen());
    memcpy(name, s->m_pPeerAddr, s->addrLen());
    return 0;
}

int CUDTUnited::getsockname(int32_t u, sockaddr* name, int* namelen)
{
    if (!name || !namelen)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    if (s->m_pUDT->isBroken())
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    // The local address is filled in by bind() or connect(); before that there is nothing to
    // report.
    if (s->m_Status == SRTS_INIT)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (*namelen < int(s->addrLen()))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    CGuard cg(s->m_ControlLock);
    CGuard c(m_ControlLock);
    *namelen = int(s->addrLen());
    memcpy(name, s->m_pSelfAddr, s->addrLen());
    return 0;
}

// ---------------------------------------------------------------- close and collection

void CUDTUnited::moveToClosed(Sockets::iterator i, uint64_t now)
{
    // The control lock must be held. The iterator is used up: the closed table gets its entry
    // first, since the key is read from i, and i is invalid after the erase. The caller must not
    // advance it.
    CUDTSocket* s = i->second;
    s->m_Status = SRTS_CLOSED;
    s->m_TimeStamp = now;
    m_ClosedSockets[i->first] = s;
    m_Sockets.erase(i);
}

// Closes a listener in two stages and other sockets at once. In both cases the memory is freed
// later by the collector, not here.
int CUDTUnited::close(int32_t u)
{
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    CGuard cg(s->m_ControlLock);
    const int32_t id = s->m_SocketID;
    CUDT* udt = s->m_pUDT;

    if (s->m_Status == SRTS_LISTENING)
    {
        if (udt->isBroken())
            return 0;
        s->m_TimeStamp = CTimer::getTime();
        // A listener is just marked broken and stays in m_Sockets. The collector moves it to the
        // closed table after LISTENER_KEEP_US, counted from the time stamp above. A second close()
        // returns early at the broken test.
        udt->setBroken();
        LOGC(mglog.Error, log << " srt_log  CUDTUnited::close   1   m_bBroken = 1 ");
        udt->stopListening();
        pthread_mutex_lock(&s->m_AcceptLock);
        // All waiting accept() calls have to give up, so this is a broadcast and not a signal.
        pthread_cond_broadcast(&s->m_AcceptCond);
        pthread_mutex_unlock(&s->m_AcceptLock);
        return 0;
    }

    // The option is read after the connection's close: a handshake in
    // progress holds the connection lock until it sees the closing flag.
    udt->close();
    const bool synsend = intOpt(udt, SRTO_SNDBLOCK) != 0;
    {
        CGuard c(m_ControlLock);
        Sockets::iterator i = m_Sockets.find(id);
        // The collector may have moved the socket while udt->close() ran; the work is then already
        // done.
        if (i == m_Sockets.end() || i->second->m_Status == SRTS_CLOSED)
            return 0;
        moveToClosed(i, CTimer::getTime());
        CTimer::triggerEvent();
    }

    // With blocking sends close() also waits for the send buffer to empty. It stops waiting when
    // the connection is no longer open or the collector has taken the socket out of the closed
    // table.
    if (synsend)
    {
        for (;;)
        {
            {
                // Read under the lock while the socket is still in the
                // closed table: the collector deletes only after taking it
                // out.
                CGuard c(m_ControlLock);
                if (!m_ClosedSockets.count(id))
                    break;
                if (!udt->isOpened() || !udt->sndBuffer() || udt->sndBuffer()->getCurrBufSize() <= 0)
                    break;
            }
            if (CTimer::waitForEvent() == 1)
                break;
        }
    }
    return 0;
}

void CUDTUnited::removeSocket(int32_t u, std::vector<Removal>& out, std::vector<CUDT*>& toclose)
{
    // Control lock held: only table work here.
    Sockets::iterator i = m_ClosedSockets.find(u);
    if (i == m_ClosedSockets.end())
        return;
    // First half of a removal: the socket leaves the tables and goes to out, while
    // finishRemovals() does the slow closing and deleting once the control lock is released.
    CUDTSocket* s = i->second;
    const uint64_t now = CTimer::getTime();

    // Connections still waiting on this listener can no longer be accepted, so they are broken and
    // moved to the closed table too. That insertion leaves i valid, as std::map iterators survive
    // it.
    if (s->m_pQueuedSockets)
    {
        CGuard a(s->m_AcceptLock);
        for (int32_t q : *s->m_pQueuedSockets)
        {
            Sockets::iterator k = m_Sockets.find(q);
            if (k == m_Sockets.end())
                continue;
            LOGC(mglog.Error, log << " srt_log  CUDTUnited::removeSocket   1   m_bBroken = 1 ");
            k->second->m_pUDT->setBroken();
            toclose.push_back(k->second->m_pUDT);
            moveToClosed(k, now);
        }
    }

    std::map<int64_t, std::set<int32_t> >::iterator r = m_PeerRec.find(s->peerKey());
    if (r != m_PeerRec.end())
    {
        r->second.erase(u);
        if (r->second.empty())
            m_PeerRec.erase(r);
    }

    // Clears the socket's readiness in the epoll sets it was added to, so that an epoll wait does
    // not report an id that no longer exists.
    m_EPoll.update_events(u, s->m_pUDT->pollIDs(), SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR, false);
    m_ClosedSockets.erase(i);
    // The multiplexer id is kept beside the pointer because it is needed after the socket has been
    // deleted.
    out.push_back(Removal{s, s->m_iMuxID});
}

void CUDTUnited::releaseMuxRef(int muxid, int32_t sockid, std::vector<CMultiplexer>& dead)
{
    // Control lock held.
    std::map<int, CMultiplexer>::iterator m = m_mMultiplexer.find(muxid);
    if (m == m_mMultiplexer.end())
    {
        // An id of -1 means that the socket never got a multiplexer, which is normal; any other
        // unknown id is logged.
        if (muxid != -1)
            LOGC(mglog.Fatal, log << "IPE: For socket %" << sockid << " MUXER id=" << muxid << " NOT FOUND!");
        return;
    }
    if (--m->second.m_iRefCount <= 0)
    {
        // The last user has gone. The entry leaves the table at once, so no socket can join it,
        // and the copy is released later without the lock.
        dead.push_back(m->second);
        m_mMultiplexer.erase(m);
    }
}

void CUDTUnited::requestDropPass(int muxid)
{
    // Control lock held; only a flag for the worker is set.
    std::map<int, CMultiplexer>::iterator m = m_mMultiplexer.find(muxid);
    if (m != m_mMultiplexer.end() && m->second.m_pRcvQueue)
        m->second.m_pRcvQueue->requestDropPass();
}

void CUDTUnited::finishRemovals(std::vector<Removal>& out, std::vector<CUDT*>& toclose)
{
    // Control lock not held: closing takes listener and connector locks,
    // releasing a multiplexer joins its worker.
    for (CUDT* u : toclose)
        u->close();
    std::vector<CMultiplexer> dead;
    for (Removal& r : out)
    {
        // Copied first, since the log message in releaseMuxRef() needs the id after the socket has
        // been deleted.
        const int32_t id = r.sock->m_SocketID;
        r.sock->m_pUDT->close();
        // A thread that closed it may still be leaving its locks.
        pthread_mutex_lock(&r.sock->m_ControlLock);
        pthread_mutex_unlock(&r.sock->m_ControlLock);
        pthread_mutex_lock(&r.sock->m_AcceptLock);
        pthread_mutex_unlock(&r.sock->m_AcceptLock);
        delete r.sock;
        // The reference is dropped after the delete because the connection uses the multiplexer's
        // queues until then. The lock is taken anew for each socket and is free again before the
        // loop below.
        CGuard c(m_ControlLock);
        releaseMuxRef(r.muxid, id, dead);
    }
    for (CMultiplexer& m : dead)
        m.release();
    out.clear();
    toclose.clear();
}

// One round of the collector. Broken sockets move to the closed table, closed ones whose time is
// up are collected for removal, and the slow part runs after the control lock is released.
void CUDTUnited::checkBrokenSockets()
{
    std::vector<Removal> removals;
    std::vector<CUDT*> toclose;
    {
        CGuard c(m_ControlLock);
        const uint64_t now = CTimer::getTime();
        std::vector<int32_t> tbc;
        for (Sockets::iterator i = m_Sockets.begin(); i != m_Sockets.end(); ++i)
        {
            CUDTSocket* s = i->second;
            CUDT* u = s->m_pUDT;
            if (!u->isBroken())
                continue;
            if (s->m_Status == SRTS_LISTENING)
            {
                // A closed listener stays in place for this long, counted from its close().
                if (now - s->m_TimeStamp < LISTENER_KEEP_US)
                    continue;
            }
            else if (u->hasUnreadData() && u->decBrokenCounter() > 0)
            {
                continue;
            }
            s->m_Status = SRTS_CLOSED;
            s->m_TimeStamp = now;
            // Ids are gathered and erased after the loops, as erasing here would invalidate the
            // iterator. Until then the socket is in both tables, which no other thread sees
            // because the lock is held.
            tbc.push_back(i->first);
            m_ClosedSockets[i->first] = s;
            unqueueFromListener(s);
        }

        std::vector<int32_t> tbr;
        for (Sockets::iterator j = m_ClosedSockets.begin(); j != m_ClosedSockets.end(); ++j)
        {
            CUDTSocket* s = j->second;
            CUDT* u = s->m_pUDT;
            const uint64_t linger = u->lingerExpiration();
            if (linger > 0)
            {
                // Lingering ends when the send buffer is missing or empty or the time has passed.
                // The time stamp then starts again, so CLOSED_KEEP_US counts from the end of
                // lingering.
                if (!u->sndBuffer() || u->sndBuffer()->getCurrBufSize() == 0 || linger <= now)
                {
                    u->clearLingerExpiration();
                    u->setClosing();
                    s->m_TimeStamp = now;
                }
            }
            const CRNode* n = u->rcvListNode();
            if (now - s->m_TimeStamp > CLOSED_KEEP_US)
            {
                // A connection still on the receive worker's list must not be deleted under it.
                // The worker is asked for a drop pass, and a later round tries again.
                if (!n || !n->m_bOnList)
                    tbr.push_back(j->first);
                else
                    requestDropPass(s->m_iMuxID);
            }
        }

        for (int32_t id : tbc)
            m_Sockets.erase(id);
        // Called after the loop because removeSocket() both erases from the closed table and adds
        // to it.
        for (int32_t id : tbr)
            removeSocket(id, removals, toclose);
    }
    finishRemovals(removals, toclose);
}

// The collector thread: about one round per second until stopCollector() sets the flag, then a
// shutdown that closes the remaining sockets and ends when none are left.
void* CUDTUnited::garbageCollect(void* p)
{
    CUDTUnited* self = static_cast<CUDTUnited*>(p);
    ScopedLock stop(self->m_GCStopLock);

    while (!self->m_bClosing)
    {
        stop.unlock();
        self->checkBrokenSockets();
        stop.lock();
        // The flag is tested again under the stop lock. A signal sent during the round above found
        // nobody waiting, and without this test the stop would be noticed a full wait, 1000000
        // microseconds or one second, later.
        if (self->m_bClosing)
            break;
        CTimer::condTimedWaitUS(self->m_GCStopCond, self->m_GCStopLock, 1000000);
    }
    stop.unlock();

    // Ids collected under the lock, connections closed after it: closing
    // a listener waits for its receive queue's listener lock, which the
    // worker holds while it waits for the control lock.
    std::vector<CUDT*> toclose;
    {
        CGuard c(self->m_ControlLock);
        const uint64_t now = CTimer::getTime();
        while (!self->m_Sockets.empty())
        {
            Sockets::iterator i = self->m_Sockets.begin();
            CUDTSocket* s = i->second;
            LOGC(mglog.Error, log << " srt_log  CUDTUnited::garbageCollect   1   m_bBroken = 1 ");
            s->m_pUDT->setBroken();
            toclose.push_back(s->m_pUDT);
            // Done before the move, while the control lock is held, so that no listener keeps the
            // id of a socket that is going away.
            self->unqueueFromListener(s);
            self->moveToClosed(i, now);
        }
        for (Sockets::iterator j = self->m_ClosedSockets.begin(); j != self->m_ClosedSockets.end(); ++j)
            j->second->m_TimeStamp = 0;
    }
    for (CUDT* u : toclose)
        u->close();

    // Several rounds may be needed: a connection can still be on a receive worker's list, and
    // removing a listener adds its waiting connections to the closed table.
    for (;;)
    {
        self->checkBrokenSockets();
        {
            CGuard c(self->m_ControlLock);
            if (self->m_ClosedSockets.empty())
                break;
        }
        usleep(10);
    }
    return nullptr;
}

// ---------------------------------------------------------------- epoll and select

int CUDTUnited::epoll_create()
{
    return m_EPoll.create();
}

int CUDTUnited::epoll_add_usock(int eid, int32_t u, const int* events)
{
    return watchUsock(eid, u, events, false);
}

int CUDTUnited::epoll_update_usock(int eid, int32_t u, const int* events)
{
    return watchUsock(eid, u, events, true);
}

// Registers the socket with the epoll set and notes the set's id in the connection. The second
// step is needed because events are later sent to the ids the connection holds.
int CUDTUnited::watchUsock(int eid, int32_t u, const int* events, bool update)
{
    CUDTSocket* s = locate(u);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, errno);
    const int ret = update ? m_EPoll.update_usock(eid, u, events) : m_EPoll.add_usock(eid, u, events);
    s->m_pUDT->addEPoll(eid);
    return ret;
}

int CUDTUnited::epoll_remove_usock(int eid, int32_t u)
{
    const int ret = m_EPoll.remove_usock(eid, u);
    // The socket may already be closed; the epoll side has been cleaned up by then and there is
    // nothing left to tell the connection.
    if (CUDTSocket* s = locate(u))
        s->m_pUDT->removeEPoll(eid);
    return ret;
}

int CUDTUnited::epoll_add_ssock(int eid, int s, const int* events)
{
    return m_EPoll.add_ssock(eid, s, events);
}

int CUDTUnited::epoll_update_ssock(int eid, int s, const int* events)
{
    return m_EPoll.update_ssock(eid, s, events);
}

int CUDTUnited::epoll_remove_ssock(int eid, int s)
{
    return m_EPoll.remove_ssock(eid, s);
}

int CUDTUnited::epoll_wait(int eid, std::set<int32_t>* readfds, std::set<int32_t>* writefds, int64_t msTimeOut,
                           std::set<int>* lrfds, std::set<int>* lwfds)
{
    return m_EPoll.wait(eid, readfds, writefds, msTimeOut, lrfds, lwfds);
}

int CUDTUnited::epoll_release(int eid)
{
    return m_EPoll.release(eid);
}

namespace
{

// Ready means that a read call would not block. Closed, broken and unconnected sockets count as
// ready, so that the caller makes the call and learns of the error there. A listener is ready when
// a connection waits for accept().
bool readReady(CUDTSocket* s)
{
    CUDT* u = s->m_pUDT;
    if (s->m_Status == SRTS_CLOSED)
        return true;
    if (s->m_Status == SRTS_LISTENING)
    {
        CGuard a(s->m_AcceptLock);
        return s->m_pQueuedSockets && !s->m_pQueuedSockets->empty();
    }
    if (u->isConnected() && !u->isBroken())
        return u->rcvBuffer() && u->rcvBuffer()->isRcvDataReady();
    return true;
}

// Ready when the send buffer has room for at least one more packet; sockets that are closed,
// broken or not connected count as ready, for the same reason as in readReady().
bool writeReady(CUDTSocket* s)
{
    CUDT* u = s->m_pUDT;
    if (s->m_Status == SRTS_CLOSED)
        return true;
    if (u->isConnected() && !u->isBroken())
        return u->sndBuffer() && u->sndBuffer()->getCurrBufSize() < u->sndBufSizePkts();
    return true;
}

} // namespace

// Waits until a watched socket is ready or the time is up, and returns the number of ready
// entries. The caller's sets are not changed until the end, so an exception for an unknown id
// leaves them as they were.
int CUDTUnited::select(std::set<int32_t>* readfds, std::set<int32_t>* writefds, std::set<int32_t>* exceptfds,
                       const timeval* timeout)
{
    const uint64_t entry = CTimer::getTime();
    // In microseconds: 1 s and 500000 us give 1500000. Without a timeout the largest value is
    // used, which in practice means no limit.
    const uint64_t to = timeout ? uint64_t(timeout->tv_sec) * 1000000 + uint64_t(timeout->tv_usec) : ~uint64_t(0);

    std::set<int32_t> rs, ws;
    std::vector<CUDTSocket*> rc, wc;
    int count = 0;
    auto collect = [&](std::set<int32_t>* in, std::set<int32_t>& res, std::vector<CUDTSocket*>* cand) {
        if (!in)
            return;
        for (int32_t id : *in)
        {
            // A broken socket is a result in itself, which makes count positive, so the waiting
            // loop below is skipped.
            if (getStatus(id) == SRTS_BROKEN)
            {
                res.insert(id);
                ++count;
                continue;
            }
            CUDTSocket* s = locate(id);
            if (!s)
                throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
            // There is no candidate list for exceptfds, so its ids are examined once on entry and
            // not watched afterwards.
            if (cand)
                cand->push_back(s);
        }
    };
    std::set<int32_t> es;
    collect(readfds, rs, &rc);
    collect(writefds, ws, &wc);
    collect(exceptfds, es, nullptr);

    while (count == 0)
    {
        for (CUDTSocket* s : rc)
            if (readReady(s) && rs.insert(s->m_SocketID).second)
                ++count;
        for (CUDTSocket* s : wc)
            if (writeReady(s) && ws.insert(s->m_SocketID).second)
                ++count;
        // Tested after the scan, so a timeout of zero still gives one full look at the sockets.
        if (count > 0 || CTimer::getTime() - entry >= to)
            break;
        CTimer::waitForEvent();
    }
    if (readfds)
        *readfds = rs;
    if (writefds)
        *writefds = ws;
    if (exceptfds)
        exceptfds->clear();
    return count;
}

// Watches one list of sockets for all three conditions. Unlike select(), an unknown or closed id
// is not an error but is reported in exceptfds.
int CUDTUnited::selectEx(const std::vector<int32_t>& fds, std::vector<int32_t>* readfds,
                         std::vector<int32_t>* writefds, std::vector<int32_t>* exceptfds, int64_t msTimeOut)
{
    const uint64_t entry = CTimer::getTime();
    // A negative time means no limit; 250 ms becomes 250000 microseconds.
    const uint64_t to = msTimeOut < 0 ? ~uint64_t(0) : uint64_t(msTimeOut) * 1000;
    for (;;)
    {
        // The lists are rebuilt in each round, so the caller gets the state of the last round and
        // no duplicates from earlier ones.
        if (readfds)
            readfds->clear();
        if (writefds)
            writefds->clear();
        if (exceptfds)
            exceptfds->clear();
        int count = 0;
        for (int32_t id : fds)
        {
            CUDTSocket* s = locate(id);
            if (!s || s->m_pUDT->isBroken() || s->m_Status == SRTS_CLOSED)
            {
                if (exceptfds)
                    exceptfds->push_back(id);
                // Counted even when no exceptfds list was given, so a dead socket ends the wait
                // instead of letting it run to the time-out.
                ++count;
                continue;
            }
            CUDT* u = s->m_pUDT;
            bool r = false;
            if (s->m_Status == SRTS_LISTENING)
            {
                CGuard a(s->m_AcceptLock);
                r = s->m_pQueuedSockets && !s->m_pQueuedSockets->empty();
            }
            else if (u->isConnected())
                r = u->rcvBuffer() && u->rcvBuffer()->isRcvDataReady();
            // A condition the caller did not ask for is not counted, so a writable socket does not
            // end a wait that is for reading.
            if (r && readfds)
            {
                readfds->push_back(id);
                ++count;
            }
            if (u->isConnected() && u->sndBuffer() && u->sndBuffer()->getCurrBufSize() < u->sndBufSizePkts() &&
                writefds)
            {
                writefds->push_back(id);
                ++count;
            }
        }
        if (count > 0)
            return count;
        if (CTimer::getTime() - entry >= to)
            return 0;
        CTimer::waitForEvent();
    }
}
