#include "srtcore/list.h"

#include <algorithm>

#include "srtcore/common.h"
#include "srtcore/packet.h"

namespace {

// Upper bound of a list's node count. The sizes come from window settings
// (the sender list's from the peer's handshake, the receiver list's from a
// URL option) and the whole array is written at construction, so the bound
// caps the memory a list takes (12 MB for the sender list, 32 MB for the
// receiver list). It also keeps every in-list distance far below the
// comparison threshold of the sequence arithmetic.
const int kMaxNodes = 1 << 20;

const int64_t kSeqCycle = int64_t(1) << 31;

int clampSize(int size)
{
    return size < 1 ? 1 : (size > kMaxNodes ? kMaxNodes : size);
}

bool validSeq(int32_t s)
{
    return s >= 0;
}

// Number of sequences from `first` forward to `last`, 1 .. 2^31 (valid
// numbers only).
int64_t spanCount(int32_t first, int32_t last)
{
    return static_cast<int64_t>(static_cast<uint32_t>(CSeqArith::length(first, last)));
}

// Distance forward from `from` to `to`, 0 .. 2^31 - 1 (valid numbers only).
int64_t forwardDist(int32_t from, int32_t to)
{
    return spanCount(from, to) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// CSndLossList

CSndLossList::CSndLossList(int size)
    : m_pNodes(nullptr), m_iHead(-1), m_iLength(0), m_iSize(clampSize(size)), m_iLastInsertPos(-1),
      m_iHighest(-1)
{
    m_pNodes = new Node[m_iSize];
    for (int i = 0; i < m_iSize; ++i) {
        m_pNodes[i].first = -1;
        m_pNodes[i].last = -1;
        m_pNodes[i].next = -1;
    }
    CGuard::createMutex(m_ListLock);
}

CSndLossList::~CSndLossList()
{
    delete[] m_pNodes;
    CGuard::releaseMutex(m_ListLock);
}

int32_t CSndLossList::highOf(int i) const
{
    return m_pNodes[i].last == -1 ? m_pNodes[i].first : m_pNodes[i].last;
}

int CSndLossList::countOf(int i) const
{
    return static_cast<int>(spanCount(m_pNodes[i].first, highOf(i)));
}

void CSndLossList::setNode(int i, int32_t first, int32_t last, int32_t next)
{
    m_pNodes[i].first = first;
    m_pNodes[i].last = last == first ? -1 : last;
    m_pNodes[i].next = next;
}

void CSndLossList::clearNode(int i)
{
    m_pNodes[i].first = -1;
    m_pNodes[i].last = -1;
    m_pNodes[i].next = -1;
    if (m_iLastInsertPos == i)
        m_iLastInsertPos = -1;
}

// Raises node i's end to `last` when that is later; returns the sequences
// added.
int CSndLossList::extendNode(int i, int32_t last)
{
    const int32_t high = highOf(i);
    if (CSeqArith::cmp(last, high) <= 0)
        return 0;
    const int added = CSeqArith::offset(high, last);
    m_pNodes[i].last = last;
    m_iLength += added;
    return added;
}

// Merges into range node i every following node that overlaps it or
// starts right after it.
void CSndLossList::absorbFollowing(int i)
{
    while (m_pNodes[i].last != -1) {
        const int nx = m_pNodes[i].next;
        if (nx == -1)
            break;
        const int32_t last = m_pNodes[i].last;
        if (CSeqArith::cmp(m_pNodes[nx].first, CSeqArith::inc(last)) > 0)
            break;
        const int32_t nxHigh = highOf(nx);
        // Sequences of the next node that node i already counts.
        int overlap = CSeqArith::offset(m_pNodes[nx].first, last) + 1;
        overlap = std::min(overlap, countOf(nx));
        if (CSeqArith::cmp(nxHigh, last) > 0)
            m_pNodes[i].last = nxHigh;
        m_iLength -= overlap;
        m_pNodes[i].next = m_pNodes[nx].next;
        clearNode(nx);
    }
}

int CSndLossList::insert(int32_t first, int32_t last)
{
    if (!validSeq(first) || !validSeq(last))
        return 0;
    const int64_t count = spanCount(first, last);
    if (count > m_iSize)
        return 0;

    CGuard lock(m_ListLock);

    if (m_iLength == 0) {
        m_iHead = 0;
        m_iLastInsertPos = 0;
        setNode(0, first, last, -1);
        m_iHighest = last;
        m_iLength = static_cast<int>(count);
        return static_cast<int>(count);
    }

    const int32_t headFirst = m_pNodes[m_iHead].first;
    const int64_t offFirst = CSeqArith::offset(headFirst, first);
    const int64_t offLast = offFirst + count - 1;
    const int64_t offHigh = CSeqArith::offset(headFirst, m_iHighest);
    if (std::max(offHigh, offLast) - std::min<int64_t>(0, offFirst) + 1 > m_iSize)
        return 0;

    const int before = m_iLength;
    int cur;
    if (offFirst < 0) {
        // A new head before the present one.
        const int loc = static_cast<int>((m_iHead + offFirst + m_iSize) % m_iSize);
        setNode(loc, first, last, m_iHead);
        m_iHead = loc;
        m_iLastInsertPos = loc;
        m_iLength += static_cast<int>(count);
        cur = loc;
    } else {
        const int loc = static_cast<int>((m_iHead + offFirst) % m_iSize);
        if (m_pNodes[loc].first == first) {
            // A range starting here already (the head when offFirst is 0).
            if (extendNode(loc, last) == 0)
                return 0;
            m_iLastInsertPos = loc;
            cur = loc;
        } else {
            // Find the node before: from the last insert position when it
            // lies before `first`, else from the head.
            int prev = m_iHead;
            if (m_iLastInsertPos != -1 && m_pNodes[m_iLastInsertPos].first != -1 &&
                CSeqArith::cmp(m_pNodes[m_iLastInsertPos].first, first) < 0)
                prev = m_iLastInsertPos;
            while (m_pNodes[prev].next != -1 && CSeqArith::cmp(m_pNodes[m_pNodes[prev].next].first, first) < 0)
                prev = m_pNodes[prev].next;

            if (CSeqArith::cmp(highOf(prev), first) < 0) {
                setNode(loc, first, last, m_pNodes[prev].next);
                m_pNodes[prev].next = loc;
                m_iLength += static_cast<int>(count);
                m_iLastInsertPos = loc;
                cur = loc;
            } else {
                if (extendNode(prev, last) == 0)
                    return 0;
                m_iLastInsertPos = prev;
                cur = prev;
            }
        }
    }

    absorbFollowing(cur);
    if (offLast > offHigh)
        m_iHighest = last;
    return m_iLength - before;
}

void CSndLossList::remove(int32_t seqno)
{
    if (!validSeq(seqno))
        return;

    CGuard lock(m_ListLock);

    if (m_iLength == 0)
        return;
    const int32_t headFirst = m_pNodes[m_iHead].first;
    const int64_t pos = CSeqArith::offset(headFirst, seqno);
    if (pos < 0)
        return;

    int cur = m_iHead;
    if (pos >= CSeqArith::offset(headFirst, m_iHighest)) {
        while (cur != -1) {
            const int nx = m_pNodes[cur].next;
            clearNode(cur);
            cur = nx;
        }
        m_iHead = -1;
        m_iLength = 0;
        m_iHighest = -1;
        m_iLastInsertPos = -1;
        return;
    }

    while (cur != -1) {
        const int32_t high = highOf(cur);
        if (CSeqArith::cmp(high, seqno) <= 0) {
            m_iLength -= countOf(cur);
            const int nx = m_pNodes[cur].next;
            clearNode(cur);
            cur = nx;
            continue;
        }
        const int32_t nodeFirst = m_pNodes[cur].first;
        if (CSeqArith::cmp(nodeFirst, seqno) <= 0) {
            // Cut after seqno: the rest continues in the slot of seqno + 1.
            const int32_t restFirst = CSeqArith::inc(seqno);
            const int loc = (cur + CSeqArith::offset(nodeFirst, restFirst)) % m_iSize;
            const int nx = m_pNodes[cur].next;
            m_iLength -= CSeqArith::offset(nodeFirst, seqno) + 1;
            clearNode(cur);
            setNode(loc, restFirst, high, nx);
            cur = loc;
        }
        break;
    }
    m_iHead = cur;
}

int CSndLossList::getLossLength()
{
    CGuard lock(m_ListLock);
    return m_iLength;
}

int32_t CSndLossList::getLostSeq()
{
    if (m_iLength.load(std::memory_order_relaxed) == 0)
        return -1;

    CGuard lock(m_ListLock);

    if (m_iLength == 0)
        return -1;

    const int h = m_iHead;
    const int32_t seqno = m_pNodes[h].first;
    const int32_t last = m_pNodes[h].last;
    const int nx = m_pNodes[h].next;
    clearNode(h);
    if (last == -1) {
        m_iHead = nx;
    } else {
        const int loc = (h + 1) % m_iSize;
        setNode(loc, CSeqArith::inc(seqno), last, nx);
        m_iHead = loc;
    }
    m_iLength -= 1;
    if (m_iLength == 0) {
        m_iHead = -1;
        m_iHighest = -1;
    }
    return seqno;
}

// ---------------------------------------------------------------------------
// CRcvLossList

CRcvLossList::CRcvLossList(int size)
    : m_pNodes(nullptr), m_iHead(-1), m_iTail(-1), m_iLength(0), m_iSize(clampSize(size))
{
    m_pNodes = new Node[m_iSize];
    for (int i = 0; i < m_iSize; ++i)
        clearNode(i);
}

CRcvLossList::~CRcvLossList()
{
    delete[] m_pNodes;
}

int32_t CRcvLossList::highOf(int i) const
{
    return m_pNodes[i].last == -1 ? m_pNodes[i].first : m_pNodes[i].last;
}

int CRcvLossList::countOf(int i) const
{
    return static_cast<int>(spanCount(m_pNodes[i].first, highOf(i)));
}

void CRcvLossList::setNode(int i, int32_t first, int32_t last, int32_t next, int32_t prior, uint64_t time,
                           uint8_t mark)
{
    Node& n = m_pNodes[i];
    n.first = first;
    n.last = last == first ? -1 : last;
    n.next = next;
    n.prior = prior;
    n.reportTime = time;
    n.mark = mark;
}

void CRcvLossList::clearNode(int i)
{
    setNode(i, -1, -1, -1, -1, 0, 0);
}

bool CRcvLossList::insert(int32_t first, int32_t last, uint64_t time)
{
    if (!validSeq(first) || !validSeq(last))
        return false;
    if (spanCount(first, last) > m_iSize)
        return false;

    if (m_iLength == 0) {
        setNode(0, first, last, -1, -1, time, 0);
        m_iHead = m_iTail = 0;
        m_iLength = countOf(0);
        return true;
    }

    const int32_t tailHigh = highOf(m_iTail);
    if (CSeqArith::cmp(first, tailHigh) <= 0) {
        // Reaches back into what is held: keep only the part after it.
        if (CSeqArith::cmp(last, tailHigh) <= 0)
            return false;
        first = CSeqArith::inc(tailHigh);
    }
    const int64_t count = spanCount(first, last);
    const int32_t headFirst = m_pNodes[m_iHead].first;
    const int64_t offTail = CSeqArith::offset(headFirst, tailHigh);
    const int64_t offFirst = offTail + CSeqArith::offset(tailHigh, first);
    if (offFirst <= offTail || offFirst + count > m_iSize)
        return false;

    Node& tail = m_pNodes[m_iTail];
    if (tail.last != -1 && first == CSeqArith::inc(tail.last)) {
        tail.last = last;
    } else {
        const int loc = static_cast<int>((m_iHead + offFirst) % m_iSize);
        setNode(loc, first, last, -1, m_iTail, time, 0);
        tail.next = loc;
        m_iTail = loc;
    }
    m_iLength += static_cast<int>(count);
    return true;
}

// The last node whose first sequence lies at or before position `pos`
// (distance from the head's first, within the held span); walks from both
// ends, so the cost is bounded by the nearer end.
int CRcvLossList::nodeAtOrBefore(int64_t pos) const
{
    const int32_t headFirst = m_pNodes[m_iHead].first;
    const int loc = static_cast<int>((m_iHead + pos) % m_iSize);
    if (m_pNodes[loc].first != -1 && forwardDist(headFirst, m_pNodes[loc].first) == pos)
        return loc;

    int fwd = m_iHead;
    int back = m_iTail;
    for (;;) {
        const int nx = m_pNodes[fwd].next;
        if (nx == -1 || forwardDist(headFirst, m_pNodes[nx].first) > pos)
            return fwd;
        fwd = nx;
        if (forwardDist(headFirst, m_pNodes[back].first) <= pos)
            return back;
        back = m_pNodes[back].prior;
    }
}

// Removes the held sequences among `count` (1 .. 2^31) sequences from
// `first` on; returns how many were held. Visits only nodes that may meet
// the span (all of them when it wraps past the head), never the span's
// sequences one by one.
int CRcvLossList::removeSpan(int32_t first, int64_t count)
{
    if (m_iLength == 0)
        return 0;

    // Positions are distances from the head's first sequence as it is now;
    // a position's slot stays (head slot + position) mod size even when the
    // head node changes below.
    const int headSlot = m_iHead;
    const int32_t headFirst = m_pNodes[headSlot].first;
    const int64_t p0 = forwardDist(headFirst, first);
    const int64_t pEnd = p0 + count - 1;
    const bool wraps = pEnd >= kSeqCycle;
    // Removed positions: [p0, r1End] and, when the span wraps, [0, r2End].
    const int64_t r1End = wraps ? kSeqCycle - 1 : pEnd;
    const int64_t r2End = wraps ? pEnd - kSeqCycle : -1;

    int cur;
    if (wraps) {
        cur = headSlot;
    } else {
        if (p0 > forwardDist(headFirst, highOf(m_iTail)))
            return 0;
        cur = nodeAtOrBefore(p0);
    }

    int removedTotal = 0;
    while (cur != -1) {
        const Node node = m_pNodes[cur];
        const int64_t a = forwardDist(headFirst, node.first);
        const int64_t b = a + countOf(cur) - 1;
        if (!wraps && a > r1End)
            break;

        // What survives of a..b: at most two pieces.
        int64_t keepFrom[2];
        int64_t keepTo[2];
        int pieces = 0;
        if (wraps) {
            const int64_t from = std::max(a, r2End + 1);
            const int64_t to = std::min(b, p0 - 1);
            if (from <= to) {
                keepFrom[0] = from;
                keepTo[0] = to;
                pieces = 1;
            }
        } else {
            if (a < p0) {
                keepFrom[pieces] = a;
                keepTo[pieces] = std::min(b, p0 - 1);
                ++pieces;
            }
            if (b > r1End) {
                keepFrom[pieces] = std::max(a, r1End + 1);
                keepTo[pieces] = b;
                ++pieces;
            }
        }
        int64_t kept = 0;
        for (int k = 0; k < pieces; ++k)
            kept += keepTo[k] - keepFrom[k] + 1;
        const int removed = static_cast<int>((b - a + 1) - kept);

        if (removed > 0) {
            // Replace the node by its pieces; they keep its report time and
            // mark (they are the same loss range).
            clearNode(cur);
            int prev = node.prior;
            for (int k = 0; k < pieces; ++k) {
                const int slot = static_cast<int>((headSlot + keepFrom[k]) % m_iSize);
                setNode(slot, CSeqArith::add(headFirst, static_cast<int32_t>(keepFrom[k])),
                        CSeqArith::add(headFirst, static_cast<int32_t>(keepTo[k])), -1, prev, node.reportTime,
                        node.mark);
                if (prev == -1)
                    m_iHead = slot;
                else
                    m_pNodes[prev].next = slot;
                prev = slot;
            }
            if (prev == -1)
                m_iHead = node.next;
            else
                m_pNodes[prev].next = node.next;
            if (node.next == -1)
                m_iTail = prev;
            else
                m_pNodes[node.next].prior = prev;
            m_iLength -= removed;
            removedTotal += removed;
        }
        cur = node.next;
    }

    if (m_iLength == 0)
        m_iHead = m_iTail = -1;
    return removedTotal;
}

bool CRcvLossList::remove(int32_t seqno)
{
    if (!validSeq(seqno))
        return false;
    return removeSpan(seqno, 1) > 0;
}

bool CRcvLossList::remove(int32_t first, int32_t last)
{
    if (!validSeq(first) || !validSeq(last))
        return false;
    removeSpan(first, spanCount(first, last));
    return true;
}

// First held range that meets first..last: it starts at first, or starts
// within first..last, or is a range that starts before first and reaches it.
int CRcvLossList::findMeeting(int32_t first, int32_t last) const
{
    for (int i = m_iHead; i != -1; i = m_pNodes[i].next) {
        const Node& n = m_pNodes[i];
        const int c = CSeqArith::cmp(n.first, first);
        if (c == 0)
            return i;
        if (c > 0) {
            if (CSeqArith::cmp(n.first, last) <= 0)
                return i;
        } else if (n.last != -1 && CSeqArith::cmp(n.last, first) >= 0) {
            return i;
        }
    }
    return -1;
}

void CRcvLossList::setFilter(int32_t first, int32_t last, uint64_t time)
{
    if (!validSeq(first) || !validSeq(last))
        return;
    const int i = findMeeting(first, last);
    if (i == -1)
        return;
    m_pNodes[i].reportTime = time;
    m_pNodes[i].mark = 1;
}

bool CRcvLossList::find(int32_t first, int32_t last) const
{
    if (!validSeq(first) || !validSeq(last))
        return false;
    return findMeeting(first, last) != -1;
}

int CRcvLossList::getLossLength() const
{
    return m_iLength;
}

int32_t CRcvLossList::getFirstLostSeq() const
{
    return m_iLength == 0 ? -1 : m_pNodes[m_iHead].first;
}

void CRcvLossList::getLossArray(int32_t* array, int& len, int limit, int rtt, int rttVar, bool filterOnly)
{
    getLossArray(array, len, limit, rtt, rttVar, filterOnly, CTimer::getTime());
}

void CRcvLossList::getLossArray(int32_t* array, int& len, int limit, int rtt, int rttVar, bool filterOnly,
                                uint64_t now)
{
    len = 0;
    if (!array || limit <= 1 || m_iLength == 0)
        return;

    // A range is written whole again only after a round trip and its
    // variation have passed since it was last reported whole.
    int64_t thr = int64_t(rtt) + 4 * int64_t(rttVar);
    if (thr < 0)
        thr = 0;
    const uint64_t threshold = static_cast<uint64_t>(thr);

    for (int i = m_iHead; i != -1 && len < limit - 1; i = m_pNodes[i].next) {
        Node& n = m_pNodes[i];
        array[len] = n.first;
        if (n.last != -1 && now - n.reportTime >= threshold && (!filterOnly || n.mark)) {
            array[len] = static_cast<int32_t>(static_cast<uint32_t>(n.first) | 0x80000000u);
            ++len;
            array[len] = n.last;
            n.reportTime = now;
        }
        ++len;
    }
}

// ---------------------------------------------------------------------------
// CRcvFreshLoss

CRcvFreshLoss::CRcvFreshLoss(int32_t seqlo, int32_t seqhi, int initial_ttl)
    : ttl(initial_ttl), timestamp(CTimer::getTime())
{
    seq[0] = seqlo;
    seq[1] = seqhi;
}

CRcvFreshLoss::Emod CRcvFreshLoss::revoke(int32_t sequence)
{
    if (!validSeq(sequence))
        return NONE;
    const int toFirst = CSeqArith::cmp(sequence, seq[0]);
    const int toLast = CSeqArith::cmp(sequence, seq[1]);
    if (toLast > 0 || toFirst < 0)
        return NONE;
    if (toFirst == 0) {
        if (seq[0] == seq[1])
            return DELETE;
        seq[0] = CSeqArith::inc(sequence);
        return STRIPPED;
    }
    if (toLast == 0) {
        seq[1] = CSeqArith::dec(seq[1]);
        return STRIPPED;
    }
    return SPLIT;
}

CRcvFreshLoss::Emod CRcvFreshLoss::revoke(int32_t lo, int32_t hi)
{
    if (!validSeq(lo) || !validSeq(hi))
        return NONE;
    // A record wholly before the revoked range goes as well.
    if (CSeqArith::cmp(lo, seq[1]) > 0)
        return DELETE;
    if (CSeqArith::cmp(hi, seq[0]) < 0)
        return NONE;
    if (CSeqArith::cmp(hi, seq[1]) < 0) {
        seq[0] = CSeqArith::inc(hi);
        return STRIPPED;
    }
    return DELETE;
}
