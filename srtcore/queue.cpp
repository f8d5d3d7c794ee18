/*
 * Hands out packet slots for arriving data and keeps the lists that lead from a socket id or peer
 * address to its connection. A slot comes from a circular chain of blocks and is still flagged
 * FREE when returned, so the caller must mark it before asking for a different one. The id map and
 * the timer list have no lock and rely on a single worker thread, while the connector queue takes
 * its own mutex because application threads use it too. Timer nodes and connections are linked
 * here but owned elsewhere.
 */
#include "srtcore/queue.h"

#include <string.h>

#include <new>

// ---------------------------------------------------------------- CUnitQueue

CUnitQueue::CUnitQueue()
    : m_pQEntry(nullptr)
    , m_pCurrQueue(nullptr)
    , m_pLastQueue(nullptr)
    , m_pAvailUnit(nullptr)
    , m_iSize(0)
    , m_iCount(0)
    , m_iMSS(0)
    , m_iIPversion(0)
{
}

CUnitQueue::~CUnitQueue()
{
    // The next link is read before its block is freed, and the walk ends when that link leads back
    // to the first block. A pool whose init did not succeed has no first block and skips the loop.
    CQEntry* p = m_pQEntry;
    while (p)
    {
        CQEntry* next = p->m_pNext;
        freeBlock(p);
        p = (next == m_pQEntry) ? nullptr : next;
    }
}

CUnitQueue::CQEntry* CUnitQueue::makeBlock(int count, int mss)
{
    if (count <= 0 || mss <= 0)
        return nullptr;
    const size_t bytes = size_t(count) * size_t(mss);

    CQEntry* block = new (std::nothrow) CQEntry;
    if (!block)
        return nullptr;
    block->m_pUnit = new (std::nothrow) CUnit[count];
    block->m_pBuffer = new (std::nothrow) char[bytes];
    if (!block->m_pUnit || !block->m_pBuffer)
    {
        delete[] block->m_pUnit;
        delete[] block->m_pBuffer;
        delete block;
        return nullptr;
    }

    for (int i = 0; i < count; ++i)
    {
        CUnit& u = block->m_pUnit[i];
        u.m_iFlag = CUnit::FREE;
        u.m_Packet.m_pcData = block->m_pBuffer + size_t(i) * size_t(mss);
        u.m_Packet.setLength(size_t(mss));
    }
    block->m_iSize = count;
    // A lone block links to itself, so the ring walks work for one block as for many. increase()
    // relinks it when it joins an existing ring.
    block->m_pNext = block;
    return block;
}

void CUnitQueue::freeBlock(CQEntry* block)
{
    delete[] block->m_pUnit;
    delete[] block->m_pBuffer;
    delete block;
}

int CUnitQueue::init(int count, int mss, int version)
{
    CQEntry* block = makeBlock(count, mss);
    if (!block)
        return -1;

    m_pQEntry = m_pCurrQueue = m_pLastQueue = block;
    m_pAvailUnit = block->m_pUnit;
    m_iSize = count;
    m_iCount = 0;
    m_iMSS = mss;
    m_iIPversion = version;
    return 0;
}

int CUnitQueue::increase()
{
    if (!m_pQEntry)
        return -1;

    // Recount from the flags: the count kept by the buffers is a hint.
    int used = 0;
    CQEntry* p = m_pQEntry;
    do
    {
        for (int i = 0; i < p->m_iSize; ++i)
            if (p->m_pUnit[i].m_iFlag != CUnit::FREE)
                ++used;
        p = p->m_pNext;
    } while (p != m_pQEntry);
    // Stored even when no block is added, which corrects the hint that getNextAvailUnit compares.
    // With 100 units, 89 used gives 890 < 900 and no growth, while 90 used goes on to add a block.
    m_iCount = used;

    // Grow only when at least 90% are held.
    if (int64_t(used) * 10 < int64_t(m_iSize) * 9)
        return -1;

    CQEntry* block = makeBlock(m_pQEntry->m_iSize, m_iMSS);
    if (!block)
        return -1;

    // The new block goes between the last and the first, which keeps the ring closed. Its size is
    // that of the first block, so the pool grows by equal steps and does not double.
    block->m_pNext = m_pQEntry;
    m_pLastQueue->m_pNext = block;
    m_pLastQueue = block;
    m_iSize += block->m_iSize;
    return 0;
}

int CUnitQueue::shrink()
{
    return -1;
}

CUnit* CUnitQueue::getNextAvailUnit()
{
    if (!m_pQEntry)
        return nullptr;

    // The hint triggers this above 90% (91 of 100), but increase() recounts and decides for
    // itself. The recount can also lower m_iCount, so the test for a full pool has to come after
    // it.
    if (int64_t(m_iCount) * 10 > int64_t(m_iSize) * 9)
        increase();

    if (m_iCount >= m_iSize)
        return nullptr;

    // One full circle: from the current unit to the end of its block,
    // through every following block, and back into the starting block up
    // to the current unit.
    CQEntry* const startBlock = m_pCurrQueue;
    // Valid because m_pCurrQueue is the block that holds m_pAvailUnit; a change to one must keep
    // the other in step. With blocks A and B of 4 units and A[2] current, the search runs A[2],
    // A[3], B[0] to B[3], then A[0] and A[1].
    const int startIndex = int(m_pAvailUnit - startBlock->m_pUnit);

    CQEntry* block = startBlock;
    int from = startIndex;
    do
    {
        for (int i = from; i < block->m_iSize; ++i)
        {
            CUnit* u = &block->m_pUnit[i];
            if (u->m_iFlag == CUnit::FREE)
            {
                m_pCurrQueue = block;
                m_pAvailUnit = u;
                return u;
            }
        }
        block = block->m_pNext;
        from = 0;
    } while (block != startBlock);

    // Back in the starting block: the units before the current one.
    for (int i = 0; i < startIndex; ++i)
    {
        CUnit* u = &startBlock->m_pUnit[i];
        if (u->m_iFlag == CUnit::FREE)
        {
            m_pAvailUnit = u;
            return u;
        }
    }

    // The flags showed no free unit although the hint said there was room. The recount corrects
    // the hint and may add a block for the next call; this call still returns none.
    increase();
    return nullptr;
}

// --------------------------------------------------------------------- CHash

CHash::CHash() : m_pBucket(nullptr), m_iHashSize(0) {}

CHash::~CHash()
{
    releaseBuckets();
}

// m_pBucket and m_iHashSize keep their old values, so the map must not be used until they are
// replaced. init() overwrites both right after the call, and the destructor has no further use for
// them.
void CHash::releaseBuckets()
{
    for (int i = 0; i < m_iHashSize; ++i)
    {
        CBucket* b = m_pBucket[i];
        while (b)
        {
            CBucket* next = b->m_pNext;
            delete b;
            b = next;
        }
    }
    delete[] m_pBucket;
}

void CHash::init(int size)
{
    if (size < 1)
        size = 1;
    // Allocated before the old buckets go: if new throws, the map keeps its entries.
    CBucket** buckets = new CBucket*[size];
    for (int i = 0; i < size; ++i)
        buckets[i] = nullptr;

    // A second init starts afresh.
    releaseBuckets();

    m_pBucket = buckets;
    m_iHashSize = size;
}

CHash::CBucket** CHash::bucketOf(int32_t id) const
{
    if (m_iHashSize <= 0)
        return nullptr;
    // Ids are positive; an id with bit 31 set still maps to a bucket.
    return &m_pBucket[uint32_t(id) % uint32_t(m_iHashSize)];
}

CRcvQueueConnection* CHash::lookup(int32_t id)
{
    CBucket** head = bucketOf(id);
    if (!head)
        return nullptr;
    for (CBucket* b = *head; b; b = b->m_pNext)
        if (b->m_iID == id)
            return b->m_pUDT;
    return nullptr;
}

void CHash::insert(int32_t id, CRcvQueueConnection* u)
{
    CBucket** head = bucketOf(id);
    if (!head)
        return;
    CBucket* b = new CBucket;
    b->m_iID = id;
    b->m_pUDT = u;
    b->m_pNext = *head;
    *head = b;
}

void CHash::remove(int32_t id)
{
    CBucket** head = bucketOf(id);
    if (!head)
        return;
    // `link` points at the pointer that leads to the entry, so the first entry of a bucket and a
    // later one are unlinked the same way.
    for (CBucket** link = head; *link; link = &(*link)->m_pNext)
    {
        if ((*link)->m_iID == id)
        {
            CBucket* b = *link;
            *link = b->m_pNext;
            delete b;
            return;
        }
    }
}

// ----------------------------------------------------------------- CRcvUList

CRcvUList::CRcvUList() : m_pUList(nullptr), m_pLast(nullptr) {}

CRcvUList::~CRcvUList() {}

// The node must be linked. One with both links null would be taken for the sole node, and the head
// and tail would both be set to null.
void CRcvUList::unlink(CRNode* n)
{
    if (n->m_pPrev)
        n->m_pPrev->m_pNext = n->m_pNext;
    else
        m_pUList = n->m_pNext;

    if (n->m_pNext)
        n->m_pNext->m_pPrev = n->m_pPrev;
    else
        m_pLast = n->m_pPrev;

    // isLinked() goes by m_pPrev, so a stale value would make a removed node look linked.
    n->m_pPrev = n->m_pNext = nullptr;
}

void CRcvUList::append(CRNode* n)
{
    n->m_pNext = nullptr;
    n->m_pPrev = m_pLast;
    if (m_pLast)
        m_pLast->m_pNext = n;
    else
        m_pUList = n;
    m_pLast = n;
}

void CRcvUList::insert(CRNode* n)
{
    if (!n)
        return;
    n->m_llTimeStamp_tk = CTimer::getTime();
    if (isLinked(n))
    {
        if (n != m_pLast)
        {
            unlink(n);
            append(n);
        }
        return;
    }
    append(n);
}

void CRcvUList::remove(CRNode* n)
{
    // Unlinked whenever linked, whatever its on-list flag says: a node left
    // behind would stop every timer pass and dangle once deleted.
    if (!n)
        return;
    if (isLinked(n))
        unlink(n);
    else
        n->m_pPrev = n->m_pNext = nullptr;
}

void CRcvUList::update(CRNode* n)
{
    if (!n || !n->m_bOnList)
        return;
    n->m_llTimeStamp_tk = CTimer::getTime();
    if (!isLinked(n))
    {
        // Flagged but not linked yet (still waiting as a new entry): it
        // goes to the tail now rather than being lost.
        append(n);
        return;
    }
    if (n == m_pLast)
        return;
    unlink(n);
    append(n);
}

// ---------------------------------------------------------- CRendezvousQueue

CRendezvousQueue::CRendezvousQueue() : m_pHooks(nullptr)
{
    CGuard::createMutex(m_RIDVectorLock);
}

CRendezvousQueue::~CRendezvousQueue()
{
    m_lRendezvousID.clear();
    CGuard::releaseMutex(m_RIDVectorLock);
}

void CRendezvousQueue::setHooks(ConnectorHooks* hooks)
{
    CGuard g(m_RIDVectorLock);
    m_pHooks = hooks;
}

void CRendezvousQueue::insert(int32_t id, CRcvQueueConnection* u, int ipversion, const sockaddr* addr, uint64_t ttl)
{
    CRL r;
    r.m_iID = id;
    r.m_pUDT = u;
    r.m_iIPversion = ipversion;
    memset(&r.m_PeerAddr, 0, sizeof r.m_PeerAddr);
    if (addr)
        memcpy(&r.m_PeerAddr, addr, ipversion == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    r.m_ullTTL = ttl;

    CGuard g(m_RIDVectorLock);
    m_lRendezvousID.push_back(r);
}

void CRendezvousQueue::removeLocked(int32_t id)
{
    for (std::list<CRL>::iterator i = m_lRendezvousID.begin(); i != m_lRendezvousID.end(); ++i)
    {
        if (i->m_iID == id)
        {
            m_lRendezvousID.erase(i);
            return;
        }
    }
}

void CRendezvousQueue::remove(int32_t id, bool lock)
{
    if (lock)
    {
        CGuard g(m_RIDVectorLock);
        removeLocked(id);
    }
    else
    {
        removeLocked(id);
    }
}

CRcvQueueConnection* CRendezvousQueue::retrieve(const sockaddr* addr, int32_t& id)
{
    if (!addr)
        return nullptr;
    CGuard g(m_RIDVectorLock);
    for (std::list<CRL>::iterator i = m_lRendezvousID.begin(); i != m_lRendezvousID.end(); ++i)
    {
        // An address of the other family is never a match (and may be too
        // short to compare as one).
        if (addr->sa_family != i->m_iIPversion)
            continue;
        if (CIPAddress::ipcmp(addr, reinterpret_cast<const sockaddr*>(&i->m_PeerAddr), i->m_iIPversion)
            && (id == 0 || id == i->m_iID))
        {
            // `id` is both filter and result: a caller passing 0 learns the entry's id here, and
            // without a match `id` is left unchanged.
            id = i->m_iID;
            return i->m_pUDT;
        }
    }
    return nullptr;
}

void CRendezvousQueue::updateConnStatus(EReadStatus rst, EConnectStatus, const CPacket& response)
{
    CGuard g(m_RIDVectorLock);
    if (m_lRendezvousID.empty())
        return;

    const uint64_t now = CTimer::getTime();
    const bool havePacket = rst != RST_AGAIN;
    const int32_t target = havePacket ? response.m_iID : 0;

    // Take the expired entries out first, then tell the hooks: a hook may
    // come back into remove(id, false) while the list is not being walked.
    std::list<CRL> expired;
    for (std::list<CRL>::iterator i = m_lRendezvousID.begin(); i != m_lRendezvousID.end();)
    {
        bool look = havePacket && i->m_iID == target;
        if (!look)
        {
            // Without hooks the last request counts as time 0. The test now > last guards the
            // unsigned subtraction, which would wrap to a huge value for a request stamped after
            // `now`. With last = 1000000, an entry is not yet looked at when now is 1250000, but
            // is at 1250001.
            const uint64_t last = m_pHooks ? m_pHooks->lastRequestTime(i->m_pUDT) : 0;
            look = now > last && now - last > REQUEST_RECHECK_US;
        }

        if (look && now >= i->m_ullTTL)
        {
            // splice moves the list node itself, so `i` then belongs to `expired`. The successor
            // is saved first to carry on in the queue's own list.
            std::list<CRL>::iterator next = i;
            ++next;
            expired.splice(expired.end(), m_lRendezvousID, i);
            i = next;
        }
        else
        {
            ++i;
        }
    }

    // The queue's lock is still held during these calls, which is why a hook that removes an entry
    // passes lock=false. Without hooks the expired entries are dropped silently.
    if (m_pHooks)
        for (std::list<CRL>::iterator i = expired.begin(); i != expired.end(); ++i)
            m_pHooks->onExpired(i->m_pUDT, i->m_iID);
}

size_t CRendezvousQueue::size() const
{
    CGuard g(m_RIDVectorLock);
    return m_lRendezvousID.size();
}
