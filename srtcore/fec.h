// The built-in "fec" packet filter: XOR parity over rows and columns of a
// matrix of data packets.
//
// Configuration keys: cols (2..127, required), rows (1..127, or -127..-2
// for columns only), layout ("even" or "staircase"), arq ("never",
// "onreq", "always"). FEC packet payload: index (int8: -1 row, else the
// column), flag clip, length clip (2 bytes, XOR of big-endian lengths),
// then the payload clip (payload-size bytes). Its sequence number is that
// of the group's last packet; message number 0 marks it.
//
// Receiving: data packets are marked in the cells and clipped into their
// row and column group; a group missing one packet is rebuilt once its FEC
// packet is in. Column groups follow the stream (a new series per matrix,
// the oldest series and its rows dropped after three), and a large gap
// resynchronises all groups to the new position.
//
// No lock: the receiving side runs only on the receive worker inside the
// connection's data processing, the sending side only on the packing path.
#ifndef MORVU_SRTCORE_FEC_H
#define MORVU_SRTCORE_FEC_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "srtcore/packetfilter.h"

class FECFilterBuiltin : public SrtPacketFilterBase
{
public:
    static constexpr size_t EXTRA_SIZE = 4;
    static constexpr int MAX_COLS = 127;   // the index byte is signed; -1 is a row
    static constexpr int MAX_ROWS = 127;
    // The longest gap a large drop gives up as one range.
    static constexpr size_t MAX_GAP_REPORT = 8192;

    struct Group
    {
        enum Type
        {
            HORIZ = 0,
            VERT = 1,
            SINGLE = 2
        };
        int32_t base = 0x7FFFFFFF;
        size_t step = 0;
        size_t drop = 0;
        size_t collected = 0;
        uint16_t length_clip = 0;
        uint8_t flag_clip = 0;
        uint32_t timestamp_clip = 0;
        std::vector<char> payload_clip;
        // A packet that did not fit the clip was clipped in: the group
        // cannot rebuild anything.
        bool overflow = false;
    };

    struct RcvGroup : Group
    {
        bool fec = false;
        bool dismissed = false;
    };

    struct Receive
    {
        int32_t id = 0;
        bool order_required = false;
        std::deque<RcvGroup> rowq;
        std::deque<RcvGroup> colq;
        int32_t cell_base = 0;
        std::deque<bool> cells;
        std::vector<SrtPacket>* rebuilt = nullptr;
    };

    FECFilterBuiltin(const SrtFilterInitializer& init, std::vector<SrtPacket>& provided, const std::string& config);

    bool packControlPacket(SrtPacket& out, int32_t seq) override;
    void feedSource(CPacket& packet) override;
    bool receive(const CPacket& packet, loss_seqs_t& loss) override;
    SRT_ARQLevel arqLevel() override { return m_arq; }

    size_t numberCols() const { return m_cols; }
    size_t numberRows() const { return m_rows; }
    bool columnsOnly() const { return m_colsOnly; }
    bool staircase() const { return m_staircase; }
    const Group& sndRow() const { return m_sndRow; }
    const std::vector<Group>& sndCols() const { return m_sndCols; }
    const Receive& rcv() const { return m_rcv; }

    // Resynchronises the groups after a large gap before `seq`; true when
    // it reset them.
    bool CheckLargeDrop(int32_t seq, loss_seqs_t* loss = nullptr);
    // Makes column group `g` exist, dropping the oldest series beyond
    // three (with its rows and cells; with ARQ "onreq" their losses go to
    // `loss`). Returns the index of the same group afterwards.
    int ExtendColumns(int g, loss_seqs_t* loss = nullptr);

    // Group arithmetic (also used by the tests).
    void ConfigureGroup(Group& g, int32_t base, size_t step, size_t drop);
    template <class Container>
    void ConfigureColumns(Container& c, int32_t isn);
    void ResetGroup(Group& g);
    bool CheckGroupClose(Group& g, size_t pos, size_t size);
    // False when the data was longer than the clip (clipped up to it).
    bool ClipData(Group& g, uint16_t length_net, uint8_t kflg, uint32_t timestamp, const char* data, size_t size);
    bool ClipPacket(Group& g, const CPacket& pkt);
    void PackControl(const Group& g, int8_t index, SrtPacket& out, int32_t seq);

private:
    bool HangHorizontal(const CPacket& pkt, bool isfec, loss_seqs_t& irrecover);
    bool HangVertical(const CPacket& pkt, int8_t index, loss_seqs_t& irrecover);
    int RcvGetRowGroupIndex(int32_t seq);
    int RcvGetColumnGroupIndex(int32_t seq, loss_seqs_t* loss);
    int ExtendRows(int r);
    void MarkCellReceived(int32_t seq);
    bool IsLost(int32_t seq) const;
    int32_t RcvGetLossSeqHoriz(Group& g);
    int32_t RcvGetLossSeqVert(Group& g);
    // The first cell of `count` from the group's base, `stride` apart,
    // that is not received; -1 (with the log `none`) when all are.
    int32_t firstLostCell(const Group& g, size_t stride, size_t count, const char* none);
    void RcvRebuild(Group& g, int32_t seq, Group::Type tp);
    void ClipControlPacket(Group& g, const CPacket& pkt);
    void ClipRebuiltPacket(Group& g, const SrtPacket& p);
    // A rebuilt packet into the group of the other direction (`full`
    // packets), which may then rebuild in turn.
    void ClipIntoCrossGroup(RcvGroup& g, const SrtPacket& p, size_t full, Group::Type tp);
    void DropCellsBefore(int32_t newbase);
    void CollectIrrecoverRow(RcvGroup& g, loss_seqs_t& irrecover) const;
    void RcvCheckDismissColumn(int32_t seq, int colgx, loss_seqs_t& irrecover);
    void TranslateLossRecords(const std::set<int32_t>& loss, loss_seqs_t& irrecover) const;
    void ResetReceive(int32_t base, size_t series);
    // How far past the cell base a packet may mark its cell: up to where a
    // large drop resynchronises the groups.
    size_t cellWindow() const { return m_rows == 1 ? 6 * m_cols : (3 * m_rows + 1) * m_cols; }
    size_t matrix() const { return m_cols * m_rows; }

    SrtFilterConfig m_cfg;
    size_t m_cols;
    size_t m_rows;
    SRT_ARQLevel m_arq;
    bool m_colsOnly;
    bool m_staircase;
    Group m_sndRow;
    std::vector<Group> m_sndCols;
    Receive m_rcv;
};

#endif
