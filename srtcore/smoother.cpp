// Controller holder and the three congestion profiles.
#include "srtcore/smoother.h"

#include <math.h>

#include <algorithm>

#include "srtcore/core.h"
#include "srtcore/logging.h"

// Paces a connection's sender with a controller chosen by name from this table. select() has to
// pick a row before configure() can build the controller, and until then Check() throws. The live
// and file controllers subscribe slots to connection events in their constructors, and these slots
// rewrite the send period (microseconds per packet) and, in the file profile, the window that
// SmootherBase stores and its getters expose. Live derives the period from a bandwidth limit and
// the average payload; file adapts it to ACKs, losses and timer stages.
const Smoother::NamePtr Smoother::smoothers[Smoother::N_SMOOTHERS] = {
    {"live", Creator<LiveSmoother>::Create},
    {"file", Creator<FileSmoother>::Create},
    {"bbr", Creator<BBRSmoother>::Create},
};

Smoother::~Smoother()
{
    delete m_pSmoother;
    m_pSmoother = nullptr;
}

// Records only the row index; a controller made earlier stays in place until configure() runs.
bool Smoother::select(const std::string& name)
{
    for (size_t i = 0; i < N_SMOOTHERS; ++i)
    {
        if (name == smoothers[i].first)
        {
            m_iSelector = i;
            return true;
        }
    }
    return false;
}

bool Smoother::configure(CUDT* parent)
{
    // NONE equals N_SMOOTHERS, so this test catches an unset selector and keeps the table lookup
    // in range. An existing controller survives the refusal.
    if (m_iSelector >= N_SMOOTHERS)
        return false;
    delete m_pSmoother;
    m_pSmoother = smoothers[m_iSelector].second(parent);
    return m_pSmoother != nullptr;
}

SmootherBase* Smoother::Check()
{
    if (!m_pSmoother)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    return m_pSmoother;
}

std::string Smoother::selected_name() const
{
    return m_iSelector < N_SMOOTHERS ? smoothers[m_iSelector].first : "";
}

SmootherBase::SmootherBase(CUDT* parent)
    : m_parent(parent), m_dPktSndPeriod(1.0), m_dCWndSize(1000.0),
      m_dMaxCWndSize(parent ? double(parent->flowWindow()) : 0.0)
{
}

uint64_t SmootherBase::updateNAKInterval(uint64_t nakint, int rcv_speed, uint64_t loss_length)
{
    // Adds the time the lost packets need to arrive at the current speed: 50 lost at 1000
    // packets/s add 50000 us, converted to ticks. A speed of zero would divide by zero, so the
    // interval then stays as given.
    if (rcv_speed > 0)
        nakint += CTimer::getCPUFrequency() * ((loss_length * 1000000) / uint64_t(rcv_speed));
    return nakint;
}

// ---------------------------------------------------------------- live

LiveSmoother::LiveSmoother(CUDT* parent) : SmootherBase(parent)
{
    m_llSndMaxBW = BW_INFINITE;
    m_zMaxPayloadSize = parent->m_zOPT_ExpPayloadSize ? parent->m_zOPT_ExpPayloadSize
                                                      : uint64_t(parent->m_iMaxSRTPayloadSize);
    m_zSndAvgPayloadSize = uint32_t(m_zMaxPayloadSize);
    m_iMinNakInterval = 20000;
    m_iNakReportAccel = 2;
    // Needs the bandwidth and average payload set above. With a 1316-byte payload the first period
    // is (1316 + 44) / 3750000 s, about 363 us.
    updatePktSndPeriod();

    // Each slot holds a plain pointer to this controller, so none may be emitted once the
    // controller is freed.
    parent->ConnectSignal(TEV_SEND, EventSlot(this, &LiveSmoother::updatePayloadSize));
    parent->ConnectSignal(TEV_CHECKTIMER, EventSlot(this, &LiveSmoother::updatePktSndPeriod_onTimer));
    parent->ConnectSignal(TEV_ACK, EventSlot(this, &LiveSmoother::updatePktSndPeriod_onAck));
}

void LiveSmoother::updatePktSndPeriod()
{
    m_dPktSndPeriod = (double(m_zSndAvgPayloadSize) + 44.0) / double(m_llSndMaxBW) * 1000000.0;
}

void LiveSmoother::updateBandwidth(int64_t maxbw, int64_t bw)
{
    // A nonzero maxbw wins over bw, and a negative value of either selects BW_INFINITE. If both
    // are zero, rate and window stay unchanged.
    if (maxbw != 0)
        m_llSndMaxBW = maxbw > 0 ? maxbw : BW_INFINITE;
    else if (bw != 0)
        m_llSndMaxBW = bw > 0 ? bw : BW_INFINITE;
    else
        return;
    m_dCWndSize = m_dMaxCWndSize;
    updatePktSndPeriod();
}

void LiveSmoother::updatePayloadSize(ETransmissionEvent, EventVariant var)
{
    if (var.type != EventVariant::PACKET || !var.u.packet)
        return;
    const uint32_t len = uint32_t(var.u.packet->getLength());
    // Moving average in which the new packet weighs 1/128: an average of 1316 and a 188-byte
    // packet give 1307. The period follows at the next ACK or nonzero timer stage.
    m_zSndAvgPayloadSize = (m_zSndAvgPayloadSize * 127 + len) / 128;
}

void LiveSmoother::updatePktSndPeriod_onTimer(ETransmissionEvent, EventVariant var)
{
    if (var.type == EventVariant::STAGE && var.u.stage != 0)
        updatePktSndPeriod();
}

void LiveSmoother::updatePktSndPeriod_onAck(ETransmissionEvent, EventVariant)
{
    updatePktSndPeriod();
}

bool LiveSmoother::checkTransArgs(TransAPI api, TransDir dir, const char*, size_t size, int, bool)
{
    if (api != STA_MESSAGE)
    {
        LOGC(mglog.Error, log << "LiveSmoother: invalid API use. Only sendmsg/recvmsg allowed.");
        return false;
    }
    // The limit works in opposite directions: a message may not exceed it, while a receive buffer
    // may not be smaller. With a limit of 1316, sending 1317 bytes or receiving into 1315 is
    // refused.
    if (dir == STAD_SEND && size > m_zMaxPayloadSize)
    {
        LOGC(mglog.Error, log << "LiveSmoother: payload size: " << size << " exceeds maximum allowed "
                              << m_zMaxPayloadSize);
        return false;
    }
    if (dir == STAD_RECV && size < m_zMaxPayloadSize)
    {
        LOGC(mglog.Error, log << "LiveSmoother: buffer size: " << size << " is too small for the maximum possible "
                              << m_zMaxPayloadSize);
        return false;
    }
    return true;
}

uint64_t LiveSmoother::updateNAKInterval(uint64_t nakint, int, uint64_t)
{
    return m_iNakReportAccel ? nakint / uint64_t(m_iNakReportAccel) : nakint;
}

uint64_t LiveSmoother::minNAKInterval()
{
    // Converts microseconds to ticks, the unit the base interface uses for this value.
    return uint64_t(m_iMinNakInterval) * CTimer::getCPUFrequency();
}

// ---------------------------------------------------------------- file

FileSmoother::FileSmoother(CUDT* parent) : SmootherBase(parent)
{
    m_iRCInterval = 10000;
    m_LastRCTime = CTimer::getTime();
    m_bSlowStart = true;
    m_iLastAck = parent->m_iSndCurrSeqNo;
    m_bLoss = false;
    // One behind the current send number, so a loss starting at that number already counts as new
    // in slowdownSndPeriod().
    m_iLastDecSeq = CSeqArith::dec(m_iLastAck);
    m_dLastDecPeriod = 1;
    m_iNAKCount = 0;
    m_iDecRandom = 1;
    m_iAvgNAKNum = 0;
    m_iDecCount = 0;
    m_maxSR = 0;
    m_dCWndSize = 16;
    m_dPktSndPeriod = 1;

    parent->ConnectSignal(TEV_ACK, EventSlot(this, &FileSmoother::updateSndPeriod));
    parent->ConnectSignal(TEV_LOSSREPORT, EventSlot(this, &FileSmoother::slowdownSndPeriod));
    parent->ConnectSignal(TEV_CHECKTIMER, EventSlot(this, &FileSmoother::speedupToWindowSize));
}

void FileSmoother::updateBandwidth(int64_t maxbw, int64_t)
{
    if (maxbw != 0)
        m_maxSR = maxbw;
}

bool FileSmoother::needsQuickACK(const CPacket& pkt)
{
    return pkt.getLength() < size_t(m_parent->m_iMaxSRTPayloadSize);
}

void FileSmoother::leaveSlowStart()
{
    m_bSlowStart = false;
    // A measured delivery rate gives the period directly: 10000 packets/s become 100 us.
    if (m_parent->m_iDeliveryRate > 0)
        m_dPktSndPeriod = 1000000.0 / m_parent->m_iDeliveryRate;
    else
        m_dPktSndPeriod = m_dCWndSize / (m_parent->m_iRTT + m_iRCInterval);
}

void FileSmoother::updateSndPeriod(ETransmissionEvent, EventVariant arg)
{
    if (arg.type != EventVariant::SEQ)
        return;
    const int32_t ack = arg.u.seq;
    const uint64_t now = CTimer::getTime();
    // Runs at most once per 10 ms interval. Progress from ACKs skipped here is kept, since slow
    // start measures from m_iLastAck.
    if (now - m_LastRCTime < uint64_t(m_iRCInterval))
        return;
    m_LastRCTime = now;

    bool loss_test = true;
    if (m_bSlowStart)
    {
        m_dCWndSize += CSeqArith::length(m_iLastAck, ack);
        m_iLastAck = ack;
        if (m_dCWndSize > m_dMaxCWndSize)
            leaveSlowStart();
        else
            loss_test = false;   // slow start goes on
    }
    else
    {
        // Packets in flight over one RTT plus one control interval, with 16 to spare: 10000
        // packets/s and an RTT of 50000 us give 616.
        m_dCWndSize = m_parent->m_iDeliveryRate / 1000000.0 * (m_parent->m_iRTT + m_iRCInterval) + 16;
    }

    if (loss_test)
    {
        // A loss since the last run, flagged by slowdownSndPeriod(), cancels one increase.
        if (m_bLoss)
        {
            m_bLoss = false;
        }
        else
        {
            const int mss = m_parent->m_iMSS;
            // B is the spare capacity in packets/s. While sending is slower than before the last
            // decrease, it is capped at a ninth of the bandwidth, the share that a 1.125 slowdown
            // takes off the rate.
            int64_t B = int64_t(m_parent->m_iBandwidth - 1000000.0 / m_dPktSndPeriod);
            if (m_dPktSndPeriod > m_dLastDecPeriod && (m_parent->m_iBandwidth / 9) < B)
                B = m_parent->m_iBandwidth / 9;
            double inc;
            const double min_inc = 1.0 / mss;
            if (B <= 0)
                inc = min_inc;
            else
            {
                // Packets to add per interval, from the spare bits/s rounded up to a power of ten.
                // B = 5000 with an MSS of 1500 is 60 Mbit/s, rounded to 10^8, giving 0.1. The
                // branch for B <= 0 keeps log10 within its domain.
                inc = pow(10.0, ceil(log10(double(B) * mss * 8.0))) * 0.0000015 / mss;
                inc = std::max(inc, min_inc);
            }
            // Adds inc to the packets sent per interval: at 200 us, 50 become 50.1 and the period
            // drops to about 199.6 us.
            m_dPktSndPeriod = (m_dPktSndPeriod * m_iRCInterval) / (m_dPktSndPeriod * inc + m_iRCInterval);
        }
    }

    if (m_maxSR)
    {
        const double mss = m_parent->m_iMSS;
        // Shortest period the byte limit allows: 1500000 bytes/s with an MSS of 1500 gives 1000
        // us.
        const double minsp = 1000000.0 / (double(m_maxSR) / mss);
        if (m_dPktSndPeriod < minsp)
            m_dPktSndPeriod = minsp;
    }
}

void FileSmoother::slowdownSndPeriod(ETransmissionEvent, EventVariant arg)
{
    if (arg.type != EventVariant::ARRAY || !arg.u.array.ptr || arg.u.array.len < 2 || arg.u.array.ptr[1] == 0)
    {
        LOGC(mglog.Error, log << "IPE: FileSmoother: empty loss list!");
        return;
    }
    // The top bit marks a range in the loss list encoding and is not part of the sequence number.
    const int32_t lossbegin = arg.u.array.ptr[0] & 0x7FFFFFFF;

    if (m_bSlowStart)
        leaveSlowStart();
    m_bLoss = true;

    // Only a loss beyond the last packet sent at the previous decrease opens a new congestion
    // period; older losses belong to the one already answered.
    if (CSeqArith::cmp(lossbegin, m_iLastDecSeq) > 0)
    {
        const int n = m_iNAKCount;
        m_iNAKCount = 1;
        m_iDecCount = 1;
        m_iLastDecSeq = m_parent->m_iSndCurrSeqNo;
        // Saved before the slowdown, because updateSndPeriod() compares against the rate at which
        // the loss occurred.
        m_dLastDecPeriod = m_dPktSndPeriod;
        m_dPktSndPeriod = ceil(m_dPktSndPeriod * 1.125);
        // The finished period's NAK count weighs 1/8, rounded up: an average of 2 and a count of 5
        // give 3.
        m_iAvgNAKNum = int(ceil(m_iAvgNAKNum * 0.875 + n * 0.125));
        // The threshold comes from the stack's own generator (seeded from the
        // system's random source), not from the C library's shared one.
        const double u = double(CUDT::privateRandom()) / 4294967295.0;
        m_iDecRandom = int(ceil(m_iAvgNAKNum * u));
        // The average is still 0 after the first loss, and this value is a divisor below.
        if (m_iDecRandom < 1)
            m_iDecRandom = 1;
    }
    else if ((m_iDecCount++ < 5) && (0 == (++m_iNAKCount % m_iDecRandom)))
    {
        m_dPktSndPeriod = ceil(m_dPktSndPeriod * 1.125);
        m_iLastDecSeq = m_parent->m_iSndCurrSeqNo;
    }
}

void FileSmoother::speedupToWindowSize(ETransmissionEvent, EventVariant arg)
{
    // A nonzero timer stage ends slow start just as a loss does; afterwards the timer leaves the
    // period alone.
    if (arg.type == EventVariant::STAGE && arg.u.stage != 0 && m_bSlowStart)
        leaveSlowStart();
}

// ---------------------------------------------------------------- bbr

BBRSmoother::BBRSmoother(CUDT* parent) : SmootherBase(parent)
{
    m_iMinNakInterval = 20000;
    m_iNakReportAccel = 2;
    m_iPayloadSize = 1456;
    m_llMinSackPeriod = 5000;
    m_iRTTAtStart = parent->m_iRTT;
    m_dPktSndPeriod = 0.0;
    m_dCWndSize = 30.0;
}

uint64_t BBRSmoother::minNAKInterval()
{
    return uint64_t(m_iMinNakInterval) * CTimer::getCPUFrequency();
}

int BBRSmoother::getCurrentRtt()
{
    return m_parent->m_iRTT;
}
