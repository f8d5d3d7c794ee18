// Packet filter framework: the configuration text and its parser, the
// process-wide registry of filter types, the factory and filter interfaces,
// and the per-connection host `PacketFilter`.
//
// Configuration text: TYPE[,KEY:VALUE...], taken byte for byte.
//
// The registry is filled at library start (PacketFilter::globalInit, under
// the socket registry's init lock) and only read afterwards. A connection's
// host is used on the receiving side by the receive worker only (inside the
// connection's data processing, under its ACK lock) and on the sending side
// by the packing path; it has no lock of its own.
#ifndef MORVU_SRTCORE_PACKETFILTER_H
#define MORVU_SRTCORE_PACKETFILTER_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CUDT;
class CUnit;
class CUnitQueue;
class CPacket;

// Largest payload of a live packet (MSS 1500 minus headers).
const size_t SRT_LIVE_MAX_PLSIZE = 1456;

struct SrtFilterConfig
{
    std::string type;
    std::map<std::string, std::string> parameters;
    size_t extra_size = 0;   // payload bytes the type needs before its control data
};

struct SrtFilterInitializer
{
    int32_t socket_id;
    int32_t snd_isn;       // current send sequence at configuration
    int32_t rcv_isn;       // current receive sequence at configuration
    size_t payload_size;   // SRTO_PAYLOADSIZE
};

// A filter's own packet record: the four data header words (host order),
// the payload and its length.
struct SrtPacket
{
    uint32_t hdr[4];
    char buffer[SRT_LIVE_MAX_PLSIZE];
    size_t length;

    explicit SrtPacket(size_t size = 0) : hdr(), length(size) {}
    char* data() { return buffer; }
    const char* data() const { return buffer; }
    size_t size() const { return length; }
    uint32_t getSeqNo() const { return hdr[0]; }
    int32_t getMsgSeq() const { return int32_t(hdr[1] & 0x03FFFFFF); }
};

// Inclusive (first, last) sequence ranges.
typedef std::vector<std::pair<int32_t, int32_t> > loss_seqs_t;

// Retransmission levels a filter may ask for.
enum SRT_ARQLevel
{
    SRT_ARQ_NEVER = 0,
    SRT_ARQ_ONREQ = 1,
    SRT_ARQ_ALWAYS = 2
};

// Splits `text` into type and parameters; false on a bad text (the type is
// set even then). Records the registered type's extra size.
bool ParseFilterConfig(std::string text, SrtFilterConfig& out);

class SrtPacketFilterBase
{
public:
    explicit SrtPacketFilterBase(const SrtFilterInitializer& init) : initParams(init) {}
    virtual ~SrtPacketFilterBase() {}

    // A control packet is ready and was written into `out`.
    virtual bool packControlPacket(SrtPacket& out, int32_t seq) = 0;
    // A new data packet was packed for sending.
    virtual void feedSource(CPacket& packet) = 0;
    // Whether this packet goes on to the receive buffer; given-up ranges
    // are appended to `loss`.
    virtual bool receive(const CPacket& pkt, loss_seqs_t& loss) = 0;
    virtual SRT_ARQLevel arqLevel() = 0;

protected:
    int32_t socketID() const { return initParams.socket_id; }
    int32_t sndISN() const { return initParams.snd_isn; }
    int32_t rcvISN() const { return initParams.rcv_isn; }
    size_t payloadSize() const { return initParams.payload_size; }

private:
    SrtFilterInitializer initParams;
};

class PacketFilter
{
public:
    class Factory
    {
    public:
        virtual SrtPacketFilterBase* Create(const SrtFilterInitializer& init, std::vector<SrtPacket>& provided,
                                            const std::string& config) = 0;
        virtual size_t ExtraSize() = 0;
        virtual ~Factory() {}
    };

    template <class Target>
    class Creator : public Factory
    {
    public:
        SrtPacketFilterBase* Create(const SrtFilterInitializer& init, std::vector<SrtPacket>& provided,
                                    const std::string& config) override
        {
            // A throwing constructor frees the memory and passes the
            // exception on.
            return new Target(init, provided, config);
        }
        size_t ExtraSize() override { return Target::EXTRA_SIZE; }
    };

    // A factory pointer with its ownership flag; an owned factory is deleted
    // when the entry is replaced or the registry goes.
    class ManagedPtr
    {
    public:
        ManagedPtr() : f(nullptr), owns(false) {}
        ManagedPtr(Factory* ff, bool own) : f(ff), owns(own) {}
        ManagedPtr(ManagedPtr&& o) noexcept : f(o.f), owns(o.owns) { o.owns = false; }
        ManagedPtr& operator=(ManagedPtr&& o) noexcept
        {
            if (this != &o)
            {
                reset();
                f = o.f;
                owns = o.owns;
                o.owns = false;
            }
            return *this;
        }
        ManagedPtr(const ManagedPtr&) = delete;
        ManagedPtr& operator=(const ManagedPtr&) = delete;
        ~ManagedPtr() { reset(); }
        Factory* get() const { return f; }

    private:
        void reset()
        {
            if (owns)
                delete f;
            f = nullptr;
            owns = false;
        }
        Factory* f;
        bool owns;
    };

    typedef std::map<std::string, ManagedPtr> filters_map_t;
    static filters_map_t& filters();
    static std::set<std::string>& builtin_filters();

    // Registers the built-in types.
    static void globalInit();
    // Adds or replaces a type (for filter types outside the built-in set).
    static void add(const std::string& name, Factory* factory, bool owned);
    static void remove(const std::string& name);
    static bool IsBuiltin(const std::string& name);
    // The "type" parameter absent, "adaptive" or a registered type.
    static bool correctConfig(const SrtFilterConfig& cfg);

    PacketFilter() : m_filter(nullptr), m_parent(nullptr), m_unitq(nullptr) {}
    ~PacketFilter();
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    // Creates the filter from `config` for `parent`. False on a bad text or
    // a null filter; an exception of the filter's constructor passes on.
    bool configure(CUDT* parent, CUnitQueue* uq, const std::string& config);
    bool packControlPacket(CPacket& packet, int32_t seq, int kflg);
    void feedSource(CPacket& packet);
    // One arriving data packet: the units to place go into `incoming`
    // (sorted by sequence), given-up ranges into `loss_seqs`.
    void receive(CUnit* unit, std::vector<CUnit*>& incoming, loss_seqs_t& loss_seqs);
    SRT_ARQLevel arqLevel() { return m_filter ? m_filter->arqLevel() : SRT_ARQ_NEVER; }
    bool installed() const { return m_filter != nullptr; }
    SrtPacketFilterBase* filter() const { return m_filter; }

protected:
    void InsertRebuilt(std::vector<CUnit*>& incoming, CUnitQueue* uq);

    SrtPacketFilterBase* m_filter;
    CUDT* m_parent;
    SrtPacket m_sndctlpkt;
    CUnitQueue* m_unitq;
    std::vector<SrtPacket> m_provided;
};

#endif
