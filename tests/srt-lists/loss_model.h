// Reference models of the loss lists for the unit tests and the fuzz
// target: plain sets of sequence numbers. Which calls are refused (invalid
// numbers, spans wider than the list) follows the lists' documented rules;
// everything else (contents, counts, order, reports) is computed from the
// set alone.
#ifndef MORVU_TESTS_SRT_LISTS_LOSS_MODEL_H
#define MORVU_TESTS_SRT_LISTS_LOSS_MODEL_H

#include <stdint.h>

#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "srtcore/packet.h"

namespace lossmodel {

inline bool valid(int32_t s)
{
    return s >= 0;
}

// Sequences from a forward to b, 1 .. 2^31.
inline int64_t count(int32_t a, int32_t b)
{
    return ((int64_t(b) - int64_t(a)) & 0x7FFFFFFF) + 1;
}

inline int32_t advance(int32_t a, int64_t n)
{
    return static_cast<int32_t>((int64_t(a) + n) & 0x7FFFFFFF);
}

// A set of sequence numbers that always lies within a span far shorter
// than half the cycle, so its cyclic order is well defined.
class SeqSet
{
public:
    bool empty() const { return s_.empty(); }
    int size() const { return static_cast<int>(s_.size()); }
    bool contains(int32_t s) const { return s_.count(s) != 0; }
    bool add(int32_t s) { return s_.insert(s).second; }
    bool erase(int32_t s) { return s_.erase(s) != 0; }

    // First and last in cyclic order; -1 when empty.
    int32_t first() const
    {
        if (s_.empty())
            return -1;
        return wrapped() ? *s_.lower_bound(kHalf) : *s_.begin();
    }
    int32_t last() const
    {
        if (s_.empty())
            return -1;
        return wrapped() ? *std::prev(s_.lower_bound(kHalf)) : *s_.rbegin();
    }

    std::vector<int32_t> ordered() const
    {
        std::vector<int32_t> out;
        if (!wrapped()) {
            out.assign(s_.begin(), s_.end());
            return out;
        }
        const auto mid = s_.lower_bound(kHalf);
        out.assign(mid, s_.end());
        out.insert(out.end(), s_.begin(), mid);
        return out;
    }

    template <class Pred>
    int eraseIf(Pred pred)
    {
        int n = 0;
        for (auto it = s_.begin(); it != s_.end();) {
            if (pred(*it)) {
                it = s_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

private:
    static constexpr int32_t kHalf = 0x40000000;
    bool wrapped() const { return !s_.empty() && int64_t(*s_.rbegin()) - int64_t(*s_.begin()) >= kHalf; }

    std::set<int32_t> s_;
};

class SndModel
{
public:
    explicit SndModel(int size) : size_(size) {}

    int insert(int32_t a, int32_t b)
    {
        if (!valid(a) || !valid(b))
            return 0;
        const int64_t n = count(a, b);
        if (n > size_)
            return 0;
        if (!set_.empty()) {
            const int64_t off1 = CSeqArith::offset(set_.first(), a);
            const int64_t off2 = off1 + n - 1;
            const int64_t offHigh = CSeqArith::offset(set_.first(), set_.last());
            const int64_t lo = off1 < 0 ? off1 : 0;
            const int64_t hi = off2 > offHigh ? off2 : offHigh;
            if (hi - lo + 1 > size_)
                return 0;
        }
        int added = 0;
        for (int64_t i = 0; i < n; ++i)
            added += set_.add(advance(a, i)) ? 1 : 0;
        return added;
    }

    void remove(int32_t seq)
    {
        if (!valid(seq) || set_.empty())
            return;
        const int32_t head = set_.first();
        const int64_t pos = CSeqArith::offset(head, seq);
        if (pos < 0)
            return;
        set_.eraseIf([&](int32_t e) { return count(head, e) - 1 <= pos; });
    }

    int32_t pop()
    {
        const int32_t s = set_.first();
        if (s != -1)
            set_.erase(s);
        return s;
    }

    int length() const { return set_.size(); }
    const SeqSet& set() const { return set_; }

private:
    int size_;
    SeqSet set_;
};

class RcvModel
{
public:
    explicit RcvModel(int size) : size_(size) {}

    bool insert(int32_t a, int32_t b)
    {
        if (!valid(a) || !valid(b))
            return false;
        if (count(a, b) > size_)
            return false;
        if (!set_.empty()) {
            const int32_t tailHigh = set_.last();
            if (CSeqArith::cmp(a, tailHigh) <= 0) {
                if (CSeqArith::cmp(b, tailHigh) <= 0)
                    return false;
                a = CSeqArith::inc(tailHigh);
            }
            const int64_t offTail = CSeqArith::offset(set_.first(), tailHigh);
            const int64_t offFirst = offTail + CSeqArith::offset(tailHigh, a);
            if (offFirst <= offTail || offFirst + count(a, b) > size_)
                return false;
        }
        const int64_t n = count(a, b);
        for (int64_t i = 0; i < n; ++i)
            set_.add(advance(a, i));
        return true;
    }

    bool remove(int32_t seq) { return valid(seq) && set_.erase(seq); }

    bool remove(int32_t a, int32_t b)
    {
        if (!valid(a) || !valid(b))
            return false;
        const int64_t width = count(a, b);
        set_.eraseIf([&](int32_t e) { return count(a, e) <= width; });
        return true;
    }

    // Whether a held sequence lies in a..b, or, for a pair given the wrong
    // way round, whether a is held. Meaningful for numbers near the set.
    bool find(int32_t a, int32_t b) const
    {
        if (!valid(a) || !valid(b))
            return false;
        if (CSeqArith::cmp(b, a) < 0)
            return set_.contains(a);
        for (int32_t e : set_.ordered())
            if (CSeqArith::cmp(e, a) >= 0 && CSeqArith::cmp(e, b) <= 0)
                return true;
        return false;
    }

    int length() const { return set_.size(); }
    int32_t first() const { return set_.first(); }
    const SeqSet& set() const { return set_; }

private:
    int size_;
    SeqSet set_;
};

// Decodes a loss report: a word with bit 31 set starts a range whose last
// sequence is the next word. Returns false for a malformed report.
inline bool decodeReport(const int32_t* words, int len, std::vector<std::pair<int32_t, int32_t>>& out)
{
    out.clear();
    for (int i = 0; i < len; ++i) {
        const uint32_t w = static_cast<uint32_t>(words[i]);
        if (w & 0x80000000u) {
            if (i + 1 >= len || words[i + 1] < 0)
                return false;
            out.emplace_back(static_cast<int32_t>(w & 0x7FFFFFFFu), words[i + 1]);
            ++i;
        } else {
            out.emplace_back(words[i], words[i]);
        }
    }
    return true;
}

}  // namespace lossmodel

#endif
