/*
 * The flat socket API of the SRT stack, callable from C and C++.
 *
 * Every srt_ function reports a failure by its error result (-1, a null
 * pointer, or the status 9 for srt_getsockstate) and the calling thread's
 * last error (srt_getlasterror: major * 1000 + minor); no exception ever
 * leaves it. The same operations exist as static members of CUDT
 * (srtcore/core.h) and, for C++ callers, in the namespace UDT below.
 */
#ifndef MORVU_SRTCORE_SRT_H
#define MORVU_SRTCORE_SRT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

typedef int SRTSOCKET;  /* SRT socket id */
#define SRT_INVALID_SOCK (-1)
#define SRT_ERROR (-1)

/* Socket states (srt_getsockstate). */
typedef enum SRT_SOCKSTATUS
{
    SRTS_INIT = 1,
    SRTS_OPENED,
    SRTS_LISTENING,
    SRTS_CONNECTING,
    SRTS_CONNECTED,
    SRTS_BROKEN,
    SRTS_CLOSING,
    SRTS_CLOSED,
    SRTS_NONEXIST
} SRT_SOCKSTATUS;

/* Event bits of an epoll watch. */
typedef enum SRT_EPOLL_OPT
{
    SRT_EPOLL_IN = 0x1,   /* ready for reading */
    SRT_EPOLL_OUT = 0x4,  /* ready for writing */
    SRT_EPOLL_ERR = 0x8   /* error condition (reported in read and write sets) */
} SRT_EPOLL_OPT;

/* Socket options (srt_setsockopt / srt_getsockopt). */
typedef enum SRT_SOCKOPT
{
    SRTO_MMS = 0,
    SRTO_SNDBLOCK = 1,
    SRTO_RCVBLOCK = 2,
    SRTO_INITSEQ = 3,
    SRTO_FC = 4,
    SRTO_SNDBUF = 5,
    SRTO_RCVBUF = 6,
    SRTO_CLOSELINGER = 7,
    SRTO_UDPSNDBUF = 8,
    SRTO_UDPRCVBUF = 9,
    SRTO_RENDEZVOUS = 12,
    SRTO_SNDTIMEOUT = 13,
    SRTO_RCVTIMEOUT = 14,
    SRTO_REUSEADDR = 15,
    SRTO_MAXBW = 16,
    SRTO_SOCKSTATE = 17,
    SRTO_READYEVENTS = 18,
    SRTO_SNDPENDING = 19,
    SRTO_RCVPENDING = 20,
    SRTO_SENDER = 21,
    SRTO_TSBPD = 22,
    SRTO_LATENCY = 23,
    SRTO_INPUTBW = 24,
    SRTO_OHEADBW = 25,
    SRTO_PASSPHRASE = 26,
    SRTO_PBKEYLEN = 27,
    SRTO_KMSTATUS = 28,
    SRTO_UPTTL = 29,
    SRTO_IPTOS = 30,
    SRTO_TLPKTDROP = 31,
    SRTO_DROPDELAY = 32,
    SRTO_NAKREPORT = 33,
    SRTO_OWNVERSION = 34,
    SRTO_PEERSRTVERSION = 35,
    SRTO_CONNTIMEO = 36,
    SRTO_CONNWAIT = 37,
    SRTO_SNDPBKEYLEN = 38,   // written as SRTO_PBKEYLEN
    SRTO_SNDKMSTATUS = 40,
    SRTO_RCVKMSTATUS = 41,
    SRTO_LOSSMAXTTL = 42,
    SRTO_RCVLATENCY = 43,
    SRTO_PEERLATENCY = 44,
    SRTO_MINVERSION = 45,
    SRTO_STREAMID = 46,
    SRTO_SMOOTHER = 47,
    SRTO_MESSAGEAPI = 48,
    SRTO_PAYLOADSIZE = 49,
    SRTO_TRANSTYPE = 50,
    SRTO_KMREFRESHRATE = 51,
    SRTO_KMPREANNOUNCE = 52,
    SRTO_BBR_INIT_RATE = 53,
    SRTO_BBR_MIN_RATE = 54,
    SRTO_SRTO_BBR_FB_FQ = 55,
    SRTO_NACK_FQ = 56,
    SRTO_PACKETFILTER = 60,
    SRTO_REUSE_MUX = 61
} SRT_SOCKOPT;

typedef enum SRT_TRANSTYPE
{
    SRTT_LIVE = 0,
    SRTT_FILE = 1,
    SRTT_BBR = 2
} SRT_TRANSTYPE;

// Statistics record handed out by srt_bstats (456 bytes, layout fixed).
typedef struct CBytePerfMon
{
    int32_t socketId;
    int64_t msConnSetupTime;
    int64_t msTimeStamp;
    int64_t pktSentTotal;
    int64_t pktRecvTotal;
    int32_t pktSndLossTotal;
    int32_t pktRcvLossTotal;
    int32_t pktRetransTotal;
    int32_t pktSentACKTotal;
    int32_t pktRecvACKTotal;
    int32_t pktSentNAKTotal;
    int32_t pktRecvNAKTotal;
    int64_t usSndDurationTotal;
    int32_t pktSndDropTotal;
    int32_t pktRcvDropTotal;
    int32_t pktRcvUndecryptTotal;
    uint64_t byteSentTotal;
    uint64_t byteRecvTotal;
    uint64_t byteRcvLossTotal;
    uint64_t byteRetransTotal;
    uint64_t byteSndDropTotal;
    uint64_t byteRcvDropTotal;
    uint64_t byteRcvUndecryptTotal;
    int64_t pktSent;
    int64_t pktRecv;
    int32_t pktSndLoss;
    int32_t pktRcvLoss;
    int32_t pktRetrans;
    int32_t pktRcvRetrans;
    int32_t pktSentACK;
    int32_t pktRecvACK;
    int32_t pktSentNAK;
    int32_t pktRecvNAK;
    int32_t pktSndFilterExtra;
    int32_t pktRcvFilterExtra;
    int32_t pktRcvFilterSupply;
    int32_t pktRcvFilterLoss;
    double mbpsSendRate;
    double mbpsRecvRate;
    int64_t usSndDuration;
    int32_t pktReorderDistance;
    double pktRcvAvgBelatedTime;
    int64_t pktRcvBelated;
    int32_t pktSndDrop;
    int32_t pktRcvDrop;
    int32_t pktRcvUndecrypt;
    int32_t pktSndFilterExtraTotal;
    int32_t pktRcvFilterExtraTotal;
    int32_t pktRcvFilterSupplyTotal;
    int32_t pktRcvFilterLossTotal;
    uint64_t byteSent;
    uint64_t byteRecv;
    uint64_t byteRcvLoss;
    uint64_t byteRetrans;
    uint64_t byteSndDrop;
    uint64_t byteRcvDrop;
    uint64_t byteRcvUndecrypt;
    double usPktSndPeriod;
    int32_t pktFlowWindow;
    int32_t pktCongestionWindow;
    int32_t pktFlightSize;
    double msRTT;
    double mbpsBandwidth;
    int32_t byteAvailSndBuf;
    int32_t byteAvailRcvBuf;
    double mbpsMaxBW;
    int32_t byteMSS;
    int32_t pktSndBuf;
    int32_t byteSndBuf;
    int32_t msSndBuf;
    int32_t msSndTsbPdDelay;
    int32_t pktRcvBuf;
    int32_t byteRcvBuf;
    int32_t msRcvBuf;
    int32_t msRcvTsbPdDelay;
    double pktRcvLossRatio;
} CBytePerfMon;

// The older, smaller record (srt_perfmon).
typedef struct CPerfMon
{
    int64_t msTimeStamp;
    int64_t pktSentTotal;
    int64_t pktRecvTotal;
    int32_t pktSndLossTotal;
    int32_t pktRcvLossTotal;
    int32_t pktRetransTotal;
    int32_t pktReserved;
    int32_t pktSentACKTotal;
    int32_t pktRecvACKTotal;
    int32_t pktSentNAKTotal;
    int32_t pktRecvNAKTotal;
    int64_t usSndDurationTotal;
    int64_t pktSent;
    int64_t pktRecv;
    int32_t pktSndLoss;
    int32_t pktRcvLoss;
    int32_t pktRetrans;
    int32_t pktRcvRetrans;
    int32_t pktSentACK;
    int32_t pktRecvACK;
    int32_t pktSentNAK;
    int32_t pktRecvNAK;
    double mbpsSendRate;
    double mbpsRecvRate;
    int64_t usSndDuration;
    int32_t pktReorderDistance;
    double pktRcvAvgBelatedTime;
    int64_t pktRcvBelated;
    double usPktSndPeriod;
    int32_t pktFlowWindow;
    int32_t pktCongestionWindow;
    int32_t pktFlightSize;
    double msRTT;
    double mbpsBandwidth;
    int32_t byteAvailSndBuf;
    int32_t byteAvailRcvBuf;
} CPerfMon;

/* Per-message control record of the message send and receive calls
 * (32 bytes). */
typedef struct SRT_MsgCtrl_
{
    int flags;        /* not used by the calls */
    int msgttl;       /* ms, -1: forever */
    int inorder;      /* non-zero: deliver in order */
    int boundary;     /* not used by the calls */
    uint64_t srctime; /* send: source time (0: none); receive: delivery time (TSBPD), else 0 */
    int32_t pktseq;   /* receive: sequence number of the message's first packet */
    int32_t msgno;    /* message number */
} SRT_MsgCtrl_;
typedef SRT_MsgCtrl_ SRT_MSGCTRL;

/* Log handler: (opaque, level, file, line, area (function name), message). */
typedef void SRT_LOG_HANDLER_FN(void* opaque, int level, const char* file, int line,
                                const char* area, const char* message);

#ifndef SRT_LOGF_DISABLE_TIME
#define SRT_LOGF_DISABLE_TIME 1
#define SRT_LOGF_DISABLE_THREADNAME 2
#define SRT_LOGF_DISABLE_SEVERITY 4
#define SRT_LOGF_DISABLE_EOL 8
#endif

#ifdef __cplusplus
/* {0, -1, 0, 0, 0, 0, 0} */
extern const SRT_MsgCtrl_ srt_msgctrl_default;
extern "C" {
#endif

int srt_startup(void);
int srt_cleanup(void);
/* Round trip in ms of one probe exchange with an SRT peer, or -1. */
int srt_ping(const struct sockaddr* peer, int namelen);
SRTSOCKET srt_socket(int af, int type, int protocol);
SRTSOCKET srt_create_socket(void);
int srt_bind(SRTSOCKET u, const struct sockaddr* name, int namelen);
int srt_bind_peerof(SRTSOCKET u, int udpsock);
int srt_listen(SRTSOCKET u, int backlog);
SRTSOCKET srt_accept(SRTSOCKET u, struct sockaddr* addr, int* addrlen);
int srt_connect(SRTSOCKET u, const struct sockaddr* name, int namelen);
int srt_connect_debug(SRTSOCKET u, const struct sockaddr* name, int namelen, int forced_isn);
/* Returns 5003 itself (not -1) for unusable address pairs. */
int srt_rendezvous(SRTSOCKET u, const struct sockaddr* local_name, int local_namelen,
                   const struct sockaddr* remote_name, int remote_namelen);
int srt_getpeername(SRTSOCKET u, struct sockaddr* name, int* namelen);
int srt_getsockname(SRTSOCKET u, struct sockaddr* name, int* namelen);
int srt_getsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, void* optval, int* optlen);
int srt_setsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, const void* optval, int optlen);
int srt_getsockflag(SRTSOCKET u, SRT_SOCKOPT opt, void* optval, int* optlen);
int srt_setsockflag(SRTSOCKET u, SRT_SOCKOPT opt, const void* optval, int optlen);
int srt_send(SRTSOCKET u, const char* buf, int len);
int srt_recv(SRTSOCKET u, char* buf, int len);
int srt_sendmsg(SRTSOCKET u, const char* buf, int len, int ttl, int inorder);
int srt_recvmsg(SRTSOCKET u, char* buf, int len);
int64_t srt_sendfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block);
int64_t srt_recvfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size,
                     void (*progress)(int percent), int block);
int64_t srt_recvfileOut(SRTSOCKET u, const char* path, int64_t* offset, int64_t size,
                        void (*progress)(int socket, int percent),
                        int (*out)(char* data, int len, long position), int block);
void srt_msgctrl_init(SRT_MSGCTRL* mctrl);
int srt_sendmsg2(SRTSOCKET u, const char* buf, int len, SRT_MSGCTRL* mctrl);
int srt_recvmsg2(SRTSOCKET u, char* buf, int len, SRT_MSGCTRL* mctrl);
const char* srt_getlasterror_str(void);
int srt_getlasterror(int* errno_loc);
/* Text of an error code; valid on this thread until its next call. */
const char* srt_strerror(int code, int errnoval);
void srt_clearlasterror(void);
int srt_perfmon(SRTSOCKET u, CPerfMon* perf, int clear);
int srt_bstats(SRTSOCKET u, CBytePerfMon* perf, int clear);
int srt_bistats(SRTSOCKET u, CBytePerfMon* perf, int clear, int instantaneous);
SRT_SOCKSTATUS srt_getsockstate(SRTSOCKET u);
int srt_close(SRTSOCKET u);
int srt_epoll_create(void);
int srt_epoll_add_usock(int eid, SRTSOCKET u, const int* events);
int srt_epoll_add_ssock(int eid, int s, const int* events);
int srt_epoll_remove_usock(int eid, SRTSOCKET u);
int srt_epoll_remove_ssock(int eid, int s);
int srt_epoll_update_usock(int eid, SRTSOCKET u, const int* events);
int srt_epoll_update_ssock(int eid, int s, const int* events);
int srt_epoll_wait(int eid, SRTSOCKET* readfds, int* rnum, SRTSOCKET* writefds, int* wnum, int64_t msTimeOut,
                   int* lrfds, int* lrnum, int* lwfds, int* lwnum);
int srt_epoll_release(int eid);
void srt_setloglevel(int ll);
void srt_addlogfa(int fa);
void srt_dellogfa(int fa);
void srt_resetlogfa(const int* fara, size_t fara_size);
void srt_setloghandler(void* opaque, SRT_LOG_HANDLER_FN* handler);
void srt_setlogflags(int flags);
int srt_getsndbuffer(SRTSOCKET u, size_t* blocks, size_t* bytes);

/* Connect interruption, per thread: while a caller's handshake runs on
 * this thread, the connect asks cb(opaque) on every pass (about every
 * 30 ms) and fails with 1001 once it answers non-zero. A null cb removes
 * the hook. */
void srt_setconnectinterrupt(int (*cb)(void* opaque), void* opaque);
/* Whether the calling thread's hook asks to stop (0 without a hook). */
int srt_connect_interrupted(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* MORVU_SRTCORE_SRT_H */
