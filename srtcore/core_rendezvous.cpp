// Rendezvous connections: both peers connect to each other at once. The
// caller's connect loop sends WAVEAHAND first and hands every version-5
// answer here; this drives the state machine, rewrites the request that
// the loop re-sends, and completes the connection.
#include "srtcore/core.h"
#include "srtcore/logging.h"
#include "srtcore/sndqueue.h"

// Turns each handshake answer of the peer into the next step of a connect without a listener.
// processRendezvous is the entry: it first lets the cookie contest fix this side's role, then has
// the state switch pick the next state and reply type from the peer's request, its extension flags
// and that role. With the decision made it applies the peer's settings, reads the attached
// extension if one is due and writes the new request. The steps share m_RdvState, m_SrtHsSide,
// m_ConnReq and m_ConnRes, so m_ConnRes must hold the parsed answer before the call.
void CUDT::cookieContest()
{
    // A role is settled once; repeated answers must not swap it in the middle of the exchange.
    if (m_SrtHsSide != HSD_DRAW)
        return;
    // A zero cookie counts as not yet known, so the side stays a draw and processRendezvous
    // rejects.
    if (m_ConnReq.m_iCookie == 0 || m_ConnRes.m_iCookie == 0)
        return;
    // Wrapping difference of the two cookies.
    const int32_t d = int32_t(uint32_t(m_ConnReq.m_iCookie) - uint32_t(m_ConnRes.m_iCookie));
    // Both peers compute the same difference with opposite signs: own 5 against 3 gives 2 and the
    // initiator here, while the peer gets -2 and becomes responder. Equal cookies leave the draw.
    if (d > 0)
        m_SrtHsSide = HSD_INITIATOR;
    else if (d < 0)
        m_SrtHsSide = HSD_RESPONDER;
}

void CUDT::rendezvousSwitchState(ref_t<UDTRequestType> rsptype, ref_t<bool> needs_extension, ref_t<bool> needs_hsrsp)
{
    const UDTRequestType req = UDTRequestType(m_ConnRes.m_iReqType);
    // The low 16 bits tell whether the peer's message has extensions; the switch tests them only
    // for zero.
    const int flags = m_ConnRes.m_iType & 0xFFFF;
    const bool initiator = m_SrtHsSide == HSD_INITIATOR;
    const bool responder = m_SrtHsSide == HSD_RESPONDER;
    *needs_extension = false;
    *needs_hsrsp = false;

    // A handled pair of state and request returns from inside its case. A break means the request
    // does not fit the state and leads to the error at the end.
    switch (m_RdvState)
    {
    case CHandShake::RDV_INVALID: return;

    case CHandShake::RDV_WAVING:
        if (req == URQ_WAVEAHAND)
        {
            // Only the initiator attaches its request now; the responder sends a bare CONCLUSION,
            // as it has nothing to answer yet.
            m_RdvState = CHandShake::RDV_ATTENTION;
            *rsptype = URQ_CONCLUSION;
            *needs_extension = initiator;
            return;
        }
        if (req == URQ_CONCLUSION)
        {
            // The peer was ahead and skipped the waving answer, so both roles attach extensions at
            // once, the responder's being the reply.
            m_RdvState = CHandShake::RDV_FINE;
            *rsptype = URQ_CONCLUSION;
            *needs_extension = true;
            *needs_hsrsp = responder;
            return;
        }
        break;

    case CHandShake::RDV_ATTENTION:
        if (req == URQ_WAVEAHAND)
        {
            *rsptype = URQ_CONCLUSION;
            *needs_extension = initiator;
            return;
        }
        if (req == URQ_CONCLUSION)
        {
            if (initiator)
            {
                // Flags on the peer's CONCLUSION mean that the responder's reply is inside, which
                // ends the exchange. Without them the initiator repeats its own request.
                if (flags != 0)
                {
                    m_RdvState = CHandShake::RDV_CONNECTED;
                    *rsptype = URQ_AGREEMENT;
                }
                else
                {
                    *rsptype = URQ_CONCLUSION;
                    *needs_extension = true;
                }
                return;
            }
            if (responder)
            {
                *rsptype = URQ_CONCLUSION;
                if (flags != 0)
                {
                    m_RdvState = CHandShake::RDV_INITIATED;
                    *needs_extension = true;
                    *needs_hsrsp = true;
                }
                else
                {
                    LOGC(mglog.Warn, log << "rendezvousSwitchState: (IPE!){RESPONDER}[ATTENTION] awaits "
                                            "CONCLUSION+HSREQ, got CONCLUSION, remain in [ATTENTION]");
                }
                return;
            }
            LOGC(mglog.Error, log << "RENDEZVOUS COOKIE DRAW! Cannot resolve to a valid state.");
            m_RdvState = CHandShake::RDV_INVALID;
            *rsptype = URQ_ERROR_REJECT;
            return;
        }
        if (req == URQ_AGREEMENT)
        {
            if (initiator)
            {
                m_RdvState = CHandShake::RDV_CONNECTED;
                *rsptype = URQ_DONE;
                return;
            }
            if (responder)
            {
                *rsptype = URQ_CONCLUSION;
                *needs_extension = true;
                *needs_hsrsp = true;
                return;
            }
        }
        break;

    case CHandShake::RDV_FINE:
        if (req == URQ_CONCLUSION)
        {
            // The responder repeats its reply until an AGREEMENT shows that it arrived.
            if (responder)
            {
                *rsptype = URQ_CONCLUSION;
                *needs_extension = true;
                *needs_hsrsp = true;
                return;
            }
            if (initiator && flags == 0)
            {
                *rsptype = URQ_CONCLUSION;
                *needs_extension = true;
                return;
            }
            m_RdvState = CHandShake::RDV_CONNECTED;
            *rsptype = URQ_AGREEMENT;
            return;
        }
        if (req == URQ_AGREEMENT)
        {
            m_RdvState = CHandShake::RDV_CONNECTED;
            *rsptype = URQ_DONE;
            return;
        }
        break;

    case CHandShake::RDV_INITIATED:
        if (req == URQ_CONCLUSION)
        {
            *rsptype = URQ_CONCLUSION;
            *needs_extension = true;
            *needs_hsrsp = true;
            return;
        }
        if (req == URQ_AGREEMENT)
        {
            m_RdvState = CHandShake::RDV_CONNECTED;
            *rsptype = URQ_DONE;
            return;
        }
        break;

    case CHandShake::RDV_CONNECTED: *rsptype = URQ_DONE; return;

    default: break;
    }
    // An unexpected request restarts the machine at waving, and the error type is what the caller
    // tests to reject.
    m_RdvState = CHandShake::RDV_WAVING;
    *rsptype = URQ_ERROR_INVALID;
}

EConnectStatus CUDT::processRendezvous(ref_t<CPacket> reqpkt, const CPacket& response, const sockaddr* peer,
                                       bool synchronous, EReadStatus read_status)
{
    (void)read_status;   // every caller passes RST_OK: a packet was just read
    CPacket& request = *reqpkt;
    if (m_RdvState == CHandShake::RDV_CONNECTED)
        return CONN_ACCEPT;

    cookieContest();
    if (m_SrtHsSide == HSD_DRAW)
    {
        LOGC(mglog.Error, log << "COOKIE CONTEST UNRESOLVED: can't assign connection roles, please wait another minute.");
        return CONN_REJECT;
    }

    UDTRequestType rsptype = URQ_ERROR_INVALID;
    bool needs_extension = false, needs_hsrsp = false;
    // Kept because the switch overwrites m_RdvState, and the initiator's check further down needs
    // the state before it.
    const int prev_state = m_RdvState;
    rendezvousSwitchState(Ref(rsptype), Ref(needs_extension), Ref(needs_hsrsp));
    if (int(rsptype) > URQ_FAILURE_TYPES)
        return CONN_REJECT;

    checkUpdateCryptoKeyLen("processRendezvous", m_ConnRes.m_iType);
    m_ConnReq.m_iReqType = rsptype;
    m_ConnReq.m_extension = needs_extension;

    if (!responseUsable("processRendezvous"))
        return CONN_REJECT;
    applyResponseSettings();
    if (!prepareConnectionObjects(m_ConnRes, m_SrtHsSide, nullptr))
        return CONN_REJECT;

    uint32_t answer[CHandShake::m_iContentSize + 256];
    size_t answer_len = sizeof(answer) / sizeof(answer[0]);

    // Responder path: the peer's request is read into answer, and the same words go out as the
    // reply. The result is CONTINUE, since the AGREEMENT is still to come.
    if (needs_hsrsp)
    {
        m_llLastReqTime = 0;
        if (response.getLength() == CPacket::NO_LENGTH)
        {
            LOGC(mglog.Fatal, log << "IPE: rst=RST_OK, but the packet has set -1 length - REJECTING (REQ-TIME: LOW)");
            return CONN_REJECT;
        }
        if (!interpretSrtHandshake(m_ConnRes, response, answer, &answer_len))
            return CONN_REJECT;
        m_ConnReq.m_extension = true;
        request.setLength(size_t(m_iMaxSRTPayloadSize));
        if (!createSrtHandshake(request, m_ConnReq, SRT_CMD_HSRSP, SRT_CMD_KMRSP, answer, answer_len))
        {
            m_llLastReqTime = 0;
            return CONN_REJECT;
        }
        return CONN_CONTINUE;
    }

    // An initiator that went from waving to fine got the peer's HSREQ in
    // this CONCLUSION; the AGREEMENT that completes it later carries
    // nothing, so the peer's version, latency and time base are taken now.
    if (m_SrtHsSide == HSD_INITIATOR && prev_state == CHandShake::RDV_WAVING && m_RdvState == CHandShake::RDV_FINE &&
        (m_ConnRes.m_iType & 0xFFFF) != 0 && response.getLength() != CPacket::NO_LENGTH)
    {
        answer_len = sizeof(answer) / sizeof(answer[0]);
        if (!interpretSrtHandshake(m_ConnRes, response, answer, &answer_len))
            return CONN_REJECT;
    }

    bool refused = false;
    if (m_SrtHsSide == HSD_INITIATOR && rsptype == URQ_AGREEMENT && response.getLength() != CPacket::NO_LENGTH)
    {
        // The length is passed by pointer and may have been changed by an earlier call, so it is
        // set back to the full capacity in words.
        answer_len = sizeof(answer) / sizeof(answer[0]);
        if (!interpretSrtHandshake(m_ConnRes, response, answer, &answer_len))
        {
            // The peer is told, and the connect fails here too.
            m_ConnReq.m_iReqType = URQ_ERROR_REJECT;
            refused = true;
        }
    }

    m_ConnReq.m_extension = needs_extension;
    request.setLength(size_t(m_iMaxSRTPayloadSize));

    // The connection is set up before the AGREEMENT leaves, so that it is ready when the peer
    // learns of it.
    if (m_RdvState == CHandShake::RDV_CONNECTED && !refused)
    {
        if (postConnect(response, true, nullptr, synchronous) == CONN_REJECT)
            return CONN_REJECT;
    }
    // The peer's AGREEMENT closed the exchange, so no packet is owed.
    if (rsptype == URQ_DONE)
        return CONN_ACCEPT;

    if (!createSrtHandshake(request, m_ConnReq, SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0))
    {
        LOGC(mglog.Error, log << "createSrtHandshake failed (IPE?), connection rejected. REQ-TIME: LOW");
        m_llLastReqTime = 0;
        return CONN_REJECT;
    }

    // ACCEPT ends the exchange, so the AGREEMENT is sent from here and not left to a later round
    // of the loop. A refusal takes the same way out, with the error type in the packet.
    if (rsptype == URQ_AGREEMENT && m_RdvState == CHandShake::RDV_CONNECTED)
    {
        const uint64_t now = CTimer::getTime();
        request.m_iTimeStamp = int32_t(now - m_StartTime);
        request.m_iID = m_ConnRes.m_iID;
        m_llLastReqTime = now;
        m_pSndQueue->sendto(peer, request);
        return refused ? CONN_REJECT : CONN_ACCEPT;
    }

    m_llLastReqTime = 0;
    return CONN_CONTINUE;
}
