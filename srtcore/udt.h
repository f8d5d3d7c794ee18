// The namespace UDT of the flat socket API: forwards to the static layer of
// CUDT (srtcore/core.h), plus file transfer by path, error texts, log
// settings and the stream id. Like the srt_ functions, nothing here throws.
#ifndef MORVU_SRTCORE_UDT_H
#define MORVU_SRTCORE_UDT_H

#include <sys/time.h>

#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "srtcore/core.h"
#include "srtcore/srt.h"

namespace UDT
{

typedef CUDTException ERRORINFO;

int startup();
int cleanup();
SRTSOCKET socket(int af, int type, int protocol);
int bind(SRTSOCKET u, const sockaddr* name, int namelen);
int bind2(SRTSOCKET u, int udpsock);
int listen(SRTSOCKET u, int backlog);
SRTSOCKET accept(SRTSOCKET u, sockaddr* addr, int* addrlen);
int connect(SRTSOCKET u, const sockaddr* name, int namelen);
int connect_debug(SRTSOCKET u, const sockaddr* name, int namelen, int32_t forced_isn);
int close(SRTSOCKET u);
int getpeername(SRTSOCKET u, sockaddr* name, int* namelen);
int getsockname(SRTSOCKET u, sockaddr* name, int* namelen);
int getsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, void* optval, int* optlen);
int setsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, const void* optval, int optlen);
int send(SRTSOCKET u, const char* buf, int len, int flags);
int recv(SRTSOCKET u, char* buf, int len, int flags);
int sendmsg(SRTSOCKET u, const char* buf, int len, int ttl = -1, bool inorder = false, uint64_t srctime = 0);
int recvmsg(SRTSOCKET u, char* buf, int len, uint64_t& srctime);
int recvmsg(SRTSOCKET u, char* buf, int len);
int64_t sendfile(SRTSOCKET u, std::fstream& ifs, int64_t& offset, int64_t size, int block = 364000);
int64_t recvfile(SRTSOCKET u, std::fstream& ofs, int64_t& offset, int64_t size, int block = 7280000);
int64_t recvfile(SRTSOCKET u, std::fstream& ofs, int64_t& offset, int64_t size, void (*progress)(int percent),
                 int block = 7280000);
int64_t sendfile2(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block = 364000);
int64_t recvfile2(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block = 7280000);
int select(int nfds, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds,
           std::set<SRTSOCKET>* exceptfds, const timeval* timeout);
int selectEx(const std::vector<SRTSOCKET>& fds, std::vector<SRTSOCKET>* readfds,
             std::vector<SRTSOCKET>* writefds, std::vector<SRTSOCKET>* exceptfds, int64_t msTimeOut);
int epoll_create();
int epoll_add_usock(int eid, SRTSOCKET u, const int* events = nullptr);
int epoll_add_ssock(int eid, int s, const int* events = nullptr);
int epoll_update_usock(int eid, SRTSOCKET u, const int* events = nullptr);
int epoll_update_ssock(int eid, int s, const int* events = nullptr);
int epoll_remove_usock(int eid, SRTSOCKET u);
int epoll_remove_ssock(int eid, int s);
int epoll_wait(int eid, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, int64_t msTimeOut,
               std::set<int>* lrfds = nullptr, std::set<int>* lwfds = nullptr);
// Array form: each output is used only when both the array and its count
// are given; on a result above 0 each count becomes min(ready, count) and
// that many ids are copied in ascending order.
int epoll_wait2(int eid, SRTSOCKET* readfds, int* rnum, SRTSOCKET* writefds, int* wnum, int64_t msTimeOut,
                int* lrfds = nullptr, int* lrnum = nullptr, int* lwfds = nullptr, int* lwnum = nullptr);
int epoll_release(int eid);
int perfmon(SRTSOCKET u, CPerfMon* perf, bool clear = true);
int bstats(SRTSOCKET u, CBytePerfMon* perf, bool clear = true);
SRT_SOCKSTATUS getsockstate(SRTSOCKET u);

ERRORINFO& getlasterror();
int getlasterror_code();
const char* getlasterror_desc();
int getlasterror_errno();
// Text of an error; valid on this thread until its next call (shared with
// srt_strerror).
const char* geterror_desc(int code, int err);

void setloglevel(int ll);
void addlogfa(int fa);
void dellogfa(int fa);
void resetlogfa(const std::set<int>& fas);
void resetlogfa(const int* fara, size_t fara_size);
void setlogstream(std::ostream& stream);
void setloghandler(void* opaque, SRT_LOG_HANDLER_FN* handler);
void setlogflags(int flags);

bool setstreamid(SRTSOCKET u, const std::string& sid);
std::string getstreamid(SRTSOCKET u);

}  // namespace UDT

// Test seam: when set, every member of the static layer with an error
// result calls it with its label before its target (a throwing hook shows
// how the layer handles unexpected exceptions).
extern void (*srt_api_test_hook)(const char* label);

#endif
