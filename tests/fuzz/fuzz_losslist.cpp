// Both loss lists driven by arbitrary operations, each checked against a set
// model: inserts, removals (single, up to, any range up to the whole cycle),
// takes, searches and loss reports, with sequence numbers near a moving
// anchor (so runs cross the wrap) or straight from the input (bit 31 set,
// reversed pairs, far ranges). Sizes stay small so every step can be
// checked in full.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <utility>
#include <vector>

#include "srtcore/list.h"
#include "srtcore/packet.h"
#include "tests/srt-lists/loss_model.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// Reads the fuzz input front to back. Running out is not an error: every further byte reads as 0,
// so an operation cut short by the end of the input still gets a full set of arguments.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8()
    {
        if (n_ == 0)
            return 0;
        --n_;
        return *p_++;
    }
    // Big-endian. With a single byte 0x80 left, the result is 0x80000000, the missing low bytes
    // being 0.
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | u8();
        return v;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

// Mode 0 takes any 32-bit value, including ones with bit 31 set; mode 1 goes up to 255 behind the
// anchor. The other six modes stay close: for size 64 the byte is taken modulo 136, giving offsets
// from -4 to 131, so both edges of the list's capacity get hit.
int32_t pickSeq(Input& in, int32_t anchor, int size)
{
    const uint8_t mode = in.u8();
    switch (mode & 7) {
    case 0:
        return static_cast<int32_t>(in.u32());
    case 1:
        return lossmodel::advance(anchor, -static_cast<int>(in.u8()));
    default:
        return lossmodel::advance(anchor, static_cast<int>(in.u8() % (2 * size + 8)) - 4);
    }
}

// Three times out of four b lies 0 to size + 3 after a, so a range can be slightly longer than the
// list holds. Otherwise b is picked independently and may precede a or be far from it.
void pickRange(Input& in, int32_t anchor, int size, int32_t& a, int32_t& b)
{
    a = pickSeq(in, anchor, size);
    const uint8_t mode = in.u8();
    if ((mode & 3) != 0)
        b = lossmodel::advance(a, in.u8() % (size + 4));
    else
        b = pickSeq(in, anchor, size);
}

// The order and content of a report must agree with the model: every
// written sequence is held, ranges written whole are held entirely, and the
// items follow each other in cyclic order without overlap.
void checkReport(const std::vector<int32_t>& words, int len, int limit, const lossmodel::SeqSet& set)
{
    // A limit of zero or below must give an empty report.
    check(len >= 0 && len <= (limit > 0 ? limit : 0));
    std::vector<std::pair<int32_t, int32_t>> items;
    check(lossmodel::decodeReport(words.data(), len, items));
    const int32_t head = set.first();
    int64_t prevEnd = -1;
    for (const auto& it : items) {
        check(set.contains(it.first));
        const int64_t n = lossmodel::count(it.first, it.second);
        // Bounds the loop below: a bad range could otherwise span nearly the whole sequence cycle.
        check(n <= set.size());
        for (int64_t i = 0; i < n; ++i)
            check(set.contains(lossmodel::advance(it.first, i)));
        // Position relative to the oldest held entry, since raw numbers drop at the wrap. With
        // head 0x7FFFFFFE, an item 0..1 has count 3, so start is 2 and prevEnd becomes 3.
        const int64_t start = lossmodel::count(head, it.first) - 1;
        check(start > prevEnd);
        prevEnd = start + n - 1;
    }
}

// Stricter than checkReport: nothing held may be missing. The lists here hold at most 64 entries,
// so 300 words leave ample room.
void checkFullReport(CRcvLossList& rcv, const lossmodel::RcvModel& model, uint64_t now)
{
    std::vector<int32_t> words(300);
    int len = -1;
    rcv.getLossArray(words.data(), len, static_cast<int>(words.size()), 0, 0, false, now);
    std::vector<std::pair<int32_t, int32_t>> items;
    check(len >= 0 && len <= static_cast<int>(words.size()));
    check(lossmodel::decodeReport(words.data(), len, items));
    std::vector<int32_t> got;
    for (const auto& it : items)
        for (int64_t i = 0; i < lossmodel::count(it.first, it.second); ++i)
            got.push_back(lossmodel::advance(it.first, i));
    check(got == model.set().ordered());
}

// True when x is less than 2^28 away from ref, in either direction.
bool near(int32_t x, int32_t ref)
{
    const int32_t d = CSeqArith::offset(ref, x);
    return d > -(1 << 28) && d < (1 << 28);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const int sndSize = 1 + in.u8() % 64;
    const int rcvSize = 1 + in.u8() % 64;
    // An odd byte puts the anchor anywhere in the 31-bit space; an even one puts it at most 255
    // before the maximum, so that later runs cross the wrap.
    int32_t anchor = (in.u8() & 1) ? static_cast<int32_t>(in.u32() & 0x7FFFFFFF)
                                   : lossmodel::advance(0x7FFFFFFF, -static_cast<int>(in.u8()));
    uint64_t now = 1000000;

    CSndLossList snd(sndSize);
    lossmodel::SndModel sndModel(sndSize);
    CRcvLossList rcv(rcvSize);
    lossmodel::RcvModel rcvModel(rcvSize);

    for (int ops = 0; !in.empty() && ops < 4000; ++ops) {
        const uint8_t op = in.u8();
        int32_t a, b;
        switch (op % 12) {
        case 0:
            pickRange(in, anchor, sndSize, a, b);
            check(snd.insert(a, b) == sndModel.insert(a, b));
            break;
        case 1:
            a = pickSeq(in, anchor, sndSize);
            // No result to compare here; a mismatch shows in the length check after the switch.
            snd.remove(a);
            sndModel.remove(a);
            break;
        case 2:
            check(snd.getLostSeq() == sndModel.pop());
            break;
        case 3:
            pickRange(in, anchor, rcvSize, a, b);
            check(rcv.insert(a, b, now) == rcvModel.insert(a, b));
            break;
        case 4:
            a = pickSeq(in, anchor, rcvSize);
            check(rcv.remove(a) == rcvModel.remove(a));
            break;
        case 5:
            pickRange(in, anchor, rcvSize, a, b);
            check(rcv.remove(a, b) == rcvModel.remove(a, b));
            break;
        case 6: {
            pickRange(in, anchor, rcvSize, a, b);
            const bool found = rcv.find(a, b);
            const int32_t ref = rcvModel.set().empty() ? anchor : rcvModel.first();
            // For valid but distant ends the search still runs, but its answer is not compared
            // with the model.
            if (!lossmodel::valid(a) || !lossmodel::valid(b) || (near(a, ref) && near(b, ref)))
                check(found == rcvModel.find(a, b));
            break;
        }
        case 7:
            pickRange(in, anchor, rcvSize, a, b);
            // The model gets no matching call: a filter must not change what the list holds.
            rcv.setFilter(a, b, now - static_cast<uint64_t>(in.u8()) * 10000);
            break;
        case 8: {
            // Ranges from -2 to 37, so zero and negative limits are covered.
            const int limit = static_cast<int>(in.u8() % 40) - 2;
            const int rtt = static_cast<int>(in.u32());
            const int rttVar = static_cast<int>(in.u8()) * 1000;
            const bool filterOnly = (in.u8() & 1) != 0;
            // Sized exactly to the limit, so a write past it leaves the buffer; at least one word
            // keeps data() usable. The report may be partial, hence the weaker check.
            std::vector<int32_t> words(limit > 0 ? limit : 1);
            int len = -1;
            rcv.getLossArray(words.data(), len, limit, rtt, rttVar, filterOnly, now);
            checkReport(words, len, limit, rcvModel.set());
            break;
        }
        case 9:
            checkFullReport(rcv, rcvModel, now);
            break;
        case 10:
            anchor = lossmodel::advance(anchor, in.u8());
            break;
        default:
            now += static_cast<uint64_t>(in.u8()) * 5000;
            break;
        }
        // Checked after every operation, so a divergence aborts at the step that caused it.
        check(snd.getLossLength() == sndModel.length());
        check(rcv.getLossLength() == rcvModel.length());
        check(rcv.getFirstLostSeq() == rcvModel.first());
    }

    checkFullReport(rcv, rcvModel, now);
    // Emptying the sender list must yield its entries in cyclic order, ending with -1. The model
    // is not popped alongside, so it still holds the full expected sequence.
    std::vector<int32_t> drained;
    for (int32_t s = snd.getLostSeq(); s != -1; s = snd.getLostSeq())
        drained.push_back(s);
    check(drained == sndModel.set().ordered());
    return 0;
}
