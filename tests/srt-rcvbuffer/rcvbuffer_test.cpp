// Receive buffer without the delivery clock: placement, acknowledgement,
// capacity, skipping and dropping, message, stream and file reads.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <fstream>
#include <random>

#include "rcvbuffer_fixture.hpp"

using namespace rcvtest;

namespace
{

// ---- placement, acknowledgement, capacity --------------------------------

TEST_F(RcvBufferTest, RingOfEightHoldsSevenReadable)
{
    // One slot of the ring is never offered, so size 8 gives room for 7: offsets 0 to 6 are
    // accepted below and 7 is refused.
    CRcvBuffer b(&queue, 8);
    EXPECT_EQ(7, b.getAvailBufSize());
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(0, place(b, i, solo(i)));
    EXPECT_EQ(-2, place(b, 7, solo(7))) << "offset 7 is beyond the free room";
    // place() had already filled a unit for the refused packet, but the buffer did not take it, so
    // the pool still counts 7 in use.
    EXPECT_EQ(7, queue.count());

    EXPECT_EQ(7, b.ackData(9)) << "cut to the room, the count applied";
    EXPECT_EQ(7, b.getRcvDataSize());
    EXPECT_EQ(0, b.getAvailBufSize());
    EXPECT_EQ(-2, place(b, 0, solo(7)));

    char buf[100];
    // Reading one solo message gives its slot back. The room is then 1, which makes offset 0 valid
    // again while offset 1 stays out of range.
    EXPECT_EQ(100, b.readMsg(buf, sizeof buf));
    EXPECT_EQ(1, b.getAvailBufSize());
    EXPECT_EQ(0, place(b, 0, solo(7)));
    EXPECT_EQ(-2, place(b, 1, solo(8)));
}

// Placement is refused outside [0, free room); a refused unit stays free and
// nothing is counted for it.
TEST_F(RcvBufferTest, PlacementOutsideFreeRoomRefused)
{
    // The first field is the number of packets placed and acknowledged beforehand. With ring size
    // 8 the room left is 7 minus that number: readable 3 leaves 4, so offset 3 is taken and offset
    // 4 is refused.
    struct Row { int readable; int offset; int result; };
    const Row rows[] = {
        {0, -1, -2}, {0, 0, 0}, {0, 6, 0}, {0, 7, -2}, {0, 100, -2},
        {3, 3, 0}, {3, 4, -2}, {7, 0, -2}, {6, 0, 0}, {6, 1, -2},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "readable " << r.readable << " offset " << r.offset);
        {
            // The buffer has its own scope so that it is destroyed before the pool count is
            // compared with 0, which keeps one row's units out of the next row.
            CRcvBuffer b(&queue, 8);
            placeAcked(b, 0, r.readable);
            // Sequence 1000 is used in every row, whatever the offset, so the expected results
            // depend on the offset alone.
            CUnit* u = fillUnit(queue, solo(1000));
            ASSERT_NE(nullptr, u);
            EXPECT_EQ(r.result, b.addData(u, r.offset));
            EXPECT_EQ(r.result == 0 ? CUnit::GOOD : CUnit::FREE, u->m_iFlag.load());
            EXPECT_EQ(r.readable + (r.result == 0 ? 1 : 0), queue.count());

            // Acknowledging the whole room makes exactly the stored units
            // readable: a refused placement left no trace.
            b.ackData(b.getAvailBufSize());
            EXPECT_EQ(r.readable + (r.result == 0 ? 1 : 0), ackedPkts(b));
        }
        EXPECT_EQ(0, queue.count());
    }
}

// The two payload lengths differ, 300 against 700, so the byte count and the content at the end
// show which of the two packets the buffer kept.
TEST_F(RcvBufferTest, DuplicatePlacementRefused)
{
    CRcvBuffer b(&queue, 16);
    Pkt first = solo(2, 300);
    ASSERT_EQ(0, place(b, 2, first));
    CUnit* dup = fillUnit(queue, solo(2, 700));
    EXPECT_EQ(-1, b.addData(dup, 2));
    EXPECT_EQ(CUnit::FREE, dup->m_iFlag.load());
    EXPECT_EQ(1, queue.count());

    // Three offsets are acknowledged but only offset 2 holds a unit, so the count is 1 packet with
    // 300 bytes, and the read has to pass two empty slots first.
    b.ackData(3);
    int bytes = 0;
    EXPECT_EQ(1, ackedPkts(b, &bytes));
    EXPECT_EQ(300, bytes);
    EXPECT_EQ(payloadOf(first), readAll(b));
}

// Offset 1 is never filled. The lengths 100, 200 and 300 are all different, so each byte total
// tells exactly which units were counted.
TEST_F(RcvBufferTest, AcknowledgementCountsPresentUnits)
{
    CRcvBuffer b(&queue, 16);
    ASSERT_EQ(0, place(b, 0, solo(0, 100)));
    ASSERT_EQ(0, place(b, 2, solo(2, 200)));
    ASSERT_EQ(0, place(b, 3, solo(3, 300)));
    int bytes = 0;
    EXPECT_EQ(0, ackedPkts(b, &bytes));

    b.ackData(2);
    // The call without arguments gives the width of the acknowledged range in slots, gaps
    // included, while the one behind ackedPkts() counts the units present: here 2 slots but 1
    // unit.
    EXPECT_EQ(2, b.getRcvDataSize());
    EXPECT_EQ(1, ackedPkts(b, &bytes));
    EXPECT_EQ(100, bytes);

    // Offsets now count from the new acknowledged position.
    EXPECT_EQ(-1, place(b, 0, solo(2, 50))) << "sequence 2 already held";
    // This covers the units placed at offsets 2 and 3, which the first acknowledgement moved to 0
    // and 1. The range grows to 4 slots with 3 units and 100 + 200 + 300 = 600 bytes.
    b.ackData(2);
    EXPECT_EQ(4, b.getRcvDataSize());
    EXPECT_EQ(3, ackedPkts(b, &bytes));
    EXPECT_EQ(600, bytes);
}

// The average starts at 1316 and a new length weighs one part in a hundred: (216 + 99 * 1316) /
// 100 = 1305. If the empty payload were averaged in too, the value would fall to 1291.
TEST_F(RcvBufferTest, AveragePayloadFollowsPlacements)
{
    CRcvBuffer b(&queue, 16);
    EXPECT_EQ(1316, b.getRcvAvgPayloadSize());
    ASSERT_EQ(0, place(b, 0, solo(0, 216)));
    EXPECT_EQ((216 + 99 * 1316) / 100, b.getRcvAvgPayloadSize());
    ASSERT_EQ(0, place(b, 1, solo(1, 0)));
    EXPECT_EQ((216 + 99 * 1316) / 100, b.getRcvAvgPayloadSize()) << "empty payload leaves it";
}

TEST_F(RcvBufferTest, DestructionReturnsEveryUnit)
{
    // The units belong to the fixture's pool, which outlives the buffer, so these pointers can
    // still be used to check the flags after the buffer is gone.
    std::vector<CUnit*> held;
    {
        CRcvBuffer b(&queue, 16);
        for (int off : {0, 1, 5, 9})
        {
            CUnit* u = fillUnit(queue, solo(off));
            ASSERT_EQ(0, b.addData(u, off));
            held.push_back(u);
        }
        // Units 0 and 1 become readable while 5 and 9 stay beyond the acknowledged position, so
        // the destructor has to return units of both kinds.
        b.ackData(2);
        EXPECT_EQ(4, queue.count());
    }
    EXPECT_EQ(0, queue.count());
    for (CUnit* u : held)
        EXPECT_EQ(CUnit::FREE, u->m_iFlag.load());
}

// Random arrival order inside the free room, acknowledgement of the
// contiguous prefix, stream reads of random sizes: the ring wraps hundreds
// of times, and bytes and per-unit counts always match a model.
TEST_F(RcvBufferTest, StreamThroughWrappingRingMatchesModel)
{
    const int kSize = 16;
    CRcvBuffer b(&queue, kSize);
    // The fixed seed repeats the same run each time, so a step number printed by a failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::deque<std::pair<int32_t, int>> window;   // offset i: (seq, len or 0 = not yet arrived)
    std::deque<int> unreadLens;                   // acknowledged units not yet read (remaining bytes)
    std::string expected;
    std::string got;
    int32_t nextSeq = 0x7FFFFF00;                 // sequences wrap too
    std::vector<char> buf(5000);

    for (int step = 0; step < 20000; ++step)
    {
        const int action = int(rng() % 3);
        if (action == 0)
        {
            const int room = b.getAvailBufSize();
            // Growing the window to the current room keeps window[i] in line with offset i, and
            // makes every random offset below a valid index.
            while (int(window.size()) < room)
            {
                window.emplace_back(nextSeq, 0);
                // Starting at 0x7FFFFF00, the largest 32-bit signed value is reached after 255
                // steps. A plain ++ would then overflow, hence the sequence helper.
                nextSeq = CSeqArith::inc(nextSeq);
            }
            // With no room the modulo below would divide by zero. The step is dropped, including
            // its closing checks, as nothing has changed.
            if (room == 0)
                continue;
            const int off = int(rng() % unsigned(room));
            // The length is at least 1 because the model uses 0 to mark a packet that has not
            // arrived.
            Pkt p = solo(window[size_t(off)].first, 1 + int(rng() % 1500));
            const bool dup = window[size_t(off)].second != 0;
            // A repeated offset gets a new random length, but the buffer must refuse it, so the
            // model keeps the length of the first arrival.
            ASSERT_EQ(dup ? -1 : 0, place(b, off, p));
            if (!dup)
                window[size_t(off)].second = p.len;
        }
        else if (action == 1)
        {
            // Counts the arrived packets up to the first gap: window lengths 300, 0, 200 give n =
            // 1. It may be 0, and then the acknowledgement must change nothing. Payload joins the
            // expected stream only here, since only acknowledged data can be read.
            int n = 0;
            while (n < int(window.size()) && window[size_t(n)].second != 0)
            {
                Pkt p = solo(window[size_t(n)].first, window[size_t(n)].second);
                expected += payloadOf(p);
                unreadLens.push_back(p.len);
                ++n;
            }
            b.ackData(n);
            window.erase(window.begin(), window.begin() + n);
        }
        else
        {
            const int want = 1 + int(rng() % 4000);
            const int n = b.readBuffer(buf.data(), want);
            ASSERT_GE(n, 0);
            ASSERT_EQ(expected.substr(got.size(), size_t(n)), std::string(buf.data(), size_t(n)))
                << "step " << step;
            got.append(buf.data(), size_t(n));
            // Takes the n bytes read off the front of the model. With 1000 and 500 unread and n =
            // 1200, the first entry is removed and the second keeps 300.
            int left = n;
            while (left > 0)
            {
                const int take = std::min(left, unreadLens.front());
                unreadLens.front() -= take;
                left -= take;
                if (unreadLens.front() == 0)
                    unreadLens.pop_front();
            }
        }

        // A unit read in part still counts as one packet, but only its remaining bytes count.
        int bytes = 0;
        const int pkts = ackedPkts(b, &bytes);
        int modelBytes = 0;
        for (int l : unreadLens)
            modelBytes += l;
        ASSERT_EQ(int(unreadLens.size()), pkts) << "step " << step;
        ASSERT_EQ(modelBytes, bytes) << "step " << step;
        // The pool must account for both groups held by the buffer: acknowledged units not fully
        // read, and arrived units still waiting behind a gap.
        ASSERT_EQ(queue.count(), int(unreadLens.size()) + int(std::count_if(window.begin(), window.end(),
                                     [](const std::pair<int32_t, int>& w) { return w.second != 0; })))
            << "step " << step;
    }

    got += readAll(b);
    EXPECT_EQ(expected, got);
    // Packets beyond the acknowledged position may still be held here; empty() looks only at the
    // readable range.
    EXPECT_TRUE(b.empty());
}

// ---- skipping and dropping ------------------------------------------------

TEST_F(RcvBufferTest, SkipOnEmptyBufferFreesPassedUnits)
{
    CRcvBuffer b(&queue, 8);
    CUnit* late = fillUnit(queue, solo(1));
    ASSERT_EQ(0, b.addData(late, 1));
    ASSERT_EQ(0, place(b, 3, solo(3)));

    // Skipping two slots passes offsets 0 and 1, so the unit at 1 is released while the one at 3
    // stays. With nothing readable, the full room of 7 is available again.
    b.skipData(2);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(CUnit::FREE, late->m_iFlag.load()) << "a unit behind the read position is given back";
    EXPECT_EQ(1, queue.count());
    EXPECT_EQ(7, b.getAvailBufSize());

    // Sequence 3 now sits at offset 1.
    EXPECT_EQ(-1, place(b, 1, solo(3)));
    b.ackData(2);
    EXPECT_EQ(payloadOf(solo(3)), readAll(b));
    EXPECT_EQ(0, queue.count());
}

// Skipped slots inside the readable range stay empty; every read steps over
// them.
TEST_F(RcvBufferTest, ReadsStepOverSkippedSlots)
{
    enum Read { STREAM, MESSAGE, FILE_OUT };
    for (Read kind : {STREAM, MESSAGE, FILE_OUT})
    {
        SCOPED_TRACE(int(kind));
        CRcvBuffer b(&queue, 16);
        ASSERT_EQ(0, place(b, 0, solo(10)));
        b.ackData(1);
        // 11 and 12 never arrive; 13 does.
        ASSERT_EQ(0, place(b, 2, solo(13)));
        // Offsets count from the position after packet 10, so 11 and 12 are offsets 0 and 1.
        // Skipping them while 10 is unread keeps them inside the readable range, which after the
        // next acknowledgement spans 1 + 2 + 1 = 4 slots.
        b.skipData(2);
        b.ackData(1);
        EXPECT_EQ(4, b.getRcvDataSize());

        std::string out;
        char buf[1000];
        if (kind == STREAM)
            out = readAll(b);
        else if (kind == MESSAGE)
        {
            for (int n; (n = b.readMsg(buf, sizeof buf)) > 0;)
                out.append(buf, size_t(n));
        }
        else
        {
            static std::string* sink;
            // The callback captures nothing and reaches the output through this static pointer, so
            // it must be set again for each pass, as `out` is a new string every time.
            sink = &out;
            // Returning 0 counts as accepting the piece; the negative return in
            // ReadBufferOutPositions is what refuses one.
            auto cb = [](char* d, int l, long) { sink->append(d, size_t(l)); return 0; };
            while (b.readBufferOut(cb, 1000, 0) > 0)
            {
            }
        }
        EXPECT_EQ(payloadOf(solo(10)) + payloadOf(solo(13)), out);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(0, ackedPkts(b));
        EXPECT_EQ(0, queue.count());
    }
}

// The drop happens before the acknowledgement, so the later ackData(4) covers three dropped slots
// and one live unit. The first read must pass straight to message 6, and no unit of message 5 may
// remain counted or held.
TEST_F(RcvBufferTest, DroppedMessageIsNeverRead)
{
    CRcvBuffer b(&queue, 16);
    // Message 5: three packets, message 6 solo.
    const PacketBoundary pbs[] = {PB_FIRST, PB_SUBSEQUENT, PB_LAST};
    for (int i = 0; i < 3; ++i)
    {
        Pkt p = solo(i);
        p.pb = pbs[i];
        // solo() sets the message number to the sequence, so it is overwritten here to join the
        // three packets into one message.
        p.msgno = 5;
        ASSERT_EQ(0, place(b, i, p));
    }
    Pkt six = solo(3);
    six.msgno = 6;
    ASSERT_EQ(0, place(b, 3, six));
    b.dropMsg(5, true);
    b.ackData(4);

    char buf[1000];
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    EXPECT_EQ(100, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(6, ctrl.msgno);
    EXPECT_EQ(0, b.readMsg(buf, sizeof buf));
    EXPECT_EQ(0, ackedPkts(b));
    EXPECT_EQ(0, queue.count());
}

// ---- message reads without the delivery clock ------------------------------

// Builds one message of `n` packets starting at `offset` (sequence = offset).
void placeMsg(RcvBufferTest& t, CRcvBuffer& b, int offset, int n, int32_t msgno, bool inorder, int len,
              std::function<int(CRcvBuffer&, int, const Pkt&)> placer, std::string* payload = nullptr)
{
    // The placer decides which pool the units come from, so tests with a pool of their own can
    // share this loop. A failed ASSERT leaves only this function; the calling test goes on.
    for (int i = 0; i < n; ++i)
    {
        Pkt p = solo(offset + i, len);
        p.msgno = msgno;
        p.inorder = inorder;
        // The boundary follows from the position: n = 3 gives first, subsequent, last; n = 2 gives
        // first, last; n = 1 gives solo.
        p.pb = n == 1 ? PB_SOLO : i == 0 ? PB_FIRST : i == n - 1 ? PB_LAST : PB_SUBSEQUENT;
        ASSERT_EQ(0, placer(b, offset + i, p));
        if (payload)
            *payload += payloadOf(p);
    }
}

// Adds a shorthand that places whole messages from the fixture's own pool, by handing place() to
// placeMsg() as the placer.
class RcvMsgTest : public RcvBufferTest
{
protected:
    void msg(CRcvBuffer& b, int offset, int n, int32_t msgno, bool inorder = true, int len = 100,
             std::string* payload = nullptr)
    {
        placeMsg(*this, b, offset, n, msgno, inorder, len,
                 [this](CRcvBuffer& bb, int off, const Pkt& p) { return place(bb, off, p); }, payload);
    }
};

TEST_F(RcvMsgTest, WholeMessageWithControlRecord)
{
    CRcvBuffer b(&queue, 16);
    std::string whole;
    msg(b, 0, 3, 42, true, 500, &whole);
    msg(b, 3, 1, 43);
    b.ackData(4);

    char buf[2000];
    EXPECT_EQ(0, b.readMsg(buf, 0)) << "an empty read leaves the message";
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    // A non-zero value is stored beforehand so that the later check for 0 proves the read
    // overwrites the field.
    ctrl.srctime = 777;
    ASSERT_EQ(1500, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(whole, std::string(buf, 1500));
    // The reported sequence is that of the message's first packet: 0 for the three-packet message,
    // and 3 for the solo one after it.
    EXPECT_EQ(0, ctrl.pktseq);
    EXPECT_EQ(42, ctrl.msgno);
    EXPECT_EQ(0u, ctrl.srctime) << "no delivery time without TSBPD";
    EXPECT_EQ(1, ackedPkts(b));
    EXPECT_EQ(100, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(43, ctrl.msgno);
    EXPECT_EQ(3, ctrl.pktseq);
    EXPECT_EQ(0, queue.count());
}

// A message longer than the caller's buffer is cut; the rest of it is
// consumed and the counts reach zero.
TEST_F(RcvMsgTest, TruncatedMessageConsumedWhole)
{
    // The message is three units of 1000 bytes. The lengths fall just before, on and after the
    // first unit border, just before and on the message end, and well past it.
    for (int len : {1, 999, 1000, 1001, 2999, 3000, 5000})
    {
        SCOPED_TRACE(len);
        // Each length gets a new pool, so its counts start at zero. The inner scope destroys the
        // buffer before the pool that owns its units.
        CUnitQueue q;
        ASSERT_EQ(0, q.init(32, kMss, AF_INET));
        {
            CRcvBuffer b(&q, 16);
            auto placer = [&q](CRcvBuffer& bb, int off, const Pkt& p) { return bb.addData(fillUnit(q, p), off); };
            std::string whole;
            placeMsg(*this, b, 0, 3, 1, true, 1000, placer, &whole);
            placeMsg(*this, b, 3, 1, 2, true, 100, placer);
            b.ackData(4);

            std::vector<char> buf(static_cast<size_t>(len));
            const int expect = std::min(len, 3000);
            ASSERT_EQ(expect, b.readMsg(buf.data(), len));
            EXPECT_EQ(whole.substr(0, size_t(expect)), std::string(buf.data(), size_t(expect)));
            int bytes = 0;
            EXPECT_EQ(1, ackedPkts(b, &bytes)) << "the cut-off units left the counts too";
            EXPECT_EQ(100, bytes);
            EXPECT_EQ(1, q.count());

            char small[200];
            SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
            EXPECT_EQ(100, b.readMsg(small, sizeof small, ctrl)) << "the next read starts at the next message";
            EXPECT_EQ(2, ctrl.msgno);
            EXPECT_EQ(0, q.count());
        }
    }
}

// Which message the non-TSBPD read finds: a table of buffer layouts.
TEST_F(RcvMsgTest, ScanTable)
{
    struct MsgAt { int offset; int n; int32_t msgno; bool inorder; };
    // One layout and its expected outcome. `ack` is the number of slots acknowledged after
    // placement, so units at offsets from `ack` upward are held but not yet acknowledged.
    struct Row
    {
        const char* name;
        std::vector<MsgAt> msgs;
        std::vector<int> missing;   // offsets removed again (never placed)
        int ack;
        int32_t expectMsg;          // 0: nothing
    };
    // In the fourth row the acknowledgement stops at 2, inside message 1, so that one cannot be
    // read yet; message 2 at offsets 3 and 4 is complete and allowed out of order, so it is
    // returned. In the rows with a missing unit, message 1 can no longer be completed and must not
    // block message 2.
    const Row rows[] = {
        {"nothing acknowledged, in-order", {{0, 1, 1, true}}, {}, 0, 0},
        {"nothing acknowledged, out-of-order solo", {{0, 1, 1, false}}, {}, 0, 1},
        {"incomplete message across the ack", {{0, 3, 1, true}}, {}, 2, 0},
        {"incomplete in-order, later out-of-order one", {{0, 3, 1, true}, {3, 2, 2, false}}, {}, 2, 2},
        {"middle unit missing before the ack is discarded", {{0, 3, 1, true}, {3, 1, 2, true}}, {1}, 4, 2},
        {"head without first bit discarded", {{0, 3, 1, true}, {3, 1, 2, true}}, {0}, 4, 2},
        {"complete before ack", {{0, 2, 7, true}}, {}, 2, 7},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        CUnitQueue q;
        ASSERT_EQ(0, q.init(32, kMss, AF_INET));
        {
            CRcvBuffer b(&q, 16);
            for (const MsgAt& m : r.msgs)
            {
                for (int i = 0; i < m.n; ++i)
                {
                    const int off = m.offset + i;
                    if (std::find(r.missing.begin(), r.missing.end(), off) != r.missing.end())
                        continue;
                    Pkt p = solo(off);
                    p.msgno = m.msgno;
                    p.inorder = m.inorder;
                    // Boundaries come from the full message size even when a unit is left out, so
                    // removing offset 0 leaves a message with no first packet instead of a shorter
                    // valid one.
                    p.pb = m.n == 1 ? PB_SOLO : i == 0 ? PB_FIRST : i == m.n - 1 ? PB_LAST : PB_SUBSEQUENT;
                    ASSERT_EQ(0, b.addData(fillUnit(q, p), off));
                }
            }
            b.ackData(r.ack);
            char buf[5000];
            SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
            const int n = b.readMsg(buf, sizeof buf, ctrl);
            if (r.expectMsg == 0)
                EXPECT_EQ(0, n);
            else
            {
                EXPECT_GT(n, 0);
                EXPECT_EQ(r.expectMsg, ctrl.msgno);
            }
        }
        // The buffer is gone by now, so even rows whose read returned nothing must have given
        // their units back.
        EXPECT_EQ(0, q.count());
    }
}

// An out-of-order message read before it is acknowledged stays in place as
// read; acknowledging it later neither delivers it again nor miscounts it.
TEST_F(RcvMsgTest, OutOfOrderMessageBeyondAckReadOnce)
{
    CRcvBuffer b(&queue, 16);
    msg(b, 0, 1, 1, true);           // in order, acknowledged below
    msg(b, 2, 2, 3, false, 200);     // out of order, beyond the gap at 1
    char buf[1000];
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    // Nothing is acknowledged yet. Message 1 is complete but in order, so it has to wait, and the
    // read returns the two 200-byte units of message 3.
    ASSERT_EQ(400, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(3, ctrl.msgno);
    EXPECT_EQ(0, b.readMsg(buf, sizeof buf)) << "read once only";
    EXPECT_EQ(3, queue.count()) << "units kept until acknowledged";

    b.ackData(1);
    ASSERT_EQ(100, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(1, ctrl.msgno);
    // Sequence 1 arrives late, then everything is acknowledged.
    msg(b, 0, 1, 2, true);
    // After the first acknowledgement the gap is offset 0 and the two units already read are at 1
    // and 2. Acknowledging all three must add just the late packet to the counts.
    b.ackData(3);
    EXPECT_EQ(1, ackedPkts(b)) << "the two read units are not counted again";
    ASSERT_EQ(100, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(2, ctrl.msgno);
    EXPECT_EQ(0, b.readMsg(buf, sizeof buf));
    EXPECT_EQ(0, ackedPkts(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(0, queue.count());
}

// A message that fills the whole ring without its last packet is handed out
// as far as it goes.
TEST_F(RcvMsgTest, MessageLargerThanRingReturnedAsFarAsItGoes)
{
    CRcvBuffer b(&queue, 8);
    std::string part;
    for (int i = 0; i < 7; ++i)
    {
        Pkt p = solo(i);
        p.msgno = 9;
        p.pb = i == 0 ? PB_FIRST : PB_SUBSEQUENT;
        ASSERT_EQ(0, place(b, i, p));
        part += payloadOf(p);
    }
    // All 7 usable slots are now acknowledged and the room is 0, so the last packet could never be
    // placed. Unless the read hands out this part, nothing would free a slot again.
    b.ackData(7);
    char buf[2000];
    ASSERT_EQ(700, b.readMsg(buf, sizeof buf));
    EXPECT_EQ(part, std::string(buf, 700));
    EXPECT_EQ(0, b.readMsg(buf, sizeof buf));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(0, queue.count());
}

// ---- stream and file reads -------------------------------------------------

TEST_F(RcvBufferTest, StreamReadContinuesInsideUnit)
{
    CRcvBuffer b(&queue, 16);
    placeAcked(b, 0, 2, 1316);
    const std::string all = payloadOf(solo(0, 1316)) + payloadOf(solo(1, 1316));

    struct Step { int want; int got; int unitsLeft; };
    // The steps trace two units of 1316 bytes: 100 + 1216 ends exactly on the first unit, a read
    // of 0 changes nothing, 1 byte opens the second unit, and asking for 5000 returns the 1315
    // left.
    const Step steps[] = {{100, 100, 2}, {1216, 1216, 1}, {0, 0, 1}, {1, 1, 1}, {5000, 1315, 0}, {10, 0, 0}};
    std::string out;
    int at = 0;
    for (const Step& s : steps)
    {
        SCOPED_TRACE(at);
        char buf[5000];
        ASSERT_EQ(s.got, b.readBuffer(buf, s.want));
        out.append(buf, size_t(s.got));
        at += s.got;
        EXPECT_EQ(all.substr(0, size_t(at)), out);
        EXPECT_EQ(s.unitsLeft, ackedPkts(b));
        // A unit goes back to the pool only once its last byte is read, so a partly read one is
        // still held.
        EXPECT_EQ(s.unitsLeft, queue.count());
    }
}

// Checks the position passed with each piece. The packets have sequences 0x7FFFFFFF, 0 and 1, so
// the distance from `base` has to be worked out across the wrap.
TEST_F(RcvBufferTest, ReadBufferOutPositions)
{
    const int32_t base = 0x7FFFFFFE;   // the sequences after it wrap
    CRcvBuffer b(&queue, 16);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, place(b, i, solo(CSeqArith::add(base, 1 + i), 1316)));
    b.ackData(3);

    static std::vector<std::pair<int, long>> calls;
    static int refuseAt;
    // The statics outlive the test body, so they are reset in case the test is run repeatedly in
    // one process.
    calls.clear();
    refuseAt = -1;
    auto cb = [](char*, int len, long pos) {
        if (int(calls.size()) == refuseAt)
        {
            // A refused call is not recorded, so calls.size() stays the same and the retry would
            // be refused as well if this were not cleared.
            refuseAt = -1;
            return -1;
        }
        calls.emplace_back(len, pos);
        return len;
    };

    EXPECT_EQ(100, b.readBufferOut(cb, 100, base));
    EXPECT_EQ(1316 + 1216, b.readBufferOut(cb, 1316 + 1216, base));
    refuseAt = int(calls.size());
    EXPECT_EQ(0, b.readBufferOut(cb, 1316, base)) << "a refused piece is not consumed";
    EXPECT_EQ(1, ackedPkts(b));
    EXPECT_EQ(1316, b.readBufferOut(cb, 1316, base));

    // The packet right after `base` is at position 0 and each later one 1316 further on. A piece
    // that continues inside a unit gets -1 instead, as the 1216 bytes left after the first 100
    // show.
    const std::vector<std::pair<int, long>> want = {
        {100, 0}, {1216, -1}, {1316, 1316}, {1316, 2 * 1316}};
    EXPECT_EQ(want, calls);
    EXPECT_EQ(0, queue.count());
}

TEST_F(RcvBufferTest, ReadBufferToFile)
{
    // mkstemp() writes the final name into this array, so it has to be writable and cannot be a
    // pointer to a literal.
    char path[] = "/tmp/rcvbuf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    CRcvBuffer b(&queue, 16);
    placeAcked(b, 0, 2, 1000);
    {
        // Opened for reading only: the write fails and nothing is consumed.
        std::fstream ro(path, std::ios::in | std::ios::binary);
        EXPECT_EQ(0, b.readBufferToFile(ro, 1500));
        EXPECT_EQ(2, ackedPkts(b));
    }
    {
        std::fstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
        // The first call takes 1000 bytes and half of the second unit; the next asks for 1500 but
        // gets the 500 left, and the third finds nothing.
        EXPECT_EQ(1500, b.readBufferToFile(out, 1500));
        EXPECT_EQ(500, b.readBufferToFile(out, 1500));
        EXPECT_EQ(0, b.readBufferToFile(out, 1500));
    }
    // The output stream was closed at the end of its scope, which flushed its data, so the file is
    // complete when it is read back.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(payloadOf(solo(0, 1000)) + payloadOf(solo(1, 1000)), content);
    EXPECT_EQ(0, queue.count());
    unlink(path);
}

// Held but unacknowledged data must look empty to the stream read, the callback read and the
// readiness check alike.
TEST_F(RcvBufferTest, ReadsOnEmptyBufferReturnZero)
{
    CRcvBuffer b(&queue, 8);
    ASSERT_EQ(0, place(b, 0, solo(0)));   // held, not acknowledged
    char buf[100];
    EXPECT_EQ(0, b.readBuffer(buf, sizeof buf));
    EXPECT_EQ(0, b.readBuffer(buf, 0));
    auto cb = [](char*, int l, long) { return l; };
    EXPECT_EQ(0, b.readBufferOut(cb, 100, 0));
    EXPECT_FALSE(b.isRcvDataReady());
    b.ackData(1);
    EXPECT_TRUE(b.isRcvDataReady());
    // A negative length returns 0 and consumes nothing, as the full 100 bytes of the next read
    // confirm.
    EXPECT_EQ(0, b.readBuffer(buf, -5));
    EXPECT_EQ(100, b.readBuffer(buf, sizeof buf));
}

}  // namespace
