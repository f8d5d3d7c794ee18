// The connection's side of the registry: close, listener stop and the
// epoll watchers.
#include "srtcore/core.h"
#include "srtcore/epoll.h"
#include "srtcore/logging.h"
#include "srtcore/rcvbuffer.h"

void CUDT::stopListening()
{
    CGuard cg(m_ConnectionLock);
    m_bListening = false;
    if (m_pRcvQueue)
        m_pRcvQueue->removeListener(this);
}

void CUDT::close()
{
    if (!m_bOpened)
        return;
    // Set before the connection lock: a blocking handshake holds that lock
    // and ends as soon as it sees the flag.
    m_bClosing = true;
    {
        CGuard cg(m_ConnectionLock);
        if (!m_bOpened)
            return;
        m_bClosing = true;
        if (m_bListening)
        {
            m_bListening = false;
            if (m_pRcvQueue)
                m_pRcvQueue->removeListener(this);
        }
        else if (m_bConnecting)
        {
            if (m_pRcvQueue)
                m_pRcvQueue->removeConnector(m_SocketID, true);
            m_bConnecting = false;
        }
        m_bOpened = false;
    }
    // Wake blocked readers and senders.
    pthread_mutex_lock(&m_RecvDataLock);
    pthread_cond_broadcast(&m_RecvDataCond);
    pthread_mutex_unlock(&m_RecvDataLock);
    pthread_mutex_lock(&m_SendBlockLock);
    pthread_cond_broadcast(&m_SendBlockCond);
    pthread_mutex_unlock(&m_SendBlockLock);

    CUDTRegistry* r = registry();
    if (r)
    {
        CEPoll& ep = r->epoll();
        ep.update_events(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
        const std::set<int> eids = ep.watchers(m_sPollID);
        for (int eid : eids)
            ep.remove_usock(eid, m_SocketID);
        ep.clearWatchers(m_sPollID);
    }
}

void CUDT::addEPoll(int eid)
{
    CUDTRegistry* r = registry();
    if (!r)
        return;
    CEPoll& ep = r->epoll();
    ep.addWatcher(m_sPollID, eid);
    if (!m_bConnected || m_bBroken || m_bClosing)
        return;
    bool readable = false;
    {
        CGuard rg(m_RecvLock);
        readable = m_pRcvBuffer && m_pRcvBuffer->isRcvDataReady();
    }
    if (readable)
        ep.update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, true);
    ep.update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, true);
}

void CUDT::removeEPoll(int eid)
{
    CUDTRegistry* r = registry();
    if (!r)
        return;
    CEPoll& ep = r->epoll();
    std::set<int> one;
    one.insert(eid);
    ep.update_events(m_SocketID, one, SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR, false);
    ep.removeWatcher(m_sPollID, eid);
}
