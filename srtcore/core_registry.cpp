// The connection's side of the registry: the listener stop (close and the
// epoll watchers are with the transfer code).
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
