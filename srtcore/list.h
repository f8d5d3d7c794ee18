// Loss bookkeeping by sequence number: the sender's list of sequences the
// peer reported lost, the receiver's list of missing sequences (which also
// builds the loss reports and paces how often a whole range is reported),
// and the record of one freshly detected loss held back for reordering.
//
// Both lists keep their ranges in a node array allocated once. A range
// whose first sequence is f lives in slot
//     (head slot + CSeqArith::offset(head's first, f)) mod size,
// so the node of a sequence is found by arithmetic and the rest of a range
// cut at its front moves to the following slot. This only works while every
// held sequence lies within `size` sequences of the head's first one; an
// operation that would break that bound is refused as a whole.
//
// Every argument may come straight from the wire. Sequence numbers outside
// 0..0x7FFFFFFF (bit 31 set) are refused; a range first..last always means
// the sequences from first forward to last (a "reversed" pair is thus a
// range of more than 2^30 sequences, larger than any list). Nothing here
// loops over the sequences of a caller's range: removals cost time in
// proportion to the ranges held.
#ifndef MORVU_SRTCORE_LIST_H
#define MORVU_SRTCORE_LIST_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

// Sequences the peer reported lost, to be sent again in order. Every
// operation takes the list's own lock, so it may be used from any thread.
class CSndLossList
{
public:
    // `size`: number of nodes, the widest span of sequences the list can
    // hold (clamped to 1 .. 2^20).
    explicit CSndLossList(int size = 1024);
    ~CSndLossList();

    CSndLossList(const CSndLossList&) = delete;
    CSndLossList& operator=(const CSndLossList&) = delete;

    // Adds first..last (last == first for one sequence). Returns how many
    // sequences were not held before (0 when all were, or when the range is
    // refused: an invalid number, or the list would span more than its size).
    int insert(int32_t first, int32_t last);

    // Removes every held sequence up to and including `seqno` (cyclic
    // order; a number before the first held one removes nothing).
    void remove(int32_t seqno);

    // Number of lost sequences held.
    int getLossLength();

    // Takes the first lost sequence out of the list; -1 when empty.
    int32_t getLostSeq();

private:
    struct Node
    {
        int32_t first;   // -1: slot unused
        int32_t last;    // -1: a range of one
        int32_t next;    // index of the following range, -1 at the end
    };

    Node* m_pNodes;
    int m_iHead;                    // -1 when empty
    std::atomic<int> m_iLength;     // lost sequences held
    int m_iSize;                    // number of nodes
    int m_iLastInsertPos;           // node last inserted or extended, -1: none
    pthread_mutex_t m_ListLock;
    int32_t m_iHighest;             // latest sequence held (-1 when empty)

    int32_t highOf(int i) const;
    int countOf(int i) const;
    void setNode(int i, int32_t first, int32_t last, int32_t next);
    void clearNode(int i);
    int extendNode(int i, int32_t last);
    void absorbFollowing(int i);
};

// Missing sequences on the receiving side. No lock of its own: the
// connection uses it under its receiver loss lock.
class CRcvLossList
{
public:
    // `size`: number of nodes, the widest span of sequences the list can
    // hold (clamped to 1 .. 2^20).
    explicit CRcvLossList(int size = 1024);
    ~CRcvLossList();

    CRcvLossList(const CRcvLossList&) = delete;
    CRcvLossList& operator=(const CRcvLossList&) = delete;

    // Appends the loss range first..last detected (or last reported) at
    // `time` (CTimer::getTime() microseconds). Losses are found in order, so
    // the range is expected after every held one; a range that reaches back
    // is cut to the part after the last held sequence. A tail range that
    // ends just before `first` is extended (keeping its time and mark); a
    // tail of one sequence is never extended. Returns false when nothing was
    // added (invalid number, nothing new, or the list would span more than
    // its size).
    bool insert(int32_t first, int32_t last, uint64_t time);

    // Takes `seqno` out; true when it was held.
    bool remove(int32_t seqno);

    // Takes every held sequence of first..last out (any range, up to the
    // whole cycle). False only for an invalid number.
    bool remove(int32_t first, int32_t last);

    // Marks the first held range that meets first..last as given up by the
    // packet filter (to be retransmitted) and sets its report time.
    void setFilter(int32_t first, int32_t last, uint64_t time);

    // Whether a held range meets first..last (the test of setFilter).
    bool find(int32_t first, int32_t last) const;

    int getLossLength() const;
    // First sequence of the first range; -1 when empty.
    int32_t getFirstLostSeq() const;

    // Writes the loss report into `array`, at most `limit` words; `len`
    // receives the number written. Each range is written as its first
    // sequence; a range of two or more is written whole (first with bit 31
    // set, then last) only when at least rtt + 4 * rttVar microseconds have
    // passed since its report time and, with `filterOnly`, only when it is
    // marked; a range written whole gets `now` as its report time.
    void getLossArray(int32_t* array, int& len, int limit, int rtt, int rttVar, bool filterOnly);
    void getLossArray(int32_t* array, int& len, int limit, int rtt, int rttVar, bool filterOnly,
                      uint64_t now);

private:
    struct Node
    {
        int32_t first;         // -1: slot unused
        int32_t last;          // -1: a range of one
        int32_t next;
        int32_t prior;
        uint64_t reportTime;   // detected, or last reported whole
        uint8_t mark;          // 1: given up by the packet filter
    };

    Node* m_pNodes;
    int m_iHead;
    int m_iTail;
    int m_iLength;
    int m_iSize;

    int32_t highOf(int i) const;
    int countOf(int i) const;
    void setNode(int i, int32_t first, int32_t last, int32_t next, int32_t prior, uint64_t time,
                 uint8_t mark);
    void clearNode(int i);
    int findMeeting(int32_t first, int32_t last) const;
    int nodeAtOrBefore(int64_t pos) const;
    int removeSpan(int32_t first, int64_t count);
};

// One freshly detected loss range, held back while later packets may still
// fill it (reorder tolerance).
struct CRcvFreshLoss
{
    int32_t seq[2];       // first and last sequence
    int ttl;              // further stored data packets to wait for
    uint64_t timestamp;   // creation time, CTimer::getTime()

    enum Emod
    {
        NONE = 0,       // not within the record
        STRIPPED = 1,   // the record lost one end
        SPLIT = 2,      // inside the record, which is left unchanged
        DELETE = 3      // the record is used up
    };

    CRcvFreshLoss(int32_t seqlo, int32_t seqhi, int initial_ttl);

    // `sequence` arrived.
    Emod revoke(int32_t sequence);
    // lo..hi will never be read: STRIPPED (first moved past hi), DELETE (the
    // record lies within or before lo..hi) or NONE (after hi).
    Emod revoke(int32_t lo, int32_t hi);
};

#endif
