// Congestion control of a connection: the transmission events a connection
// raises towards its controller, the event slots a controller subscribes,
// the controller holder `Smoother` with its table of profiles, and the
// three profiles "live", "file" and "bbr".
//
// The controllers keep no locks: their slots run on the thread that raises
// the event (the receive worker, or the thread that sets an option or
// completes the handshake), see CUDT::updateCC.
#ifndef MORVU_SRTCORE_SMOOTHER_H
#define MORVU_SRTCORE_SMOOTHER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

#include "srtcore/common.h"

class CUDT;
class CPacket;

// The argument of a transmission event.
struct EventVariant
{
    enum Type
    {
        UNDEFINED = 0,
        PACKET = 1,   // a CPacket
        ARRAY = 2,    // 32-bit words and their count
        SEQ = 4,      // a sequence number
        STAGE = 5,    // a timer stage
        INIT = 6      // an init kind
    };

    // Init kinds.
    enum InitKind
    {
        INIT_RESET = 0,
        INIT_INPUTBW = 1,
        INIT_OHEADBW = 2
    };

    Type type;
    union
    {
        const CPacket* packet;
        struct
        {
            const int32_t* ptr;
            size_t len;
        } array;
        int32_t seq;
        int32_t stage;
        int32_t init;
    } u;

    EventVariant() : type(UNDEFINED) { u.seq = 0; }
    explicit EventVariant(const CPacket* p) : type(PACKET) { u.packet = p; }
    EventVariant(const int32_t* ptr, size_t len) : type(ARRAY)
    {
        u.array.ptr = ptr;
        u.array.len = len;
    }
    static EventVariant Seq(int32_t s)
    {
        EventVariant v;
        v.type = SEQ;
        v.u.seq = s;
        return v;
    }
    static EventVariant Stage(int32_t s)
    {
        EventVariant v;
        v.type = STAGE;
        v.u.stage = s;
        return v;
    }
    static EventVariant Init(int32_t k)
    {
        EventVariant v;
        v.type = INIT;
        v.u.init = k;
        return v;
    }
};

// A callable subscribed to one transmission event.
class EventSlotBase
{
public:
    virtual void emit(ETransmissionEvent ev, EventVariant var) = 0;
    virtual ~EventSlotBase() {}
};

// A slot bound to one member operation of one controller object.
template <class Class>
class ObjectEventSlot : public EventSlotBase
{
public:
    typedef void (Class::*method_ptr_t)(ETransmissionEvent, EventVariant);

    ObjectEventSlot(Class* obj, method_ptr_t method) : m_pObj(obj), m_pMethod(method) {}
    void emit(ETransmissionEvent ev, EventVariant var) override { (m_pObj->*m_pMethod)(ev, var); }

private:
    Class* m_pObj;
    method_ptr_t m_pMethod;
};

// Owning handle of one slot; empty once moved from. Emitting an empty
// handle does nothing.
class EventSlot
{
public:
    EventSlot() : m_pSlot(nullptr) {}
    explicit EventSlot(EventSlotBase* s) : m_pSlot(s) {}
    template <class Class>
    EventSlot(Class* obj, typename ObjectEventSlot<Class>::method_ptr_t method)
        : m_pSlot(new ObjectEventSlot<Class>(obj, method))
    {
    }
    EventSlot(EventSlot&& other) noexcept : m_pSlot(other.m_pSlot) { other.m_pSlot = nullptr; }
    EventSlot& operator=(EventSlot&& other) noexcept
    {
        if (this != &other)
        {
            delete m_pSlot;
            m_pSlot = other.m_pSlot;
            other.m_pSlot = nullptr;
        }
        return *this;
    }
    EventSlot(const EventSlot&) = delete;
    EventSlot& operator=(const EventSlot&) = delete;
    ~EventSlot() { delete m_pSlot; }

    void emit(ETransmissionEvent ev, EventVariant var)
    {
        if (m_pSlot)
            m_pSlot->emit(ev, var);
    }
    bool empty() const { return m_pSlot == nullptr; }

private:
    EventSlotBase* m_pSlot;
};

// The controller interface with its base behaviour.
class SmootherBase
{
public:
    // Kinds of sending and receiving calls, and their direction.
    enum TransAPI
    {
        STA_MESSAGE = 1,
        STA_BUFFER = 2,
        STA_FILE = 3
    };
    enum TransDir
    {
        STAD_RECV = 0,
        STAD_SEND = 1
    };

    explicit SmootherBase(CUDT* parent);
    virtual ~SmootherBase() {}

    virtual double pktSndPeriod_us() { return m_dPktSndPeriod; }
    virtual double cgWindowSize() { return m_dCWndSize; }
    virtual double cgWindowMaxSize() { return m_dMaxCWndSize; }
    virtual int64_t sndBandwidth() { return 0; }
    virtual uint64_t RTO() { return 0; }
    virtual int ACKInterval() { return 0; }
    virtual int ACKPeriod() { return 0; }
    virtual void updateBandwidth(int64_t maxbw, int64_t bw) {}
    virtual bool needsQuickACK(const CPacket& pkt) { return false; }
    virtual bool checkTransArgs(TransAPI api, TransDir dir, const char* buf, size_t size, int ttl, bool inorder)
    {
        return true;
    }
    // 1 fast retransmission, 0 late retransmission.
    virtual int rexmitMethod() = 0;
    virtual uint64_t updateNAKInterval(uint64_t nakint, int rcv_speed, uint64_t loss_length);
    // Minimum NAK interval in ticks; 0 keeps the connection's value.
    virtual uint64_t minNAKInterval() { return 0; }
    virtual int64_t MinSACKPeriod() { return 0; }
    virtual int getCurrentRtt() { return 0; }
    virtual void clearSmoother() {}

protected:
    CUDT* m_parent;
    double m_dPktSndPeriod;   // us
    double m_dCWndSize;       // packets
    double m_dMaxCWndSize;    // packets
};

// Controller holder of a connection: the selected profile (by index into
// the table) and, once configured, the controller object it owns.
class Smoother
{
public:
    typedef SmootherBase* (*create_t)(CUDT* parent);
    struct NamePtr
    {
        const char* first;
        create_t second;
    };
    static const NamePtr smoothers[];
    static constexpr size_t N_SMOOTHERS = 3;
    static constexpr size_t NONE = 3;

    Smoother() : m_pSmoother(nullptr), m_iSelector(NONE) {}
    ~Smoother();
    Smoother(const Smoother&) = delete;
    Smoother& operator=(const Smoother&) = delete;

    // Selects the row named exactly `name`; false (no change) when none.
    bool select(const std::string& name);
    // Makes the selected profile's controller for `parent`; false when
    // nothing is selected. A controller made before is freed.
    bool configure(CUDT* parent);
    // The controller; throws CUDTException (2, 2) when there is none.
    SmootherBase* Check();
    SmootherBase* get() const { return m_pSmoother; }
    bool ready() const { return m_pSmoother != nullptr; }

    size_t selector() const { return m_iSelector; }
    void setSelector(size_t s) { m_iSelector = s <= NONE ? s : NONE; }
    // Name of the selected row, "" when none.
    std::string selected_name() const;

private:
    SmootherBase* m_pSmoother;
    size_t m_iSelector;
};

template <class Target>
struct Creator
{
    static SmootherBase* Create(CUDT* parent) { return new Target(parent); }
};

class LiveSmoother : public SmootherBase
{
public:
    explicit LiveSmoother(CUDT* parent);

    int64_t sndBandwidth() override { return m_llSndMaxBW; }
    void updateBandwidth(int64_t maxbw, int64_t bw) override;
    bool checkTransArgs(TransAPI api, TransDir dir, const char* buf, size_t size, int ttl, bool inorder) override;
    int rexmitMethod() override { return 1; }
    uint64_t updateNAKInterval(uint64_t nakint, int rcv_speed, uint64_t loss_length) override;
    uint64_t minNAKInterval() override;

    static constexpr int64_t BW_INFINITE = 3750000;   // bytes/s (30 Mbit/s)

    // Introspection for tests.
    int64_t sndMaxBW() const { return m_llSndMaxBW; }
    uint32_t avgPayloadSize() const { return m_zSndAvgPayloadSize; }

private:
    void updatePayloadSize(ETransmissionEvent, EventVariant var);
    void updatePktSndPeriod_onTimer(ETransmissionEvent, EventVariant var);
    void updatePktSndPeriod_onAck(ETransmissionEvent, EventVariant var);
    void updatePktSndPeriod();

    int64_t m_llSndMaxBW;
    uint32_t m_zSndAvgPayloadSize;
    uint64_t m_zMaxPayloadSize;
    int m_iMinNakInterval;   // us
    int m_iNakReportAccel;
};

class FileSmoother : public SmootherBase
{
public:
    explicit FileSmoother(CUDT* parent);

    void updateBandwidth(int64_t maxbw, int64_t bw) override;
    bool needsQuickACK(const CPacket& pkt) override;
    bool checkTransArgs(TransAPI api, TransDir dir, const char* buf, size_t size, int ttl, bool inorder) override
    {
        return true;
    }
    int rexmitMethod() override { return 0; }

    // Introspection for tests.
    bool slowStart() const { return m_bSlowStart; }
    int decRandom() const { return m_iDecRandom; }

private:
    void updateSndPeriod(ETransmissionEvent, EventVariant var);
    void slowdownSndPeriod(ETransmissionEvent, EventVariant var);
    void speedupToWindowSize(ETransmissionEvent, EventVariant var);
    void leaveSlowStart();

    int m_iRCInterval;          // us
    uint64_t m_LastRCTime;      // us
    bool m_bSlowStart;
    int32_t m_iLastAck;
    bool m_bLoss;
    int32_t m_iLastDecSeq;
    double m_dLastDecPeriod;
    int m_iNAKCount;
    int m_iDecRandom;
    int m_iAvgNAKNum;
    int m_iDecCount;
    int64_t m_maxSR;            // bytes/s
};

class BBRSmoother : public SmootherBase
{
public:
    explicit BBRSmoother(CUDT* parent);

    int rexmitMethod() override { return 1; }
    uint64_t updateNAKInterval(uint64_t nakint, int rcv_speed, uint64_t loss_length) override
    {
        return m_iNakReportAccel ? nakint / m_iNakReportAccel : 0;
    }
    uint64_t minNAKInterval() override;
    int64_t MinSACKPeriod() override { return m_llMinSackPeriod; }
    int getCurrentRtt() override;
    void clearSmoother() override {}

private:
    int m_iMinNakInterval;   // us
    int m_iNakReportAccel;
    int m_iPayloadSize;
    int64_t m_llMinSackPeriod;
    int m_iRTTAtStart;
};

#endif
