#include "srtcore/rcvqueue.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <sstream>

#include "srtcore/channel.h"
#include "srtcore/logging.h"

namespace
{

const char* const WORKER_THREAD_NAME = "SRT:RcvQ:worker";

void sleepUS(uint64_t us)
{
    timespec ts;
    ts.tv_sec = time_t(us / 1000000);
    ts.tv_nsec = long(us % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
    {
    }
}

void freeFifo(std::deque<CPacket*>& fifo)
{
    for (std::deque<CPacket*>::iterator i = fifo.begin(); i != fifo.end(); ++i)
        delete *i;   // a clone owns its payload
    fifo.clear();
}

} // namespace

CRcvQueue::CRcvQueue()
    : m_WorkerThread()
    , m_bWorkerStarted(false)
    , m_UnitQueue()
    , m_pRcvUList(nullptr)
    , m_pHash(nullptr)
    , m_pChannel(nullptr)
    , m_pTimer(nullptr)
    , m_iPayloadSize(0)
    , m_bClosing(false)
    , m_pListener(nullptr)
    , m_pRendezvousQueue(nullptr)
    , m_bNewEntry(false)
    , m_bChannelFailed(false)
    , m_pFailureToldListener(nullptr)
    , m_iTransientErrors(0)
    , m_iLastReadErrno(0)
    , m_ullLastTimerPass(0)
    , m_bDropPass(false)
{
    CGuard::createMutex(m_LSLock);
    CGuard::createMutex(m_IDLock);
    CGuard::createMutex(m_PassLock);
    CGuard::createCond(m_PassCond);
}

void CRcvQueue::stop()
{
    m_bClosing = true;
    if (m_bWorkerStarted)
    {
        // A read waits up to a clock tick (SO_RCVTIMEO is kept in jiffies).
        m_pChannel->shutdownRead();
        pthread_join(m_WorkerThread, nullptr);
        m_bWorkerStarted = false;
    }
}

CRcvQueue::~CRcvQueue()
{
    stop();

    CGuard::releaseMutex(m_LSLock);
    CGuard::releaseMutex(m_IDLock);
    CGuard::releaseCond(m_PassCond);
    CGuard::releaseMutex(m_PassLock);

    delete m_pRcvUList;
    delete m_pHash;
    delete m_pRendezvousQueue;

    for (PacketFifos::iterator i = m_mBuffer.begin(); i != m_mBuffer.end(); ++i)
        freeFifo(i->second);
    m_mBuffer.clear();
    for (PacketFifos::iterator i = m_mDataBuffer.begin(); i != m_mDataBuffer.end(); ++i)
        freeFifo(i->second);
    m_mDataBuffer.clear();
    // The unit pool goes with the object.
}

void CRcvQueue::init(int qsize, int payload, int version, int hsize, CChannel* cc, CTimer* t)
{
    if (m_pHash)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);

    // Without units the worker could not read a single datagram.
    if (payload <= 0 || m_UnitQueue.init(qsize, payload, version) < 0)
        throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);

    m_iPayloadSize = payload;
    m_pHash = new CHash;
    m_pHash->init(hsize);
    m_pChannel = cc;
    m_pTimer = t;
    m_pRcvUList = new CRcvUList;
    m_pRendezvousQueue = new CRendezvousQueue;
    m_pRendezvousQueue->setHooks(this);
    m_ullLastTimerPass = CTimer::getTime();

    if (!cc)
        return;

    // The thread inherits the name of the thread that creates it.
    char oldname[32] = {0};
    const bool named = prctl(PR_GET_NAME, oldname, 0, 0, 0) != -1;
    if (named)
        prctl(PR_SET_NAME, WORKER_THREAD_NAME, 0, 0, 0);
    const int err = pthread_create(&m_WorkerThread, nullptr, CRcvQueue::worker, this);
    if (named)
        prctl(PR_SET_NAME, oldname, 0, 0, 0);
    if (err != 0)
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, err);
    m_bWorkerStarted = true;
}

// ------------------------------------------------------------------ listener

int CRcvQueue::setListener(CRcvQueueListener* l)
{
    CGuard g(m_LSLock);
    if (m_pListener)
        return -1;
    m_pListener = l;
    return 0;
}

void CRcvQueue::removeListener(const CRcvQueueListener* l)
{
    CGuard g(m_LSLock);
    if (m_pListener == l)
        m_pListener = nullptr;
    if (m_pFailureToldListener == l)
        m_pFailureToldListener = nullptr;
}

// ---------------------------------------------------------------- connectors

void CRcvQueue::registerConnector(int32_t id, CRcvQueueConnection* u, int ipversion, const sockaddr* addr, uint64_t ttl)
{
    if (!m_pRendezvousQueue)
        return;
    {
        // A socket registered again replaces its old entry: a stale one
        // would outlive the connection it points to.
        CGuard cg(m_pRendezvousQueue->lock());
        m_pRendezvousQueue->remove(id, false);
        m_mConnectors[id] = u;
    }
    m_pRendezvousQueue->insert(id, u, ipversion, addr, ttl);
}

void CRcvQueue::removeConnector(int32_t id, bool should_lock)
{
    if (!m_pRendezvousQueue)
        return;
    {
        CGuard cg(m_pRendezvousQueue->lock(), should_lock);
        m_pRendezvousQueue->remove(id, false);
        m_mConnectors.erase(id);
    }

    CGuard g(m_PassLock);
    PacketFifos::iterator i = m_mBuffer.find(id);
    if (i != m_mBuffer.end())
    {
        freeFifo(i->second);
        m_mBuffer.erase(i);
    }
    // The stored data go too, unless the socket is connected by now: the
    // worker decides once it has taken over the new entries.
    m_vRemovedConnectors.push_back(id);
}

uint64_t CRcvQueue::lastRequestTime(CRcvQueueConnection* u)
{
    return u->lastReqTime();
}

void CRcvQueue::onExpired(CRcvQueueConnection* u, int32_t id)
{
    mglog.Note() << "@" << id << ": connect deadline passed, connector removed";
    u->connectorExpired();
    m_mConnectors.erase(id);
    m_vExpired.push_back(id);
}

// --------------------------------------------------------------- new entries

void CRcvQueue::setNewEntry(CRcvQueueConnection* u)
{
    CGuard g(m_IDLock);
    m_vNewEntry.push_back(u);
    m_bNewEntry = true;
}

bool CRcvQueue::ifNewEntry()
{
    return m_bNewEntry;
}

CRcvQueueConnection* CRcvQueue::getNewEntry()
{
    CGuard g(m_IDLock);
    if (m_vNewEntry.empty())
        return nullptr;
    CRcvQueueConnection* u = m_vNewEntry.front();
    m_vNewEntry.erase(m_vNewEntry.begin());
    m_bNewEntry = !m_vNewEntry.empty();
    return u;
}

// ------------------------------------------------------ stored control packets

int CRcvQueue::recvfrom(int32_t id, CPacket& packet)
{
    CGuard g(m_PassLock);

    PacketFifos::iterator i = m_mBuffer.find(id);
    if (i == m_mBuffer.end())
    {
        const uint64_t deadline = CTimer::getTime() + RECVFROM_WAIT_US;
        for (;;)
        {
            const uint64_t now = CTimer::getTime();
            if (now >= deadline || m_bClosing)
                break;
            CTimer::condTimedWaitUS(m_PassCond, m_PassLock, deadline - now);
            i = m_mBuffer.find(id);
            if (i != m_mBuffer.end())
                break;
        }
        if (i == m_mBuffer.end())
        {
            packet.setLength(CPacket::NO_LENGTH);
            return -1;
        }
    }

    CPacket* stored = i->second.front();
    i->second.pop_front();
    if (i->second.empty())
        m_mBuffer.erase(i);

    const size_t len = stored->getLength();
    size_t capacity = packet.getLength();
    if (capacity == CPacket::NO_LENGTH || !packet.m_pcData)
        capacity = 0;

    if (len > capacity)
    {
        // Kept, it would stand at the head of the FIFO for good.
        mglog.Warn() << "@" << id << ": stored " << packetInfo(*stored) << " does not fit into " << capacity
                     << " bytes: discarded";
        delete stored;
        packet.setLength(CPacket::NO_LENGTH);
        return -1;
    }

    memcpy(packet.m_nHeader, stored->m_nHeader, CPacket::HDR_SIZE);
    if (len > 0)
        memcpy(packet.m_pcData, stored->m_pcData, len);
    packet.setLength(len);
    delete stored;
    return int(len);
}

void CRcvQueue::storeCtrlPkt(int32_t id, CPacket* pkt)
{
    CGuard g(m_PassLock);
    PacketFifos::iterator i = m_mBuffer.find(id);
    if (i == m_mBuffer.end())
    {
        m_mBuffer[id].push_back(pkt);
        // Several connecting threads may wait, each for its own id.
        pthread_cond_broadcast(&m_PassCond);
        return;
    }
    if (i->second.size() > MAX_STORED_CTRL)
    {
        delete pkt;
        return;
    }
    i->second.push_back(pkt);
}

size_t CRcvQueue::storedCtrlCount(int32_t id)
{
    CGuard g(m_PassLock);
    PacketFifos::const_iterator i = m_mBuffer.find(id);
    return i == m_mBuffer.end() ? 0 : i->second.size();
}

void CRcvQueue::dropStoredCtrl(int32_t id)
{
    CGuard g(m_PassLock);
    PacketFifos::iterator i = m_mBuffer.find(id);
    if (i != m_mBuffer.end())
    {
        freeFifo(i->second);
        m_mBuffer.erase(i);
    }
}

// --------------------------------------------------------- stored data packets

void CRcvQueue::storeDataPkt(int32_t id, CPacket* pkt)
{
    std::deque<CPacket*>& fifo = m_mDataBuffer[id];
    if (fifo.size() >= MAX_STORED_DATA)
    {
        mglog.Debug() << "@" << id << ": " << MAX_STORED_DATA << " data packets stored already, dropping "
                      << packetInfo(*pkt);
        delete pkt;
        return;
    }
    fifo.push_back(pkt);
}

size_t CRcvQueue::storedDataCount(int32_t id) const
{
    PacketFifos::const_iterator i = m_mDataBuffer.find(id);
    return i == m_mDataBuffer.end() ? 0 : i->second.size();
}

void CRcvQueue::dropStoredData(int32_t id)
{
    PacketFifos::iterator i = m_mDataBuffer.find(id);
    if (i != m_mDataBuffer.end())
    {
        freeFifo(i->second);
        m_mDataBuffer.erase(i);
    }
}

bool CRcvQueue::dataPktAvail(int32_t id, const CUnit* unit) const
{
    if (unit->m_Packet.isControl())
        return false;
    PacketFifos::const_iterator i = m_mDataBuffer.find(id);
    return i != m_mDataBuffer.end() && !i->second.empty();
}

int CRcvQueue::processAvailDataPkt(CRcvQueueConnection* u, int32_t id, CUnit* current)
{
    PacketFifos::iterator i = m_mDataBuffer.find(id);
    if (i == m_mDataBuffer.end())
        return -1;

    std::deque<CPacket*> fifo;
    fifo.swap(i->second);
    m_mDataBuffer.erase(i);

    // The unit of the packet being dispatched is still free in the pool's
    // eyes; keep it from being handed out for a stored packet meanwhile.
    const bool hold = current && current->m_iFlag == CUnit::FREE;
    if (hold)
        current->m_iFlag = CUnit::GOOD;

    int res = -1;
    for (std::deque<CPacket*>::iterator p = fifo.begin(); p != fifo.end(); ++p)
    {
        CPacket* stored = *p;
        CUnit* unit = m_UnitQueue.getNextAvailUnit();
        const size_t len = stored->getLength();
        if (unit && len <= size_t(m_iPayloadSize))
        {
            memcpy(unit->m_Packet.m_nHeader, stored->m_nHeader, CPacket::HDR_SIZE);
            if (len > 0)
                memcpy(unit->m_Packet.m_pcData, stored->m_pcData, len);
            unit->m_Packet.setLength(len);
            delete stored;
            res = u->processData(unit);
        }
        else
        {
            // No unit to be had: dropped, as a read drops a datagram then.
            delete stored;
        }
    }

    if (hold)
        current->m_iFlag = CUnit::FREE;
    return res;
}

// -------------------------------------------------------------------- worker

void* CRcvQueue::worker(void* param)
{
    static_cast<CRcvQueue*>(param)->workerLoop();
    return nullptr;
}

bool CRcvQueue::isTransientReadError(int err)
{
    switch (err)
    {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:
    case ETIMEDOUT:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

void CRcvQueue::workerLoop()
{
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    sa.sin6_family = sa_family_t(m_UnitQueue.getIPversion());
    sockaddr* addr = reinterpret_cast<sockaddr*>(&sa);

    int32_t id = 0;
    CUnit* unit = nullptr;

    while (!m_bClosing)
    {
        if (m_bChannelFailed)
        {
            // Nothing is read any more. Connections that still come are
            // broken at once, and the timer pass keeps taking broken ones
            // off the list so that their sockets can go.
            worker_TakeEntries();
            worker_BreakAll();
            worker_TimerPass();
            worker_ExpireConnectors(RST_AGAIN, CONN_AGAIN, m_NoPacket);
            sleepUS(FAILED_PASS_US);
            continue;
        }

        EReadStatus rst = worker_RetrieveUnit(id, unit, addr);
        if (rst == RST_ERROR)
        {
            if (m_bClosing)
                break;
            const int err = m_iLastReadErrno;
            if (!isTransientReadError(err))
            {
                worker_ChannelFailure(err);
                continue;
            }
            if (m_iTransientErrors++ == 0)
                mglog.Warn() << "CChannel: receive error, retrying: " << SysStrError(err);
            if (m_iTransientErrors > 3)
                sleepUS(FAILED_PASS_US);
            rst = RST_AGAIN;
        }
        else
        {
            m_iTransientErrors = 0;
        }

        worker_ProcessRead(rst, unit, addr);
    }
}

EReadStatus CRcvQueue::worker_RetrieveUnit(int32_t& id, CUnit*& unit, sockaddr* addr)
{
    if (m_pTimer)
        m_pTimer->tick();

    worker_TakeEntries();

    unit = m_UnitQueue.getNextAvailUnit();
    if (!unit)
    {
        // The datagram is read all the same, so that it is consumed.
        CPacket temp;
        temp.allocate(size_t(m_iPayloadSize));
        const EReadStatus rst = m_pChannel->recvfrom(addr, temp);
        m_iLastReadErrno = errno;
        if (rst == RST_OK)
            mglog.Error() << "LOCAL STORAGE DEPLETED. Dropping 1 packet: " << packetInfo(temp);
        temp.deallocate();
        return rst == RST_ERROR ? RST_ERROR : RST_AGAIN;
    }

    unit->m_Packet.setLength(size_t(m_iPayloadSize));
    const EReadStatus rst = m_pChannel->recvfrom(addr, unit->m_Packet);
    m_iLastReadErrno = errno;
    if (rst == RST_OK)
        id = unit->m_Packet.m_iID;
    return rst;
}

EConnectStatus CRcvQueue::worker_ProcessRead(EReadStatus rst, CUnit* unit, const sockaddr* addr)
{
    EConnectStatus cst = CONN_AGAIN;
    if (rst == RST_OK)
    {
        const int32_t id = unit->m_Packet.m_iID;
        if (id < 0)
            cst = CONN_AGAIN;   // bit 31 set: no SRT socket has such an id
        else if (id == 0)
            cst = worker_ProcessConnectionRequest(unit, addr);
        else
            cst = worker_ProcessAddressedPacket(id, unit, addr);

        if (cst == CONN_AGAIN)
        {
            // Not dispatched: no timer pass follows, unless passes have been
            // skipped for too long (a stream of such datagrams must not
            // starve the timers).
            if (CTimer::getTime() - m_ullLastTimerPass < TIMER_MAKEUP_US)
                return cst;
            rst = RST_AGAIN;
        }
    }

    worker_TimerPass();
    worker_ExpireConnectors(rst, cst, rst == RST_OK ? unit->m_Packet : m_NoPacket);
    return cst;
}

EConnectStatus CRcvQueue::worker_ProcessUnit(CUnit* unit, const sockaddr* addr)
{
    if (m_bWorkerStarted || !m_pHash || !unit || !addr)
        return CONN_AGAIN;
    worker_TakeEntries(unit);
    return worker_ProcessRead(RST_OK, unit, addr);
}

void CRcvQueue::worker_ProcessIdle()
{
    if (m_bWorkerStarted || !m_pHash)
        return;
    worker_TakeEntries();
    worker_ProcessRead(RST_AGAIN, nullptr, nullptr);
}

void CRcvQueue::worker_MoveNewEntries(CUnit* current)
{
    while (ifNewEntry())
    {
        CRcvQueueConnection* u = getNewEntry();
        if (!u)
            break;
        CRNode* n = u->rcvListNode();
        n->m_pUDT = u;
        m_pRcvUList->insert(n);
        const int32_t id = u->socketID();
        // Handed over twice, it is still mapped once (the timer pass
        // removes one entry when it drops the connection).
        if (m_pHash->lookup(id) != u)
            m_pHash->insert(id, u);

        // Data that arrived while it was connecting (behind the handshake
        // answer) is its first data now: from here on its packets are
        // dispatched to it directly, and the peer may send nothing more
        // that would carry the stored ones along. A connection that is
        // already broken or closing leaves them to the timer pass, which
        // frees them when it drops the connection.
        if (storedDataCount(id) && u->isConnected() && !u->isBroken() && !u->isClosing())
        {
            processAvailDataPkt(u, id, current);
            u->checkTimers();
            m_pRcvUList->update(n);
        }
    }
}

void CRcvQueue::worker_TakeEntries(CUnit* current)
{
    // Removed connectors first: a socket that connected was set as a new
    // entry before it removed itself as a connector, so once its removal
    // is seen here it is found in the socket map below.
    std::vector<int32_t> removed;
    {
        CGuard g(m_PassLock);
        removed.swap(m_vRemovedConnectors);
    }

    worker_MoveNewEntries(current);

    for (std::vector<int32_t>::const_iterator i = removed.begin(); i != removed.end(); ++i)
        if (!m_pHash->lookup(*i))
            dropStoredData(*i);
}

void CRcvQueue::worker_DropPass()
{
    for (CRNode* n = m_pRcvUList->m_pUList; n;)
    {
        CRNode* next = n->m_pNext;
        CRcvQueueConnection* u = n->m_pUDT;
        if (!u->isConnected() || u->isBroken() || u->isClosing())
            worker_DropConnection(n, u);
        n = next;
    }
}

void CRcvQueue::worker_TimerPass()
{
    if (m_bDropPass.exchange(false))
        worker_DropPass();

    const uint64_t now = CTimer::getTime();
    m_ullLastTimerPass = now;
    const uint64_t threshold = now > TIMER_PERIOD_US ? now - TIMER_PERIOD_US : 0;

    for (;;)
    {
        CRNode* n = m_pRcvUList->m_pUList;
        if (!n || n->m_llTimeStamp_tk >= threshold)
            break;

        CRcvQueueConnection* u = n->m_pUDT;
        if (u->isConnected() && !u->isBroken() && !u->isClosing())
        {
            u->checkTimers();
            m_pRcvUList->update(n);
        }
        else
        {
            worker_DropConnection(n, u);
        }

        if (m_pRcvUList->m_pUList == n && n->m_llTimeStamp_tk < threshold)
        {
            // A node that neither moved nor left: its on-list flag was
            // cleared behind the list's back.
            mglog.Error() << "IPE: receive list node of @" << u->socketID() << " stuck at the head";
            break;
        }
    }
}

void CRcvQueue::worker_DropConnection(CRNode* n, CRcvQueueConnection* u)
{
    const int32_t id = u->socketID();
    m_pHash->remove(id);
    dropStoredData(id);
    m_pRcvUList->remove(n);
    // From here on the connection may be deleted at any time.
    n->m_bOnList = false;
}

void CRcvQueue::worker_ExpireConnectors(EReadStatus rst, EConnectStatus cst, const CPacket& pkt)
{
    m_vExpired.clear();
    m_pRendezvousQueue->updateConnStatus(rst, cst, pkt);
    for (std::vector<int32_t>::const_iterator i = m_vExpired.begin(); i != m_vExpired.end(); ++i)
    {
        dropStoredCtrl(*i);
        if (!m_pHash->lookup(*i))
            dropStoredData(*i);
    }
    m_vExpired.clear();
}

EConnectStatus CRcvQueue::worker_ProcessConnectionRequest(CUnit* unit, const sockaddr* addr)
{
    {
        CGuard g(m_LSLock);
        if (m_pListener)
        {
            const bool note = mglog.Note.CheckEnabled();
            const std::string from = note ? addrStr(addr) : std::string();
            if (note)
                mglog.Note() << "PASSING request from: " << from << " to agent:" << m_pListener->socketID();
            const UDTRequestType res = m_pListener->processConnectRequestByQuickHandShake(addr, unit->m_Packet);
            g.forceUnlock();
            if (note)
                mglog.Note() << "Listener managed the connection request from: " << from
                             << " result:" << RequestTypeStr(res);
            return res < URQ_FAILURE_TYPES ? CONN_CONTINUE : CONN_REJECT;
        }
    }
    return worker_TryAsyncRend_OrStore(0, unit, addr);
}

EConnectStatus CRcvQueue::worker_ProcessAddressedPacket(int32_t id, CUnit* unit, const sockaddr* addr)
{
    CRcvQueueConnection* h = m_pHash->lookup(id);
    if (!h)
        return worker_TryAsyncRend_OrStore(id, unit, addr);
    CRcvQueueConnection* u = h;

    if (!u->isConnected() || u->isBroken() || u->isClosing())
        return CONN_REJECT;

    // The packet may move the peer address only once the connection has
    // taken it.
    bool accepted;
    CPacket& pkt = unit->m_Packet;
    if (pkt.isControl())
    {
        processAvailDataPkt(u, id, unit);
        accepted = u->processCtrl(pkt) && u->isConnected() && !u->isBroken() && !u->isClosing();
    }
    else
    {
        // Early data first, this packet last.
        if (dataPktAvail(id, unit))
            processAvailDataPkt(u, id, unit);
        accepted = u->processData(unit) == 0;
    }

    if (accepted && u->updatePeerAddress(addr))
        mglog.Note() << "@" << id << ": peer address moved to " << addrStr(addr);

    u->checkTimers();
    m_pRcvUList->update(u->rcvListNode());
    return CONN_CONTINUE;
}

EConnectStatus CRcvQueue::worker_TryAsyncRend_OrStore(int32_t id, CUnit* unit, const sockaddr* addr)
{
    int32_t target = id;
    CRcvQueueConnection* u = m_pRendezvousQueue->retrieve(addr, target);
    if (!u)
    {
        if (id == 0)
            return CONN_AGAIN;
        // Perhaps connected a moment ago: then it is dispatched now.
        worker_MoveNewEntries(unit);
        if (!m_pHash->lookup(id))
            return CONN_AGAIN;
        return worker_ProcessAddressedPacket(id, unit, addr);
    }

    CPacket* clone = unit->m_Packet.clone();
    if (clone->isControl())
        storeCtrlPkt(target, clone);
    else
        storeDataPkt(target, clone);
    return CONN_CONTINUE;
}

// ------------------------------------------------------------ channel failure

void CRcvQueue::worker_ChannelFailure(int err)
{
    mglog.Fatal() << "CChannel reported ERROR DURING TRANSMISSION - IPE. INTERRUPTING worker anyway.";
    mglog.Error() << "receive error: " << SysStrError(err) << "; the connections of this multiplexer are broken";
    m_bChannelFailed = true;
    worker_TakeEntries();
    worker_BreakAll();
}

void CRcvQueue::worker_BreakAll()
{
    for (CRNode* n = m_pRcvUList->m_pUList; n; n = n->m_pNext)
    {
        CRcvQueueConnection* u = n->m_pUDT;
        if (u->isConnected() && !u->isBroken())
            u->processChannelFailure();
    }

    {
        CGuard cg(m_pRendezvousQueue->lock());
        // Taken out first: a connector may remove itself (without taking the
        // lock again) while it is told.
        std::map<int32_t, CRcvQueueConnection*> connectors;
        connectors.swap(m_mConnectors);
        for (std::map<int32_t, CRcvQueueConnection*>::iterator i = connectors.begin(); i != connectors.end(); ++i)
            i->second->processChannelFailure();
    }

    CGuard lg(m_LSLock);
    if (m_pListener && m_pListener != m_pFailureToldListener)
    {
        m_pListener->processChannelFailure();
        m_pFailureToldListener = m_pListener;
    }
}

// ------------------------------------------------------------------ log text

std::string CRcvQueue::addrStr(const sockaddr* addr)
{
    if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6))
    {
        const socklen_t len = addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            return std::string(host) + ":" + serv;
    }
    return "unknown:0";
}

std::string CRcvQueue::packetInfo(const CPacket& pkt)
{
    std::ostringstream os;
    const size_t len = pkt.getLength() == CPacket::NO_LENGTH ? 0 : pkt.getLength();
    os << "TARGET=" << pkt.m_iID << " ";
    if (pkt.isControl())
        os << "CONTROL: " << MessageTypeStr(pkt.getType(), pkt.getExtendedType()) << " size=" << len;
    else
        os << "DATA: msg=" << (pkt.m_nHeader[CPacket::PH_MSGNO] & CPacket::MSGNO_SEQ) << " seq=" << pkt.m_iSeqNo
           << " size=" << len;
    return os.str();
}
