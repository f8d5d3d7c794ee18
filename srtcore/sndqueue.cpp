#include "srtcore/sndqueue.h"

#include <string.h>

#include "srtcore/channel.h"
#include "srtcore/common.h"
#include "srtcore/packet.h"

// ---------------------------------------------------------------------------
// CSndUList

namespace
{
// Swaps heap entries a and b, each keeping its index in its node.
void swapHeapEntries(CSNode** heap, int a, int b)
{
    CSNode* t = heap[a];
    heap[a] = heap[b];
    heap[b] = t;
    heap[a]->m_iHeapLoc = a;
    heap[b]->m_iHeapLoc = b;
}
} // namespace

CSndUList::CSndUList(pthread_mutex_t* windowLock, pthread_cond_t* windowCond, CTimer* timer)
    : m_pHeap(NULL)
    , m_iArrayLength(INITIAL_CAPACITY)
    , m_iLastEntry(-1)
    , m_pWindowLock(windowLock)
    , m_pWindowCond(windowCond)
    , m_pTimer(timer)
{
    m_pHeap = new CSNode*[m_iArrayLength];
    CGuard::createMutex(m_ListLock);
}

CSndUList::~CSndUList()
{
    // Nodes belong to their connections (which may be gone by now); only
    // the array is ours.
    delete[] m_pHeap;
    CGuard::releaseMutex(m_ListLock);
}

void CSndUList::update(CSndListConnection* u, EReschedule reschedule)
{
    if (u == NULL)
        return;

    CGuard listguard(m_ListLock);

    CSNode* n = u->sndListNode();
    if (n == NULL)
        return;

    if (n->m_iHeapLoc >= 0)
    {
        if (reschedule == DONT_RESCHEDULE)
            return;

        if (n->m_iHeapLoc == 0)
        {
            n->m_llTimeStamp_tk = 1;
            // Nothing is due earlier than 1 unless inserted explicitly so.
            siftDown_(0);
            if (m_pTimer != NULL)
                m_pTimer->interrupt();
            return;
        }

        remove_(u);
    }

    insert_(1, u);
}

int CSndUList::pop(sockaddr_in6& addr, CPacket& pkt)
{
    CSndListConnection* u = NULL;
    {
        CGuard listguard(m_ListLock);

        if (m_iLastEntry.load(std::memory_order_relaxed) < 0)
            return -1;

        if (m_pHeap[0]->m_llTimeStamp_tk > CTimer::getTime())
            return -1;

        u = m_pHeap[0]->m_pUDT;
        remove_(u);
    }

    // The packet is built without the list lock: the connection takes its
    // own locks and may reschedule itself meanwhile.
    if (!u->sndListReady())
        return -1;

    uint64_t ts = 0;
    if (u->packData(pkt, ts) <= 0)
        return -1;

    u->copyPeerAddr(addr);

    if (ts > 0)
    {
        CGuard listguard(m_ListLock);
        insert_(ts, u);
    }

    return 1;
}

void CSndUList::remove(CSndListConnection* u)
{
    if (u == NULL)
        return;

    CGuard listguard(m_ListLock);
    remove_(u);
}

uint64_t CSndUList::getNextProcTime()
{
    CGuard listguard(m_ListLock);

    if (m_iLastEntry.load(std::memory_order_relaxed) < 0)
        return 0;

    return m_pHeap[0]->m_llTimeStamp_tk;
}

void CSndUList::insert(uint64_t ts, CSndListConnection* u)
{
    if (u == NULL)
        return;

    CGuard listguard(m_ListLock);
    insert_(ts, u);
}

int CSndUList::size()
{
    CGuard listguard(m_ListLock);
    return m_iLastEntry.load(std::memory_order_relaxed) + 1;
}

int CSndUList::capacity()
{
    CGuard listguard(m_ListLock);
    return m_iArrayLength;
}

void CSndUList::grow_()
{
    const int newlen = m_iArrayLength * 2;
    CSNode** temp = new CSNode*[newlen];
    const int last = m_iLastEntry.load(std::memory_order_relaxed);
    if (last >= 0)
        memcpy(temp, m_pHeap, sizeof(CSNode*) * size_t(last + 1));
    delete[] m_pHeap;
    m_pHeap = temp;
    m_iArrayLength = newlen;
}

void CSndUList::insert_(uint64_t ts, CSndListConnection* u)
{
    CSNode* n = u->sndListNode();
    if (n == NULL)
        return;

    // Already listed: not inserted twice.
    if (n->m_iHeapLoc >= 0)
        return;

    if (m_iLastEntry.load(std::memory_order_relaxed) == m_iArrayLength - 1)
        grow_();

    int last = m_iLastEntry.load(std::memory_order_relaxed) + 1;
    m_iLastEntry.store(last, std::memory_order_relaxed);

    n->m_pUDT = u;
    n->m_llTimeStamp_tk = ts;
    m_pHeap[last] = n;

    n->m_iHeapLoc = last;
    const int q = siftUp_(last);

    // A new earliest entry: a sleeping sender plans again.
    if (q == 0 && m_pTimer != NULL)
        m_pTimer->interrupt();

    // The list was empty: wake a sender waiting for work.
    if (last == 0 && m_pWindowLock != NULL && m_pWindowCond != NULL)
    {
        CGuard windowguard(*m_pWindowLock);
        pthread_cond_signal(m_pWindowCond);
    }
}

int CSndUList::siftUp_(int q)
{
    while (q != 0)
    {
        const int p = (q - 1) >> 1;
        if (m_pHeap[p]->m_llTimeStamp_tk <= m_pHeap[q]->m_llTimeStamp_tk)
            break;

        swapHeapEntries(m_pHeap, p, q);
        q = p;
    }
    return q;
}

void CSndUList::siftDown_(int q)
{
    const int last = m_iLastEntry.load(std::memory_order_relaxed);
    int p = q;
    for (;;)
    {
        int c = 2 * p + 1;
        if (c > last)
            break;
        // The smaller child; on a tie the left one.
        if (c + 1 <= last && m_pHeap[c + 1]->m_llTimeStamp_tk < m_pHeap[c]->m_llTimeStamp_tk)
            ++c;
        if (m_pHeap[c]->m_llTimeStamp_tk >= m_pHeap[p]->m_llTimeStamp_tk)
            break;

        swapHeapEntries(m_pHeap, c, p);
        p = c;
    }
}

void CSndUList::remove_(CSndListConnection* u)
{
    CSNode* n = u->sndListNode();
    if (n == NULL || n->m_iHeapLoc < 0)
        return;

    const int q = n->m_iHeapLoc;
    int last = m_iLastEntry.load(std::memory_order_relaxed);

    // The last entry takes the place of the removed one.
    m_pHeap[q] = m_pHeap[last];
    m_pHeap[q]->m_iHeapLoc = q;
    --last;
    m_iLastEntry.store(last, std::memory_order_relaxed);

    n->m_iHeapLoc = -1;

    // The moved entry may belong above its new place (it came from another
    // branch) or below it.
    if (q <= last && siftUp_(q) == q)
        siftDown_(q);

    if (last == 0 && m_pTimer != NULL)
        m_pTimer->interrupt();
}

// ---------------------------------------------------------------------------
// CSndQueue

namespace
{
const uint64_t MAX_SLEEP_STEP_US = 10000;
}

CSndQueue::CSndQueue()
    : m_WorkerThread()
    , m_bWorkerStarted(false)
    , m_pSndUList(NULL)
    , m_pChannel(NULL)
    , m_pTimer(NULL)
    , m_bClosing(false)
{
    CGuard::createMutex(m_WindowLock);
    CGuard::createCond(m_WindowCond);
}

CSndQueue::~CSndQueue()
{
    m_bClosing = true;

    if (m_pTimer != NULL)
        m_pTimer->interrupt();

    {
        CGuard windowguard(m_WindowLock);
        pthread_cond_signal(&m_WindowCond);
    }

    if (m_bWorkerStarted)
        pthread_join(m_WorkerThread, NULL);

    CGuard::releaseMutex(m_WindowLock);
    CGuard::releaseCond(m_WindowCond);

    delete m_pSndUList;
}

void CSndQueue::init(CChannel* c, CTimer* t)
{
    m_pChannel = c;
    m_pTimer = t;
    delete m_pSndUList;
    m_pSndUList = new CSndUList(&m_WindowLock, &m_WindowCond, m_pTimer);
}

int CSndQueue::sendto(const sockaddr* addr, CPacket& packet)
{
    if (m_pChannel == NULL || addr == NULL)
        return -1;

    if (m_pChannel->sendto(addr, packet) < 0)
        return -1;

    return int(packet.getLength());
}

int CSndQueue::getIpTTL() const
{
    return m_pChannel != NULL ? m_pChannel->getIpTTL() : -1;
}

int CSndQueue::getIpToS() const
{
    return m_pChannel != NULL ? m_pChannel->getIpToS() : -1;
}

void* CSndQueue::worker(void* param)
{
    CSndQueue* self = static_cast<CSndQueue*>(param);
    CSndUList* list = self->m_pSndUList;

    while (!self->m_bClosing)
    {
        const uint64_t next = list->getNextProcTime();
        if (next > 0)
        {
            // Scheduled times are absolute; 1 means due at once. The sleep is
            // cut into steps of at most 10 ms so that the loop plans again
            // and notices closing even when an interrupt came just before
            // the sleep began.
            const uint64_t now = CTimer::getTime();
            if (next > now)
            {
                const uint64_t until = next - now > MAX_SLEEP_STEP_US ? now + MAX_SLEEP_STEP_US : next;
                if (self->m_pTimer != NULL)
                    self->m_pTimer->sleepto(until);
                else
                    CTimer::sleep();
                continue;
            }

            sockaddr_in6 addr;
            CPacket pkt;
            if (list->pop(addr, pkt) < 0)
                continue;

            self->m_pChannel->sendto(reinterpret_cast<const sockaddr*>(&addr), pkt);
        }
        else
        {
            CGuard windowguard(self->m_WindowLock);
            // The list signals under this lock when its first entry appears,
            // and the destructor after setting the closing flag.
            if (!self->m_bClosing && list->m_iLastEntry.load(std::memory_order_acquire) < 0)
                pthread_cond_wait(&self->m_WindowCond, &self->m_WindowLock);
        }
    }

    return NULL;
}
