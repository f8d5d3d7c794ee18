// The built-in "fec" packet filter: configuration, sending and receiving.
#include "srtcore/fec.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include "srtcore/common.h"
#include "srtcore/logging.h"
#include "srtcore/packet.h"

namespace
{
// A name's position here is cast to SRT_ARQLevel by the constructor, so the order of the names
// must match the values of that enum.
const char* const kArqNames[] = {"never", "onreq", "always"};

// A key that is absent and a key with an empty value both give an empty string, so callers treat
// the two alike as "not given".
std::string mapGet(const std::map<std::string, std::string>& m, const char* key)
{
    std::map<std::string, std::string>::const_iterator i = m.find(key);
    return i == m.end() ? std::string() : i->second;
}

// A decimal integer with an optional '-', nothing else; false otherwise or
// when it does not fit in a few digits.
bool parseStrictInt(const std::string& s, int& out)
{
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && s[i] == '-')
    {
        neg = true;
        ++i;
    }
    // Refuses an empty text, a lone "-" and more than six digits. The largest magnitude is then
    // 999999, so the sum below cannot overflow. On a refusal `out` keeps its value.
    if (i == s.size() || s.size() - i > 6)
        return false;
    int v = 0;
    for (; i < s.size(); ++i)
    {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = neg ? -v : v;
    return true;
}

[[noreturn]] void configError()
{
    throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
}
}  // namespace

// Parses the configuration, then sets up both directions. A bad value throws before the groups are
// built. `provided` is kept by address and receives the rebuilt packets, so it must outlive the
// filter. Without 'rows' the filter has single rows and no columns.
FECFilterBuiltin::FECFilterBuiltin(const SrtFilterInitializer& init, std::vector<SrtPacket>& provided,
                                   const std::string& config)
    : SrtPacketFilterBase(init), m_cols(0), m_rows(1), m_arq(SRT_ARQ_ONREQ), m_colsOnly(false), m_staircase(true)
{
    if (!ParseFilterConfig(config, m_cfg))
        configError();

    std::string layout = mapGet(m_cfg.parameters, "layout");
    // Five characters are enough to compare: "staircase" becomes "stair", while "even" is short
    // enough to stay whole.
    if (layout.size() > 5)
        layout = layout.substr(0, 5);
    if (layout == "even")
        m_staircase = false;
    else if (layout == "stair" || layout.empty())
        m_staircase = true;
    else
    {
        LOGC(mglog.Error, log << "FILTER/FEC: CONFIG: value for 'layout' must be 'even' or 'staircase'");
        configError();
    }

    int cols = 0;
    const std::string colstr = mapGet(m_cfg.parameters, "cols");
    if (colstr.empty() || !parseStrictInt(colstr, cols) || cols < 2)
    {
        LOGC(mglog.Error, log << "FILTER/FEC: CONFIG: at least 'cols' must be specified and > 1");
        configError();
    }
    if (cols > MAX_COLS)
    {
        LOGC(mglog.Error, log << "FILTER/FEC: CONFIG: 'cols' must be <= " << MAX_COLS);
        configError();
    }
    m_cols = size_t(cols);

    const std::string rowstr = mapGet(m_cfg.parameters, "rows");
    if (!rowstr.empty())
    {
        int rows = 0;
        if (!parseStrictInt(rowstr, rows) || rows == 0 || rows == -1)
        {
            LOGC(mglog.Error, log << "FILTER/FEC: CONFIG: 'rows' must be >=1 or negative < -1");
            configError();
        }
        if (rows > MAX_ROWS || rows < -MAX_ROWS)
        {
            LOGC(mglog.Error, log << "FILTER/FEC: CONFIG: 'rows' must be between -" << MAX_ROWS << " and "
                                  << MAX_ROWS);
            configError();
        }
        // A negative count selects columns without row packets, and its magnitude is the column
        // height: -5 gives m_rows 5 with m_colsOnly set.
        m_colsOnly = rows < 0;
        m_rows = size_t(rows < 0 ? -rows : rows);
    }

    const std::string arq = mapGet(m_cfg.parameters, "arq");
    if (!arq.empty())
    {
        int level = -1;
        for (int i = 0; i < 3; ++i)
            if (arq == kArqNames[i])
                level = i;
        if (level < 0)
        {
            LOGC(mglog.Error, log << "FILTER/FEC: CONFIG: 'arq': value '" << arq << "' unknown");
            configError();
        }
        m_arq = SRT_ARQLevel(level);
    }

    m_rcv.id = socketID();
    m_rcv.rebuilt = &provided;
    // One flag per packet of the matrix, false meaning not received: 10 columns by 5 rows give 50
    // cells. Cell i stands for the sequence number cell_base + i.
    m_rcv.cells.assign(m_cols * m_rows, false);

    // The groups of both directions start one past the sequence number handed over by the
    // initializer. Rows, columns and cells of a direction must share this base, as positions are
    // computed as offsets from it.
    const int32_t snd_base = CSeqArith::add(sndISN(), 1);
    const int32_t rcv_base = CSeqArith::add(rcvISN(), 1);
    ConfigureGroup(m_sndRow, snd_base, 1, m_cols);
    m_rcv.rowq.resize(1);
    ConfigureGroup(m_rcv.rowq[0], rcv_base, 1, m_cols);
    if (m_rows > 1)
    {
        ConfigureColumns(m_sndCols, snd_base);
        ConfigureColumns(m_rcv.colq, rcv_base);
    }
    m_rcv.cell_base = rcv_base;
}

// --- groups -------------------------------------------------------------

void FECFilterBuiltin::ConfigureGroup(Group& g, int32_t base, size_t step, size_t drop)
{
    // `base` is the first sequence number of the group, `step` the distance between its members (1
    // in a row, m_cols in a column) and `drop` the distance to the group that follows it in the
    // same place. The clips start at zero because they gather data by XOR.
    g.base = base;
    g.step = step;
    g.drop = drop;
    g.collected = 0;
    g.payload_clip.assign(payloadSize(), 0);
    g.length_clip = 0;
    g.flag_clip = 0;
    g.timestamp_clip = 0;
    g.overflow = false;
}

// Appends one series of m_cols column groups starting at `isn`. The even layout starts them side
// by side in the first row. The staircase starts each one a row lower than its left neighbour, so
// that their control packets are spread over time. With 5 columns and 3 rows the staircase offsets
// are 0, 6, 12, 3, 9.
template <class Container>
void FECFilterBuiltin::ConfigureColumns(Container& c, int32_t isn)
{
    const size_t z = c.size();
    c.resize(z + m_cols);
    size_t offset = 0;
    for (size_t k = 0; k < m_cols; ++k)
    {
        if (!m_staircase)
        {
            ConfigureGroup(c[z + k], CSeqArith::add(isn, int32_t(k)), m_cols, m_cols * m_rows);
            continue;
        }
        ConfigureGroup(c[z + k], CSeqArith::add(isn, int32_t(offset)), m_cols, m_cols * m_rows);
        // After m_rows steps down, the next column starts in the top row again. The offset modulo
        // m_cols stays equal to k, which is how feedSource and the receiver find a column from a
        // sequence number.
        if (k % m_rows == m_rows - 1)
            offset = k + 1;
        else
            offset += m_cols + 1;
    }
}

template void FECFilterBuiltin::ConfigureColumns(std::vector<Group>&, int32_t);
template void FECFilterBuiltin::ConfigureColumns(std::deque<RcvGroup>&, int32_t);

void FECFilterBuiltin::ResetGroup(Group& g)
{
    // The group moves on to its next place: a row by m_cols, a column by m_cols * m_rows. Step and
    // drop stay valid, and the zeroed clips are ready for new XOR input.
    g.base = CSeqArith::add(g.base, int32_t(g.drop));
    g.collected = 0;
    std::fill(g.payload_clip.begin(), g.payload_clip.end(), 0);
    g.length_clip = 0;
    g.flag_clip = 0;
    g.timestamp_clip = 0;
    g.overflow = false;
}

// `pos` is the place of a packet within the group. A place at or beyond `size` belongs to the
// following group, so what was gathered is discarded and the base advances by one group. With size
// 10, place 9 stays and place 10 closes.
bool FECFilterBuiltin::CheckGroupClose(Group& g, size_t pos, size_t size)
{
    if (pos < size)
        return false;
    ResetGroup(g);
    return true;
}

// Folds one packet into the parity by XOR. Folding in the members that arrived a second time
// cancels them out, which leaves the missing one. The length comes in network byte order because
// the clip is copied to and from the wire unchanged. Returns false when the data exceeds the clip.
bool FECFilterBuiltin::ClipData(Group& g, uint16_t length_net, uint8_t kflg, uint32_t timestamp, const char* data,
                                size_t size)
{
    g.length_clip ^= length_net;
    g.flag_clip ^= kflg;
    g.timestamp_clip ^= timestamp;
    // Never past the clip: a longer packet is clipped up to its size.
    const size_t n = std::min(size, g.payload_clip.size());
    // A packet shorter than the clip leaves the remaining bytes as they are, which equals padding
    // it with zeros. The length clip later tells how many bytes of a rebuilt packet count.
    char* clip = g.payload_clip.data();
    for (size_t i = 0; i < n; ++i)
        clip[i] ^= data[i];
    return n == size;
}

// The overflow mark stays until the group is reset or configured anew. It keeps RcvRebuild from
// using a parity that lacks the end of one of its packets.
bool FECFilterBuiltin::ClipPacket(Group& g, const CPacket& pkt)
{
    const size_t len = pkt.getLength();
    const bool fit = ClipData(g, htons(uint16_t(len)), uint8_t(pkt.getMsgCryptoFlags()), pkt.getMsgTimeStamp(),
                              pkt.m_pcData, len);
    if (!fit)
        g.overflow = true;
    return fit;
}

// Payload layout: byte 0 the group index (-1 for a row), byte 1 the flag clip, bytes 2 and 3 the
// length clip, then the payload clip. The timestamp clip travels in the header's timestamp field.
// ClipControlPacket reads the same layout, so both must change together.
void FECFilterBuiltin::PackControl(const Group& g, int8_t index, SrtPacket& out, int32_t seq)
{
    const size_t n = std::min(g.payload_clip.size(), sizeof(out.buffer) - 4);
    out.buffer[0] = char(index);
    out.buffer[1] = char(g.flag_clip);
    memcpy(out.buffer + 2, &g.length_clip, 2);
    memcpy(out.buffer + 4, g.payload_clip.data(), n);
    out.length = n + 4;
    out.hdr[CPacket::PH_TIMESTAMP] = g.timestamp_clip;
    out.hdr[CPacket::PH_SEQNO] = uint32_t(seq);
}

// --- sending ------------------------------------------------------------

void FECFilterBuiltin::feedSource(CPacket& packet)
{
    // Adds an outgoing packet to the current row and, with more than one row, to its column.
    // Packets must come in ascending order from the row base on, because the offset is used as an
    // unsigned position below.
    const int32_t seq = packet.m_iSeqNo;
    const int32_t off = CSeqArith::offset(m_sndRow.base, seq);
    // If packControlPacket has already moved a full row on, the offset is below m_cols and nothing
    // happens here. Otherwise this closes the row. The base moves by exactly m_cols, so the column
    // index taken from the old offset below still holds.
    CheckGroupClose(m_sndRow, size_t(off), m_cols);
    ClipPacket(m_sndRow, packet);
    ++m_sndRow.collected;
    if (m_rows < 2)
        return;

    const size_t i = size_t(off) % m_cols;
    Group& col = m_sndCols[i];
    // In a staircase with 5 columns and 3 rows, column 1 starts at offset 6. The packet at offset
    // 1 has coloff -5 and is left to its row alone, while the one at offset 6 is the column's
    // first member.
    const int32_t coloff = CSeqArith::offset(col.base, seq);
    if (coloff < 0)
        return;   // this column's series has not started yet
    // Members of a column lie whole rows apart, so a remainder means that row and column bases no
    // longer fit together. The packet is then kept out of the column parity.
    if (coloff % int32_t(m_cols) != 0)
    {
        LOGC(mglog.Fatal, log << "FEC:feedSource: VGroup #" << i << " base=%" << col.base << " WRONG with horiz base=%"
                              << m_sndRow.base << "coloff(" << coloff << ") % sizeRow(" << m_cols
                              << ") = " << (coloff % int32_t(m_cols)));
        return;
    }
    CheckGroupClose(col, size_t(coloff) / m_cols, m_rows);
    ClipPacket(col, packet);
    ++col.collected;
}

// Hands out at most one control packet per call and returns whether it did. `seq` is the packet
// fed last. A row packet comes first, so a column completed by the same packet needs another call
// with the same `seq`.
bool FECFilterBuiltin::packControlPacket(SrtPacket& out, int32_t seq)
{
    if (m_sndRow.collected >= m_cols)
    {
        if (!m_colsOnly)
            PackControl(m_sndRow, -1, out, seq);
        // The row is moved on even when no row packets are sent, since its base is what locates
        // the columns here and in feedSource.
        ResetGroup(m_sndRow);
        if (!m_colsOnly)
            return true;
    }
    if (m_rows <= 1)
        return false;
    // Right after a row packet the row base is one past `seq`: offset -1
    // names the last column, whose packet goes out at this call.
    const int32_t off = CSeqArith::offset(m_sndRow.base, seq);
    if (off < -1)
        return false;
    // With 10 columns and row base 110, seq 109 gives offset -1 and column (-1 + 10) % 10 = 9,
    // while seq 113 gives column 3. Adding m_cols first keeps the value non-negative.
    const size_t i = size_t(off + int32_t(m_cols)) % m_cols;
    Group& col = m_sndCols[i];
    if (col.collected < m_rows)
        return false;
    PackControl(col, int8_t(i), out, seq);
    ResetGroup(col);
    return true;
}

// --- receiving ----------------------------------------------------------

bool FECFilterBuiltin::receive(const CPacket& pkt, loss_seqs_t& loss)
{
    const int32_t seq = pkt.m_iSeqNo;
    loss_seqs_t irrecover_row, irrecover_col;
    bool pass = true;

    if (pkt.getMsgSeq(true) != 0)
    {
        // A packet older than the cells is passed on without touching a group, as its groups have
        // been dropped.
        int32_t off = CSeqArith::offset(m_rcv.cell_base, seq);
        if (off < 0)
            return true;
        // A packet seen before, or one already rebuilt, must not enter the groups again: a second
        // XOR would cancel it out of the parity, and the count would be one too high.
        if (size_t(off) < m_rcv.cells.size() && m_rcv.cells[size_t(off)])
            return true;
        // The drop check comes first because it may replace all groups. It and the column lookup
        // can both move cell_base, hence the offset is computed again after them. The cell is then
        // marked before the packet enters its groups, or a rebuild would take this very packet for
        // the missing one.
        CheckLargeDrop(seq, &irrecover_row);
        if (m_rows > 1)
            RcvGetColumnGroupIndex(seq, &irrecover_col);   // the columns follow the stream
        off = CSeqArith::offset(m_rcv.cell_base, seq);
        if (off < 0)
            return true;
        // The cells grow only within the window of the groups.
        if (size_t(off) < std::max(m_rcv.cells.size(), cellWindow()))
            MarkCellReceived(seq);
        m_rcv.order_required = pkt.getMsgOrderFlag();
        HangHorizontal(pkt, false, irrecover_row);
        if (m_rows > 1)
            HangVertical(pkt, -1, irrecover_col);
    }
    else
    {
        pass = false;
        const size_t len = pkt.getLength();
        // The lower bound guarantees the four leading bytes that are read here and in
        // ClipControlPacket, and keeps its "length - 4" from wrapping around.
        if (len < 4 || len > payloadSize() + 4)
        {
            LOGC(mglog.Error, log << "FEC: control packet %" << seq << " of " << len
                                  << " bytes does not fit the payload size " << payloadSize() << " - discarded");
            return false;
        }
        // The index is compared with -1 and nothing else: the group itself is found from the
        // sequence number, so the column number in the packet does not select the column.
        const int8_t index = int8_t(pkt.m_pcData[0]);
        m_rcv.order_required = pkt.getMsgOrderFlag();
        if (index == -1)
            HangHorizontal(pkt, true, irrecover_row);
        else if (m_rows > 1)
            HangVertical(pkt, index, irrecover_col);
    }

    // Losses are passed to the caller at this ARQ level alone. At the others the collected ranges
    // are discarded.
    if (m_arq == SRT_ARQ_ONREQ)
    {
        loss.insert(loss.end(), irrecover_row.begin(), irrecover_row.end());
        loss.insert(loss.end(), irrecover_col.begin(), irrecover_col.end());
    }
    return pass;
}

void FECFilterBuiltin::MarkCellReceived(int32_t seq)
{
    const int32_t off = CSeqArith::offset(m_rcv.cell_base, seq);
    if (off < 0)
        return;
    if (size_t(off) >= m_rcv.cells.size())
        m_rcv.cells.resize(size_t(off) + 1, false);
    m_rcv.cells[size_t(off)] = true;
}

// Returns the cell itself, so true stands for received and false for not received.
// RcvCheckDismissColumn negates the result for that reason. Sequence numbers outside the cells
// also give true and are therefore not collected as losses.
bool FECFilterBuiltin::IsLost(int32_t seq) const
{
    const int32_t off = CSeqArith::offset(m_rcv.cell_base, seq);
    if (off < 0)
    {
        LOGC(mglog.Error, log << "FEC: IsLost: IPE: %" << seq << " is earlier than the cell base %" << m_rcv.cell_base);
        return true;
    }
    if (size_t(off) >= m_rcv.cells.size())
    {
        LOGC(mglog.Error, log << "FEC: IsLost: IPE: %" << seq << " is past the cells %" << m_rcv.cell_base << " + "
                              << m_rcv.cells.size());
        return true;
    }
    return m_rcv.cells[size_t(off)];
}

int FECFilterBuiltin::RcvGetRowGroupIndex(int32_t seq)
{
    // The first row's base is the origin, so the queue must hold at least one row at all times.
    // With 10 columns, offset 27 is row 2. A missing row is added up to index 2 * m_rows. The
    // result -1 means that no row takes the packet.
    const int32_t off = CSeqArith::offset(m_rcv.rowq[0].base, seq);
    if (off < 0)
        return -1;
    int r = int(size_t(off) / m_cols);
    if (size_t(r) > 2 * m_rows)
    {
        LOGC(mglog.Error, log << "FEC/H: Packet %" << seq << " is in the far future, ignoring");
        return -1;
    }
    if (size_t(r) >= m_rcv.rowq.size())
        r = ExtendRows(r);
    return r;
}

int FECFilterBuiltin::ExtendRows(int r)
{
    if (size_t(r) > 3 * m_cols)
    {
        LOGC(mglog.Error, log << "FEC/H: OFFSET=" << r << " exceeds maximum row container size, SHRINKING rows and cells");
        // Never more rows than the queue holds.
        const size_t n = std::min(m_cols, m_rcv.rowq.size());
        // The new base is taken before the erase, while the first row still exists. `r` is reduced
        // by the number of rows removed, because indexes count from the front of the queue.
        const int32_t newbase = CSeqArith::add(m_rcv.rowq[0].base, int32_t(n * m_cols));
        m_rcv.rowq.erase(m_rcv.rowq.begin(), m_rcv.rowq.begin() + long(n));
        r -= int(n);
        // One row is put back at the new base, since the rows added below derive their bases from
        // the first one.
        if (m_rcv.rowq.empty())
        {
            m_rcv.rowq.resize(1);
            ConfigureGroup(m_rcv.rowq[0], newbase, 1, m_cols);
        }
        DropCellsBefore(newbase);
    }
    const size_t old = m_rcv.rowq.size();
    if (size_t(r) + 1 > old)
        m_rcv.rowq.resize(size_t(r) + 1);
    // Just the added rows are configured; the older ones keep what they have gathered. With a
    // first base of 100 and 10 columns, row 2 starts at 120.
    for (size_t i = old; i < m_rcv.rowq.size(); ++i)
        ConfigureGroup(m_rcv.rowq[i], CSeqArith::add(m_rcv.rowq[0].base, int32_t(i * m_cols)), 1, m_cols);
    return r;
}

// Takes the column from the offset modulo m_cols, then counts series from that column's own base,
// which a staircase shifts. With 5 columns, 3 rows and a matrix() of 15, offset 23 is column 3
// with base offset 3: 20 / 15 gives series 1, so the index is 3 + 5 = 8. The result -1 means no
// column covers the packet.
int FECFilterBuiltin::RcvGetColumnGroupIndex(int32_t seq, loss_seqs_t* loss)
{
    if (m_rcv.colq.empty())
        return -1;
    const int32_t off = CSeqArith::offset(m_rcv.colq[0].base, seq);
    if (off < 0 || off > 0x1FFFFFFF)
        return -1;
    const size_t c = size_t(off) % m_cols;
    const int32_t coloff = CSeqArith::offset(m_rcv.colq[c].base, seq);
    // The packet lies above the first step of a staircase column, so no column protects it.
    if (coloff < 0)
        return -1;
    const size_t g = c + (size_t(coloff) / matrix()) * m_cols;
    if (g < m_rcv.colq.size())
        return int(g);
    if (!loss)
        return -1;   // only the arrival of a data packet adds columns
    return ExtendColumns(int(g), loss);
}

int FECFilterBuiltin::ExtendColumns(int g, loss_seqs_t* loss)
{
    if (g < 0 || m_rcv.colq.empty())
        return -1;
    // The queue holds at most two series: entering the third drops the
    // oldest one with its rows and cells.
    if (size_t(g) >= 2 * m_cols && m_rcv.colq.size() >= m_cols)
    {
        // The usual way forward here (columns follow the stream): not an
        // error.
        LOGC(mglog.Debug, log << "FEC/V: OFFSET=" << g << " exceeds maximum col container size, SHRINKING container by "
                              << m_cols);
        // The index shrinks by the series removed. The new base is then read from what has become
        // the first column, and rows and cells are cut to the same point.
        m_rcv.colq.erase(m_rcv.colq.begin(), m_rcv.colq.begin() + long(m_cols));
        g -= int(m_cols);
        const int32_t newbase = m_rcv.colq.empty() ? CSeqArith::add(m_rcv.cell_base, int32_t(matrix()))
                                                   : m_rcv.colq[0].base;
        // Rows older than the new base go. Their losses are collected while the cells still cover
        // them, so the cells must be dropped after this loop.
        while (!m_rcv.rowq.empty() && CSeqArith::offset(m_rcv.rowq[0].base, newbase) > 0)
        {
            if (loss && m_arq == SRT_ARQ_ONREQ)
                CollectIrrecoverRow(m_rcv.rowq[0], *loss);
            m_rcv.rowq.pop_front();
        }
        if (m_rcv.rowq.empty() || m_rcv.rowq[0].base != newbase)
        {
            if (!m_rcv.rowq.empty())
                LOGC(mglog.Error, log << "FEC/V: IPE: removal of " << m_rows << " rows ships no same seq: rowbase=%"
                                      << m_rcv.rowq[0].base << " colbase=%" << newbase << " -> %" << newbase
                                      << " - RESETTING ROWS");
            m_rcv.rowq.clear();
            m_rcv.rowq.resize(1);
            ConfigureGroup(m_rcv.rowq[0], newbase, 1, m_cols);
        }
        DropCellsBefore(newbase);
    }
    // If the series dropped above was the sole one, the columns start again at cell_base, which
    // DropCellsBefore has just set to the new base.
    if (m_rcv.colq.empty())
        ConfigureColumns(m_rcv.colq, m_rcv.cell_base);
    // One more series at most; anything farther is a large drop.
    if (size_t(g) >= m_rcv.colq.size() + m_cols)
        return -1;
    // The queue grows by whole series, so size - m_cols is the first column of the last one. The
    // next series starts matrix() sequence numbers after it.
    while (size_t(g) >= m_rcv.colq.size())
        ConfigureColumns(m_rcv.colq,
                         CSeqArith::add(m_rcv.colq[m_rcv.colq.size() - m_cols].base, int32_t(matrix())));
    return g;
}

// Starts rows, columns and cells afresh from one common base, discarding all gathered parity. With
// `series` 0 there are no column groups, as a filter with single rows needs.
void FECFilterBuiltin::ResetReceive(int32_t base, size_t series)
{
    m_rcv.rowq.clear();
    m_rcv.rowq.resize(1);
    ConfigureGroup(m_rcv.rowq[0], base, 1, m_cols);
    m_rcv.colq.clear();
    for (size_t s = 0; s < series; ++s)
        ConfigureColumns(m_rcv.colq, CSeqArith::add(base, int32_t(s * matrix())));
    m_rcv.cells.assign(m_cols * m_rows, false);
    m_rcv.cell_base = base;
}

// Detects a jump too far ahead for the queues and restarts the groups near `seq`. Returns true if
// it did. With ARQ on request, the ranges given up are added to `loss`.
bool FECFilterBuiltin::CheckLargeDrop(int32_t seq, loss_seqs_t* loss)
{
    const int32_t rowbase = m_rcv.rowq[0].base;
    int32_t newbase;
    if (m_rows == 1)
    {
        const int32_t off = CSeqArith::offset(rowbase, seq);
        if (off < 0 || size_t(off) <= 5 * m_cols)
            return false;
        // Rounds down to the start of the row that holds `seq`. With 10 columns and row base 100,
        // seq 157 has offset 57, above the limit of 50, and the new base is 150.
        newbase = CSeqArith::add(rowbase, int32_t(size_t(off) / m_cols * m_cols));
        LOGC(mglog.Warn, log << "FEC: LARGE DROP detected! Resetting row groups. Base: %" << rowbase << " -> %"
                             << newbase << "(shift by " << CSeqArith::offset(rowbase, newbase) << ")");
    }
    else
    {
        // With several rows, the first row and the first column must start at the same sequence
        // number. A difference forces the reset even without a jump.
        const int32_t colbase = m_rcv.colq.empty() ? rowbase : m_rcv.colq[0].base;
        const bool mismatch = rowbase != colbase;
        if (mismatch)
            LOGC(mglog.Error, log << "FEC: IPE: row.base %" << rowbase << " != %" << colbase << " - resetting");
        const int32_t off = CSeqArith::offset(colbase, seq);
        // The queue covers two series and one more is added on demand.
        if (!mismatch && (off < 0 || size_t(off) < 3 * matrix()))
            return false;
        // The new base lies one series before the one that holds `seq`, so the packet falls into
        // the second of the two series created below. With a matrix() of 50 and column base 100,
        // offset 160 gives k 3 and base 200.
        const size_t k = off < 0 ? 0 : size_t(off) / matrix();
        newbase = CSeqArith::add(colbase, int32_t((k > 0 ? k - 1 : 0) * matrix()));
        LOGC(mglog.Error, log << "FEC: LARGE DROP detected! Resetting all groups. Base: %" << colbase << " -> %"
                              << newbase << "(shift by " << CSeqArith::offset(colbase, newbase) << ")");
    }

    // What the groups held and did not get is given up, and so is the gap
    // up to the new base.
    if (loss && m_arq == SRT_ARQ_ONREQ)
    {
        // Starts at the first row not yet dismissed, because the losses of dismissed rows have
        // been reported already.
        size_t from = m_rcv.cells.size();
        for (const RcvGroup& r : m_rcv.rowq)
        {
            const int32_t o = CSeqArith::offset(m_rcv.cell_base, r.base);
            if (!r.dismissed && o >= 0)
            {
                from = std::min(from, size_t(o));
                break;
            }
        }
        // `limit` is the distance to the new base and `to` the part of it that the cells cover.
        // What lies between them was not recorded cell by cell and is treated as one gap.
        const int32_t limit = CSeqArith::offset(m_rcv.cell_base, newbase);
        const size_t to = limit > 0 ? std::min(m_rcv.cells.size(), size_t(limit)) : 0;
        std::set<int32_t> none;
        bool open = false;
        int32_t first = 0;
        // Turns runs of unset cells into ranges with both ends included. Cells received, missing,
        // missing, received from 100 on give (101, 102).
        for (size_t i = from; i < to; ++i)
        {
            if (!m_rcv.cells[i] && !open)
            {
                open = true;
                first = CSeqArith::add(m_rcv.cell_base, int32_t(i));
            }
            else if (m_rcv.cells[i] && open)
            {
                open = false;
                loss->push_back(std::make_pair(first, CSeqArith::add(m_rcv.cell_base, int32_t(i) - 1)));
            }
        }
        // A gap longer than a receive buffer is the connection's own
        // business (it cannot be asked for as one range).
        if (limit > 0 && size_t(limit) > to && size_t(limit) - to <= MAX_GAP_REPORT)
        {
            // A run still open at the last cell simply continues into the gap, so both are
            // reported as one range.
            if (!open)
                first = CSeqArith::add(m_rcv.cell_base, int32_t(to));
            open = true;
        }
        if (open)
            loss->push_back(std::make_pair(first, size_t(limit) > to && size_t(limit) - to <= MAX_GAP_REPORT
                                                      ? CSeqArith::dec(newbase)
                                                      : CSeqArith::add(m_rcv.cell_base, int32_t(to) - 1)));
    }

    // This must follow the collection above, which still needs the old cells and their base.
    ResetReceive(newbase, m_rows > 1 ? 2 : 0);
    if (m_rows == 1)
        m_rcv.cells.assign(m_cols, false);
    return true;
}

// Adds a data or control packet to its row, rebuilds a single missing packet, then gives up rows
// that lie far enough behind.
bool FECFilterBuiltin::HangHorizontal(const CPacket& pkt, bool isfec, loss_seqs_t& irrecover)
{
    const int32_t seq = pkt.m_iSeqNo;
    const int r = RcvGetRowGroupIndex(seq);
    if (r == -1)
        return false;
    bool changed = true;
    {
        RcvGroup& g = m_rcv.rowq[size_t(r)];
        if (!isfec)
        {
            ClipPacket(g, pkt);
            ++g.collected;
        }
        else if (!g.fec)
        {
            ClipControlPacket(g, pkt);
            g.fec = true;
        }
        else
        {
            changed = false;   // a second FEC packet for the row is ignored
        }
        // With the control packet in and one member missing, the parity equals that member. The
        // group's own count is not raised by the rebuild. The `changed` flag keeps a repeated
        // control packet from starting it a second time.
        if (changed && g.fec && g.collected == m_cols - 1)
            RcvRebuild(g, RcvGetLossSeqHoriz(g), m_rows == 1 ? Group::SINGLE : Group::HORIZ);
    }

    const size_t n = m_rcv.rowq.size();
    if (n <= 1)
        return true;
    if (m_rows != 1 && m_arq != SRT_ARQ_ONREQ)
        return true;
    const bool remove_rows = m_rows == 1;
    // Index of the last row to give up, normally leaving the three newest. With 5 rows it is 1, so
    // rows 0 and 1 go. With 3 rows and 12 columns, row 0 goes once the packet is more than 4 past
    // the base of row 1. With 2 rows the value is negative and nothing goes.
    int past = int(n) - 4;
    if (n <= 3 && CSeqArith::offset(m_rcv.rowq[1].base, seq) > int32_t(m_cols / 3))
        past = int(n) - 3;
    if (past < 0)
        return true;
    for (int i = 0; i <= past; ++i)
        CollectIrrecoverRow(m_rcv.rowq[size_t(i)], irrecover);
    if (remove_rows)
    {
        // Removes the cells of the erased rows, or fewer if the cells end earlier, then aligns
        // cell_base with the new first row. With several rows this is left to ExtendColumns, as
        // the columns still need those cells.
        const size_t k = std::min(size_t(past + 1) * m_cols, m_rcv.cells.size());
        m_rcv.rowq.erase(m_rcv.rowq.begin(), m_rcv.rowq.begin() + past + 1);
        m_rcv.cells.erase(m_rcv.cells.begin(), m_rcv.cells.begin() + long(k));
        m_rcv.cell_base = m_rcv.rowq[0].base;
    }
    return true;
}

bool FECFilterBuiltin::HangVertical(const CPacket& pkt, int8_t index, loss_seqs_t& irrecover)
{
    const int32_t seq = pkt.m_iSeqNo;
    // A data packet passes the loss list and may thus add a series. A control packet passes null
    // and finds existing columns alone.
    const int g = RcvGetColumnGroupIndex(seq, index == -1 ? &irrecover : nullptr);
    if (g == -1)
        return false;
    {
        RcvGroup& col = m_rcv.colq[size_t(g)];
        bool changed = true;
        if (index == -1)
        {
            ClipPacket(col, pkt);
            ++col.collected;
            // Without the column's control packet nothing can be rebuilt, so just the check for
            // columns to give up remains.
            if (!col.fec)
            {
                RcvCheckDismissColumn(seq, g, irrecover);
                return true;
            }
        }
        else if (!col.fec)
        {
            ClipControlPacket(col, pkt);
            col.fec = true;
        }
        else
        {
            changed = false;
        }
        if (changed && col.collected + 1 == m_rows)
            RcvRebuild(col, RcvGetLossSeqVert(col), Group::VERT);
    }
    RcvCheckDismissColumn(seq, g, irrecover);
    return true;
}

// Takes the parity fields from the layout written by PackControl. The length stays in network byte
// order. The packet must hold at least 4 bytes, which receive has checked.
void FECFilterBuiltin::ClipControlPacket(Group& g, const CPacket& pkt)
{
    uint16_t length_net;
    memcpy(&length_net, pkt.m_pcData + 2, 2);
    ClipData(g, length_net, uint8_t(pkt.m_pcData[1]), pkt.getMsgTimeStamp(), pkt.m_pcData + 4, pkt.getLength() - 4);
}

// Must fold in the same values as ClipPacket would for the original, or the crossing group's
// parity would be wrong. The two flag bits are read from bits 27 and 28, where RcvRebuild put
// them.
void FECFilterBuiltin::ClipRebuiltPacket(Group& g, const SrtPacket& p)
{
    ClipData(g, htons(uint16_t(p.length)), uint8_t((p.hdr[CPacket::PH_MSGNO] >> 27) & 3),
             p.hdr[CPacket::PH_TIMESTAMP], p.buffer, p.length);
}

int32_t FECFilterBuiltin::RcvGetLossSeqHoriz(Group& g)
{
    return firstLostCell(g, 1, m_cols, "FEC/H: IPE: rebuilding attempt, but no lost packet found");
}

int32_t FECFilterBuiltin::RcvGetLossSeqVert(Group& g)
{
    return firstLostCell(g, m_cols, m_rows, "FEC/V: IPE: rebuilding attempt, but no lost packet found");
}

// Returns the first member of the group whose cell is unset, or -1. A row checks m_cols cells one
// apart, a column m_rows cells m_cols apart: with 5 columns, 3 rows and base offset 3 these are
// cells 3, 8 and 13.
int32_t FECFilterBuiltin::firstLostCell(const Group& g, size_t stride, size_t count, const char* none)
{
    const int32_t base_off = CSeqArith::offset(m_rcv.cell_base, g.base);
    if (base_off < 0)
    {
        LOGC(mglog.Error, log << "FEC: IPE: negative cell offset, cell_base=%" << m_rcv.cell_base
                              << " Group's base: %" << g.base << " - NOT ATTEMPTING TO REBUILD");
        return -1;
    }
    for (size_t k = 0; k < count; ++k)
    {
        const size_t i = size_t(base_off) + k * stride;
        // A cell past the end counts as not received.
        if (i >= m_rcv.cells.size())
        {
            m_rcv.cells.resize(i + 1, false);
            return CSeqArith::add(m_rcv.cell_base, int32_t(i));
        }
        if (!m_rcv.cells[i])
            return CSeqArith::add(m_rcv.cell_base, int32_t(i));
    }
    LOGC(mglog.Fatal, log << none);
    return -1;
}

// Turns the group's parity into the missing packet `seq`, queues it for the caller and adds it to
// the crossing group. That may complete another group, so a rebuilt row packet can lead to a
// column rebuild and back again.
void FECFilterBuiltin::RcvRebuild(Group& g, int32_t seq, Group::Type tp)
{
    if (seq == -1)
        return;
    if (g.overflow)
    {
        LOGC(mglog.Error, log << "FEC: a packet of the group of %" << g.base
                              << " exceeded the payload size. NOT REBUILDING.");
        return;
    }
    // The length clip is now the missing packet's length in network byte order. It derives from
    // received data, so it is checked against both the payload size and the buffer before a packet
    // is made from it.
    const size_t length = ntohs(g.length_clip);
    if (length > payloadSize() || length > sizeof(SrtPacket::buffer))
    {
        LOGC(mglog.Error, log << "FEC: DECLIPPED length '" << length << "' exceeds payload size. NOT REBUILDING.");
        return;
    }

    m_rcv.rebuilt->push_back(SrtPacket(length));
    SrtPacket& p = m_rcv.rebuilt->back();
    p.hdr[CPacket::PH_SEQNO] = uint32_t(seq);
    p.hdr[CPacket::PH_MSGNO] = 0xC4000001u | (m_rcv.order_required ? CPacket::MSGNO_PACKET_INORDER : 0) |
                               (uint32_t(g.flag_clip & 3) << 27);
    p.hdr[CPacket::PH_TIMESTAMP] = g.timestamp_clip;
    p.hdr[CPacket::PH_ID] = uint32_t(m_rcv.id);
    memcpy(p.buffer, g.payload_clip.data(), std::min(g.payload_clip.size(), sizeof(p.buffer)));
    // A copy: the list may grow (and move) during the cascade below.
    const SrtPacket rebuilt = p;

    // The cell is marked in every layout: a row given up later must not ask
    // again for what was rebuilt.
    MarkCellReceived(seq);
    if (tp == Group::SINGLE)
        return;

    // `g` is not used past this point: the cascade may drop rows.
    if (tp == Group::HORIZ)
    {
        // Null keeps the lookup from adding or dropping columns in the middle of a rebuild. If no
        // column covers the packet, the cascade ends here.
        const int c = RcvGetColumnGroupIndex(seq, nullptr);
        if (c != -1)
            ClipIntoCrossGroup(m_rcv.colq[size_t(c)], rebuilt, m_rows, Group::VERT);
    }
    else
    {
        const int r = RcvGetRowGroupIndex(seq);
        if (r != -1)
            ClipIntoCrossGroup(m_rcv.rowq[size_t(r)], rebuilt, m_cols, Group::HORIZ);
    }
}

void FECFilterBuiltin::ClipIntoCrossGroup(RcvGroup& g, const SrtPacket& p, size_t full, Group::Type tp)
{
    // A full group has nothing left to restore. Otherwise the packet counts like a received one
    // and may leave a single member missing. The recursion ends because each rebuild sets a cell
    // that was unset.
    if (g.collected >= full)
        return;
    ClipRebuiltPacket(g, p);
    ++g.collected;
    if (g.fec && g.collected == full - 1)
        RcvRebuild(g, tp == Group::VERT ? RcvGetLossSeqVert(g) : RcvGetLossSeqHoriz(g), tp);
}

void FECFilterBuiltin::DropCellsBefore(int32_t newbase)
{
    // With cell_base 100, 60 cells and a new base of 150, the first 50 cells go and 10 remain. If
    // the cells end before the new base, all of them go.
    const int32_t cut = CSeqArith::offset(m_rcv.cell_base, newbase);
    if (cut > 0)
        m_rcv.cells.erase(m_rcv.cells.begin(), m_rcv.cells.begin() + long(std::min(m_rcv.cells.size(), size_t(cut))));
    m_rcv.cell_base = newbase;
}

// Appends the missing ranges of one row and marks it dismissed, so that they are reported once.
// With 5 columns and base 200, receiving just 200 and 203 gives (201, 202) and (204, 204).
void FECFilterBuiltin::CollectIrrecoverRow(RcvGroup& g, loss_seqs_t& irrecover) const
{
    if (g.dismissed)
        return;
    const int32_t off = CSeqArith::offset(m_rcv.cell_base, g.base);
    if (off < 0)
    {
        LOGC(mglog.Error, log << "FEC: IPE: row base %" << g.base << " is PAST to cell base %" << m_rcv.cell_base);
        return;
    }
    const size_t end = size_t(off) + m_cols;
    // A row that the cells do not fully cover yet is skipped without being dismissed, so a later
    // call can still report it.
    if (end > m_rcv.cells.size())
    {
        LOGC(mglog.Error, log << "FEC: IPE: Collecting loss from row %" << g.base << "+" << m_cols << " while cells <= %"
                              << CSeqArith::offset(m_rcv.cell_base, int32_t(m_rcv.cells.size()) - 1));
        return;
    }
    // Starting as if the previous packet had arrived lets a loss in the first cell open a range.
    bool prev_received = true;
    int32_t first = 0;
    for (size_t i = size_t(off); i < end; ++i)
    {
        const bool got = m_rcv.cells[i];
        if (!got && prev_received)
            first = CSeqArith::add(m_rcv.cell_base, int32_t(i));
        else if (got && !prev_received)
            irrecover.push_back(std::make_pair(first, CSeqArith::add(m_rcv.cell_base, int32_t(i) - 1)));
        prev_received = got;
    }
    // Closes a range that reaches the end of the row.
    if (!prev_received)
        irrecover.push_back(std::make_pair(first, CSeqArith::add(m_rcv.cell_base, int32_t(end) - 1)));
    g.dismissed = true;
}

void FECFilterBuiltin::RcvCheckDismissColumn(int32_t seq, int colgx, loss_seqs_t& irrecover)
{
    // Columns are given up only once the packet falls into a later series; it is the columns of
    // the first series that are checked.
    if (size_t(colgx) / m_cols == 0)
        return;
    std::set<int32_t> loss;
    for (size_t i = 0; i < m_cols && i < m_rcv.colq.size(); ++i)
    {
        RcvGroup& g = m_rcv.colq[i];
        if (g.dismissed)
            continue;
        // A column is finished when the stream reaches its last member. With base 103, 5 columns
        // and 3 rows that is 113, so seq 112 leaves it open and seq 113 dismisses it.
        if (CSeqArith::offset(g.base, seq) - int32_t((m_rows - 1) * m_cols) < 0)
            continue;
        g.dismissed = true;
        for (size_t k = 0; k < m_rows; ++k)
        {
            const int32_t s = CSeqArith::add(g.base, int32_t(k * g.step));
            if (!IsLost(s))
                loss.insert(s);
        }
    }
    // Columns give scattered sequence numbers. Gathering them in one set puts neighbours side by
    // side, so they can be merged into ranges.
    TranslateLossRecords(loss, irrecover);
}

void FECFilterBuiltin::TranslateLossRecords(const std::set<int32_t>& loss, loss_seqs_t& irrecover) const
{
    if (loss.empty())
        return;
    // Extends the current range while the next number follows directly, and otherwise stores it
    // and opens a new one: 101, 102, 105 become (101, 102) and (105, 105). The last range is still
    // open when the loop ends and is stored after it.
    std::set<int32_t>::const_iterator i = loss.begin();
    int32_t first = *i, prev = *i;
    for (++i; i != loss.end(); ++i)
    {
        if (CSeqArith::offset(prev, *i) == 1)
        {
            prev = *i;
            continue;
        }
        irrecover.push_back(std::make_pair(first, prev));
        first = prev = *i;
    }
    irrecover.push_back(std::make_pair(first, prev));
}
