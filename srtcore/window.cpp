#include "srtcore/window.h"

#include <math.h>

#include <algorithm>

namespace {

bool ringUsable(const ACKWindowTools::Seq* ring, size_t size, int& head, int& tail)
{
    // head + size must stay within int (the wrapped search walks up to it).
    if (!ring || size == 0 || size > size_t(INT32_MAX / 2))
        return false;
    const int n = static_cast<int>(size);
    if (head < 0 || head >= n || tail < 0 || tail >= n)
        head = tail = 0;
    return true;
}

// Round trip since `stored`, truncated to 32 bits.
int elapsed32(uint64_t now, uint64_t stored)
{
    return static_cast<int>(static_cast<uint32_t>(now - stored));
}

// median / 8 rounded down, as an arithmetic shift would.
int64_t eighthFloor(int64_t v)
{
    return v >= 0 ? v / 8 : -((-v + 7) / 8);
}

int toIntCeil(double v)
{
    const double c = ceil(v);
    if (!(c < double(INT32_MAX)))
        return INT32_MAX;
    if (c < double(INT32_MIN))
        return INT32_MIN;
    return static_cast<int>(c);
}

}  // namespace

namespace ACKWindowTools
{

void store(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t ack)
{
    store(r_aSeq, size, r_iHead, r_iTail, seq, ack, CTimer::getTime());
}

void store(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t ack, uint64_t now)
{
    if (!ringUsable(r_aSeq, size, r_iHead, r_iTail))
        return;
    const int n = static_cast<int>(size);
    r_aSeq[r_iHead].iACKSeqNo = seq;
    r_aSeq[r_iHead].iACK = ack;
    r_aSeq[r_iHead].TimeStamp = now;
    r_iHead = (r_iHead + 1) % n;
    // Full: the oldest record goes.
    if (r_iHead == r_iTail)
        r_iTail = (r_iTail + 1) % n;
}

int acknowledge(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t& r_ack)
{
    return acknowledge(r_aSeq, size, r_iHead, r_iTail, seq, r_ack, CTimer::getTime());
}

int acknowledge(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t& r_ack,
                uint64_t now)
{
    if (!ringUsable(r_aSeq, size, r_iHead, r_iTail))
        return -1;
    const int n = static_cast<int>(size);

    if (r_iHead >= r_iTail) {
        for (int i = r_iTail; i < r_iHead; ++i) {
            if (r_aSeq[i].iACKSeqNo != seq)
                continue;
            r_ack = r_aSeq[i].iACK;
            const int rtt = elapsed32(now, r_aSeq[i].TimeStamp);
            if (i + 1 == r_iHead) {
                // The newest record: the ring is empty again.
                r_iHead = r_iTail = 0;
                r_aSeq[0].iACKSeqNo = -1;
            } else {
                r_iTail = (i + 1) % n;
            }
            return rtt;
        }
        return -1;
    }

    // The records wrap past the end of the array.
    for (int j = r_iTail, end = r_iHead + n; j < end; ++j) {
        const int k = j % n;
        if (r_aSeq[k].iACKSeqNo != seq)
            continue;
        r_ack = r_aSeq[k].iACK;
        const int rtt = elapsed32(now, r_aSeq[k].TimeStamp);
        // Acknowledging the newest record leaves tail == head: empty.
        r_iTail = (k + 1) % n;
        return rtt;
    }
    return -1;
}

}  // namespace ACKWindowTools

void CPktTimeWindowTools::initializeWindowArrays(int* r_pktWindow, int* r_probeWindow, int* r_bytesWindow,
                                                 size_t asize, size_t psize)
{
    for (size_t i = 0; i < asize; ++i) {
        r_pktWindow[i] = 1000000;
        r_bytesWindow[i] = MAX_PAYLOAD;
    }
    for (size_t i = 0; i < psize; ++i)
        r_probeWindow[i] = 1000;
}

int CPktTimeWindowTools::getPktRcvSpeed_in(const int* window, int* replica, const int* bytes, size_t asize,
                                           int& r_bytesps)
{
    r_bytesps = 0;
    if (!window || !replica || !bytes || asize == 0)
        return 0;

    std::copy(window, window + asize, replica);
    std::nth_element(replica, replica + asize / 2, replica + asize);
    const int64_t median = replica[asize / 2];
    const int64_t upper = median * 8;
    const int64_t lower = eighthFloor(median);

    int64_t count = 0;
    int64_t sum = 0;
    int64_t nbytes = 0;
    for (size_t i = 0; i < asize; ++i) {
        if (window[i] < upper && window[i] > lower) {
            ++count;
            sum += window[i];
            nbytes += bytes[i];
        }
    }

    // Only a window where most intervals agree tells a speed. Every counted
    // interval is above 0 (it exceeds median / 8 with median >= 0), so the
    // sums below are positive.
    if (count <= int64_t(asize / 2) || sum <= 0)
        return 0;

    nbytes += int64_t(HEADER_BYTES) * count;
    if (nbytes > 0)
        r_bytesps = toIntCeil(1000000.0 / (double(sum) / double(nbytes)));
    const int64_t mean = sum / count;
    return toIntCeil(1000000.0 / double(mean));
}

int CPktTimeWindowTools::getBandwidth_in(const int* window, int* replica, size_t psize)
{
    if (!window || !replica || psize == 0)
        return 0;

    // The median of all but the newest entry.
    const size_t n = psize > 1 ? psize - 1 : 1;
    size_t mid = psize / 2;
    if (mid >= n)
        mid = n - 1;
    std::copy(window, window + n, replica);
    std::nth_element(replica, replica + mid, replica + n);
    const int64_t median = replica[mid];
    const int64_t upper = median * 8;
    const int64_t lower = eighthFloor(median);

    int64_t count = 1;
    int64_t sum = median;
    for (size_t i = 0; i < psize; ++i) {
        if (window[i] < upper && window[i] > lower) {
            ++count;
            sum += window[i];
        }
    }

    // A zero (or impossible negative) median leaves nothing to average: the
    // pairs came within the clock's resolution of 1 us.
    if (sum <= 0)
        return 1000000;
    return toIntCeil(1000000.0 / (double(sum) / double(count)));
}
