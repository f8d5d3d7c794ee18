// Packet filter framework: configuration parser, type registry and the
// per-connection host.
#include "srtcore/packetfilter.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "srtcore/core.h"
#include "srtcore/fec.h"
#include "srtcore/logging.h"
#include "srtcore/queue.h"

namespace
{
// Empty pieces are kept and at least one item comes back: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty string. ParseFilterConfig depends on this when it reads items[0] and
// counts the pieces of a parameter.
std::vector<std::string> splitAt(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;)
    {
        const size_t p = s.find(sep, start);
        if (p == std::string::npos)
        {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Counters of the statistics record are 32-bit: they stop at the top.
// Only the worker writes them (readers load them atomically).
void addCount(RelaxedAtomic<int>& counter, int n)
{
    // The room left is compared instead of the sum, since c + n could overflow a signed int. With
    // c at INT_MAX - 2 and n = 5, 5 > 2 holds and the counter is set to INT_MAX.
    const int c = counter;
    counter = n > INT_MAX - c ? INT_MAX : c + n;
}

// Sequence numbers wrap around, so the order comes from CSeqArith rather than from a plain integer
// compare.
struct SortBySequence
{
    bool operator()(const CUnit* a, const CUnit* b) const
    {
        return CSeqArith::cmp(a->m_Packet.m_iSeqNo, b->m_Packet.m_iSeqNo) < 0;
    }
};
}  // namespace

PacketFilter::filters_map_t& PacketFilter::filters()
{
    static filters_map_t m;
    return m;
}

std::set<std::string>& PacketFilter::builtin_filters()
{
    static std::set<std::string> s;
    return s;
}

bool ParseFilterConfig(std::string s, SrtFilterConfig& out)
{
    if (s.empty())
        return false;
    const std::vector<std::string> items = splitAt(s, ',');
    out.type = items[0];
    PacketFilter::filters_map_t::iterator it = PacketFilter::filters().find(out.type);
    if (it == PacketFilter::filters().end() || !it->second.get())
        return false;
    // Each item needs exactly one colon: in "fec,cols:10" the item "cols:10" yields key "cols" and
    // value "10", while "fec," leaves an empty item of one piece and fails. "cols:" passes with an
    // empty value. A repeated key keeps its last value, and parameters read before a bad item stay
    // in `out`.
    for (size_t i = 1; i < items.size(); ++i)
    {
        const std::vector<std::string> kv = splitAt(items[i], ':');
        if (kv.size() != 2)
            return false;
        out.parameters[kv[0]] = kv[1];
    }
    out.extra_size = it->second.get()->ExtraSize();
    return true;
}

void PacketFilter::globalInit()
{
    filters()["fec"] = ManagedPtr(new Creator<FECFilterBuiltin>, true);
    builtin_filters().insert("fec");
}

void PacketFilter::add(const std::string& name, Factory* factory, bool owned)
{
    filters()[name] = ManagedPtr(factory, owned);
}

void PacketFilter::remove(const std::string& name)
{
    filters().erase(name);
    builtin_filters().erase(name);
}

bool PacketFilter::IsBuiltin(const std::string& name)
{
    return builtin_filters().count(name) != 0;
}

bool PacketFilter::correctConfig(const SrtFilterConfig& cfg)
{
    std::map<std::string, std::string>::const_iterator t = cfg.parameters.find("type");
    if (t == cfg.parameters.end())
        return true;
    if (t->second == "adaptive")
        return true;
    return filters().count(t->second) != 0;
}

PacketFilter::~PacketFilter()
{
    delete m_filter;
}

bool PacketFilter::configure(CUDT* parent, CUnitQueue* uq, const std::string& confstr)
{
    m_parent = parent;
    SrtFilterConfig cfg;
    if (!ParseFilterConfig(confstr, cfg))
        return false;
    filters_map_t::iterator it = filters().find(cfg.type);
    if (it == filters().end() || !it->second.get())
        return false;

    SrtFilterInitializer init;
    init.socket_id = parent->socketID();
    init.snd_isn = parent->currSndSeq();
    init.rcv_isn = parent->rcvCurrSeq();
    init.payload_size = size_t(parent->payloadSizeOpt());

    LOGC(mglog.Error, log << "PacketFilter: configure: SND ISN=" << init.snd_isn << " RCV ISN=" << init.rcv_isn);

    delete m_filter;
    // Cleared before Create because the filter's constructor may throw: the destructor would
    // otherwise delete the old filter a second time. A failure from here on leaves the host
    // without a filter.
    m_filter = nullptr;
    m_filter = it->second.get()->Create(init, m_provided, confstr);
    if (!m_filter)
        return false;
    m_unitq = uq;
    return true;
}

bool PacketFilter::packControlPacket(CPacket& packet, int32_t seq, int kflg)
{
    if (!m_filter || !m_filter->packControlPacket(m_sndctlpkt, seq))
        return false;
    memcpy(packet.m_nHeader, m_sndctlpkt.hdr, sizeof(m_sndctlpkt.hdr));
    // The header is copied but the payload is not: the packet points into m_sndctlpkt, so it must
    // be used before the next control packet is written there and while this object lives.
    packet.m_pcData = m_sndctlpkt.buffer;
    packet.setLength(m_sndctlpkt.length);
    packet.m_nHeader[CPacket::PH_MSGNO] = CPacket::MSGNO_PACKET_BOUNDARY;
    packet.setMsgCryptoFlags(EncryptionKeySpec(kflg));
    return true;
}

void PacketFilter::feedSource(CPacket& packet)
{
    if (m_filter)
        m_filter->feedSource(packet);
}

void PacketFilter::receive(CUnit* unit, std::vector<CUnit*>& incoming, loss_seqs_t& loss_seqs)
{
    if (!m_filter || !unit)
        return;
    CUDT::Stats& st = m_parent->m_stats;

    // The arriving unit is held while the filter may take units for rebuilt
    // packets, so that none of them overwrites it.
    unit->m_iFlag = CUnit::GOOD;
    if (m_filter->receive(unit->m_Packet, loss_seqs))
    {
        incoming.push_back(unit);
    }
    else
    {
        ++st.rcvFilterExtra;
        ++st.rcvFilterExtraTotal;
    }

    for (loss_seqs_t::iterator i = loss_seqs.begin(); i != loss_seqs.end();)
    {
        // Ranges are inclusive: 100 to 102 gives offset 2 and n = 3, while 102 to 100 gives offset
        // -2 and n = -1 and is erased.
        const int32_t n = CSeqArith::offset(i->first, i->second) + 1;
        if (n > 0)
        {
            addCount(st.rcvFilterLoss, n);
            addCount(st.rcvFilterLossTotal, n);
            ++i;
        }
        else
        {
            // A reversed range is the filter's fault: report nothing for it.
            LOGC(mglog.Error, log << "FILTER: IPE: loss record: invalid loss: %" << i->first << " - %" << i->second);
            i = loss_seqs.erase(i);
        }
    }

    if (!m_provided.empty())
    {
        const int s = int(m_provided.size());
        InsertRebuilt(incoming, m_unitq);
        st.rcvFilterSupply += s;
        st.rcvFilterSupplyTotal += s;
    }

    // The GOOD marks were a temporary hold. The receive buffer that keeps a unit marks it itself,
    // so a unit it does not take remains available to the pool.
    unit->m_iFlag = CUnit::FREE;
    for (CUnit* u : incoming)
        u->m_iFlag = CUnit::FREE;

    std::sort(incoming.begin(), incoming.end(), SortBySequence());
}

void PacketFilter::InsertRebuilt(std::vector<CUnit*>& incoming, CUnitQueue* uq)
{
    for (std::vector<SrtPacket>::iterator i = m_provided.begin(); i != m_provided.end(); ++i)
    {
        // A unit has room for getMSS() payload bytes. An oversized packet is skipped and the later
        // ones are still tried, whereas running out of units ends the loop.
        if (uq && i->length > size_t(uq->getMSS()))
        {
            LOGC(mglog.Error, log << "FILTER: rebuilt packet of " << i->length << " bytes exceeds the unit size "
                                  << uq->getMSS() << " - dropped.");
            continue;
        }
        CUnit* u = uq ? uq->getNextAvailUnit() : nullptr;
        if (!u)
        {
            LOGC(mglog.Error, log << "FILTER: LOCAL STORAGE DEPLETED. Can't return rebuilt packets.");
            break;
        }
        // getNextAvailUnit leaves the flag FREE and starts its search at the unit it last
        // returned, so without this mark the next rebuilt packet would be written into the same
        // unit.
        u->m_iFlag = CUnit::GOOD;
        CPacket& packet = u->m_Packet;
        memcpy(packet.m_nHeader, i->hdr, CPacket::HDR_SIZE);
        memcpy(packet.m_pcData, i->buffer, i->length);
        packet.setLength(i->length);
        incoming.push_back(u);
    }
    // Packets that found no unit are dropped here too, so that none is offered again with the next
    // arrival.
    m_provided.clear();
}
