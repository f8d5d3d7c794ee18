// The flat socket API in its three layers: the static members of CUDT
// (every exception becomes the thread's last error and an error result),
// the namespace UDT and the srt_ functions with C linkage.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <new>
#include <typeinfo>

#include "srtcore/api.h"
#include "srtcore/logging.h"
#include "srtcore/sndbuffer.h"
#include "srtcore/srt.h"
#include "srtcore/udt.h"

// Takes socket calls from C and C++ callers down to the one registry, CUDT::s_UDTUnited, which
// either does the work itself or finds the socket object that does. The srt_ and UDT functions
// convert arguments, fill in defaults and open files, then call a static CUDT member. That member
// usually runs its work as a lambda inside guarded(), which calls the test hook below if one is
// set, returns the lambda's result, or turns an exception into a stored error plus a fixed failure
// value. Callers see the failure value first and then ask for the details through the last-error
// functions, which read the same registry. Logging setters bypass the registry and change
// srt_logger_config, mostly under its lock.
void (*srt_api_test_hook)(const char* label) = nullptr;

namespace
{

void setLastError(int major, int minor, int err)
{
    // The error object is created on the heap and handed to the registry; nothing here deletes it.
    CUDT::s_UDTUnited.setError(new CUDTException(major, minor, err));
}

// One line through the general logger at the fatal level, as the source
// file "srtcore/api" with the operation's label as the function.
void logUnexpected(const char* label, int line, const char* type, const char* what)
{
    // Tested first so that no message is put together when the fatal level is switched off.
    if (!glog.Fatal.CheckEnabled())
        return;
    // Some type names may carry leading asterisks; they are skipped so that the log shows the bare
    // name.
    while (*type == '*')
        ++type;
    ::logging::LogDispatcher::Proxy log(glog.Fatal);
    // The line number comes from the handler inside guarded(), not from the API function, so
    // different operations log the same few numbers. The label is what tells them apart.
    log.setloc("srtcore/api", line, label);
    log << label << ": UNEXPECTED EXCEPTION: " << type << ": " << what;
}

// Runs one member of the static layer: `fail` is its error result,
// `memory` whether an allocation failure is reported as 3002 rather than
// as an unexpected failure (-1000), `unexpected_errno` the system error
// number of the latter.
template <class R, class F>
R guarded(const char* label, R fail, bool memory, F&& f, int unexpected_errno = 0)
{
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so its
    // handler has to come first or the `memory` choice would never be reached. The final catch-all
    // keeps foreign exceptions from crossing into C callers.
    try
    {
        // The pointer is read once, so the null test and the call see the same value. The call
        // sits inside the try block, so an exception thrown by the hook is translated just like
        // one from the operation.
        void (*hook)(const char*) = srt_api_test_hook;
        if (hook)
            hook(label);
        return f();
    }
    catch (CUDTException& e)
    {
        // The caught object ends with this handler, so the registry is given a heap copy of it.
        CUDT::s_UDTUnited.setError(new CUDTException(e));
    }
    catch (std::bad_alloc& e)
    {
        // For example, an allocation failure in bind (memory true) is stored as 3002 without a log
        // line, while the same failure in accept (memory false) is logged and stored as -1000.
        if (memory)
        {
            setLastError(MJ_SYSTEMRES, MN_MEMORY, 0);
        }
        else
        {
            // typeid on the reference yields the dynamic type, so a class derived from
            // std::bad_alloc is logged under its own name.
            logUnexpected(label, __LINE__, typeid(e).name(), e.what());
            setLastError(MJ_UNKNOWN, MN_NONE, unexpected_errno);
        }
    }
    catch (std::exception& e)
    {
        logUnexpected(label, __LINE__, typeid(e).name(), e.what());
        setLastError(MJ_UNKNOWN, MN_NONE, unexpected_errno);
    }
    catch (...)
    {
        logUnexpected(label, __LINE__, "unknown", "not a standard exception");
        setLastError(MJ_UNKNOWN, MN_NONE, unexpected_errno);
    }
    // Reached only after a handler has stored an error; the normal path has already returned the
    // lambda's result.
    return fail;
}

CUDTUnited& reg()
{
    return CUDT::s_UDTUnited;
}

// The text object of srt_strerror and UDT::geterror_desc, one per thread.
CUDTException& errorTextObject()
{
    // Built on a thread's first use and kept until that thread ends, so the returned reference
    // outlives the call. Its content is replaced by the next geterror_desc on the same thread.
    thread_local CUDTException text(MJ_SUCCESS, MN_NONE, -1);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Static layer

int CUDT::startup()
{
    // Called without guarded(), so the registry's result comes back as it is, with no hook call
    // and no error stored at this level.
    return reg().startup();
}

int CUDT::cleanup()
{
    return reg().cleanup();
}

int32_t CUDT::socket(int af, int type, int protocol)
{
    // R is named explicitly so that the failure value and the lambda's result are both int32_t.
    // The protocol argument is not used. Starting the registry on demand lets a program create a
    // socket without calling startup first, and because it happens inside the guard, a failure
    // thrown there also ends as -1 with a stored error.
    return guarded<int32_t>("socket", -1, true, [&] {
        // Starts the registry when its collector is not running (the
        // start count is the collector's).
        if (reg().startCount() == 0)
            reg().startup();
        return reg().newSocket(af, type);
    });
}

int CUDT::bind(int32_t u, const sockaddr* name, int namelen)
{
    return guarded("bind", -1, true, [&] { return reg().bind(u, name, namelen); });
}

int CUDT::bind(int32_t u, int udpsock)
{
    // Shares its name with the address overload but has a label of its own, so logs and the hook
    // can tell the two apart.
    return guarded("bind/udp", -1, true, [&] { return reg().bind(u, udpsock); });
}

int CUDT::listen(int32_t u, int backlog)
{
    return guarded("listen", -1, true, [&] { return reg().listen(u, backlog); });
}

int32_t CUDT::accept(int32_t u, sockaddr* addr, int* addrlen)
{
    // With `memory` false, running out of memory here counts as an unexpected failure and is
    // logged, unlike in bind, listen or connect.
    return guarded<int32_t>("accept", -1, false, [&] { return reg().accept(u, addr, addrlen); });
}

int CUDT::connect(int32_t u, const sockaddr* name, int namelen, int32_t forced_isn)
{
    // The ordinary connect functions pass 0 for forced_isn; only the two connect_debug variants
    // let the caller choose it.
    return guarded("connect", -1, true, [&] { return reg().connect(u, name, namelen, forced_isn); });
}

int CUDT::close(int32_t u)
{
    return guarded("close", -1, false, [&] { return reg().close(u); });
}

int CUDT::getpeername(int32_t u, sockaddr* name, int* namelen)
{
    return guarded("getpeername", -1, false, [&] { return reg().getpeername(u, name, namelen); });
}

int CUDT::getsockname(int32_t u, sockaddr* name, int* namelen)
{
    return guarded("getsockname", -1, false, [&] { return reg().getsockname(u, name, namelen); });
}

int CUDT::getsockopt(int32_t u, int, SRT_SOCKOPT optname, void* optval, int* optlen)
{
    // The level argument is ignored. optlen is both input and output and is passed on by
    // reference, so a null pointer must be refused before it is dereferenced. Throwing inside the
    // lambda lets guarded() store the error and return -1.
    return guarded("getsockopt", -1, false, [&] {
        if (!optlen)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        reg().lookup(u)->getOpt(optname, optval, *optlen);
        return 0;
    });
}

int CUDT::setsockopt(int32_t u, int, SRT_SOCKOPT optname, const void* optval, int optlen)
{
    // The option call's outcome is reported only through exceptions; getting past it means
    // success, hence the fixed 0.
    return guarded("setsockopt", -1, false, [&] {
        reg().lookup(u)->setOpt(optname, optval, optlen);
        return 0;
    });
}

int CUDT::send(int32_t u, const char* buf, int len, int)
{
    // A plain send is a message send with fixed settings: ttl -1, no ordering and source time 0.
    // The flags argument is ignored.
    return guarded("send", -1, true, [&] { return reg().lookup(u)->sendmsg(buf, len, -1, false, 0); });
}

int CUDT::recv(int32_t u, char* buf, int len, int)
{
    return guarded("recv", -1, false, [&] { return reg().lookup(u)->recv(buf, len); });
}

int CUDT::sendmsg(int32_t u, const char* buf, int len, int ttl, bool inorder, uint64_t srctime)
{
    return guarded("sendmsg", -1, true, [&] { return reg().lookup(u)->sendmsg(buf, len, ttl, inorder, srctime); });
}

int CUDT::sendmsg2(int32_t u, const char* buf, int len, SRT_MsgCtrl_& ctrl)
{
    // Uses the same label as sendmsg, so the log and the hook cannot distinguish the two. ctrl is
    // passed by reference all the way down.
    return guarded("sendmsg", -1, true, [&] { return reg().lookup(u)->sendmsg2(buf, len, ctrl); });
}

int CUDT::recvmsg(int32_t u, char* buf, int len, uint64_t& srctime)
{
    return guarded("recvmsg", -1, false, [&] { return reg().lookup(u)->recvmsg(buf, len, srctime); });
}

int CUDT::recvmsg2(int32_t u, char* buf, int len, SRT_MsgCtrl_& ctrl)
{
    return guarded("recvmsg", -1, false, [&] { return reg().lookup(u)->recvmsg2(buf, len, ctrl); });
}

int64_t CUDT::sendfile(int32_t u, std::fstream& ifs, int64_t& offset, int64_t size, int block)
{
    return guarded<int64_t>("sendfile", -1, true,
                            [&] { return reg().lookup(u)->sendfile(ifs, offset, size, block); });
}

int64_t CUDT::recvfile(int32_t u, std::fstream& ofs, int64_t& offset, int64_t size, int block)
{
    // Forwards to the overload with a progress callback, passing null for it. The guard is in that
    // overload, so the hook runs once per call.
    return recvfile(u, ofs, offset, size, nullptr, block);
}

int64_t CUDT::recvfile(int32_t u, std::fstream& ofs, int64_t& offset, int64_t size, void (*progress)(int),
                       int block)
{
    return guarded<int64_t>("recvfile", -1, false,
                            [&] { return reg().lookup(u)->recvfile(ofs, offset, size, progress, block); });
}

int64_t CUDT::recvfileout(int32_t u, int64_t& offset, int64_t size, void (*progress)(int, int),
                          int (*out)(char*, int, long), int block)
{
    // Received data is handed to the `out` callback rather than a stream. The label is the same as
    // for recvfile.
    return guarded<int64_t>("recvfile", -1, false,
                            [&] { return reg().lookup(u)->recvfileout(offset, size, progress, out, block); });
}

int CUDT::perfmon(int32_t u, CPerfMon* perf, bool clear)
{
    return guarded("perfmon", -1, false, [&] {
        // Checked before the lookup, so a null structure gives the invalid-argument error whatever
        // the socket id is.
        if (!perf)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        reg().lookup(u)->sample(perf, clear);
        return 0;
    });
}

int CUDT::bstats(int32_t u, CBytePerfMon* perf, bool clear, bool instantaneous)
{
    return guarded("bstats", -1, false, [&] {
        if (!perf)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        reg().lookup(u)->bstats(perf, clear, instantaneous);
        return 0;
    });
}

int CUDT::getsockstate(int32_t u)
{
    // Failure is reported as a state instead of -1, so callers can treat the result as a socket
    // status without a separate check. The error is stored as well.
    return guarded("getsockstate", int(SRTS_NONEXIST), false, [&] { return reg().getStatus(u); });
}

CUDT* CUDT::getUDTHandle(int32_t u)
{
    // Hands out the pointer found by the registry, not a copy, and null after a failure. The
    // caller does not become its owner.
    return guarded<CUDT*>("getUDTHandle", nullptr, false, [&] { return reg().lookup(u); });
}

int CUDT::epoll_create()
{
    return guarded("epoll_create", -1, false, [&] { return reg().epoll_create(); });
}

int CUDT::epoll_add_usock(int eid, int32_t u, const int* events)
{
    return guarded("epoll_add_usock", -1, false, [&] { return reg().epoll_add_usock(eid, u, events); });
}

int CUDT::epoll_update_usock(int eid, int32_t u, const int* events)
{
    return guarded("epoll_update_usock", -1, false, [&] { return reg().epoll_update_usock(eid, u, events); });
}

int CUDT::epoll_add_ssock(int eid, int s, const int* events)
{
    return guarded("epoll_add_ssock", -1, false, [&] { return reg().epoll_add_ssock(eid, s, events); });
}

int CUDT::epoll_update_ssock(int eid, int s, const int* events)
{
    return guarded("epoll_update_ssock", -1, false, [&] { return reg().epoll_update_ssock(eid, s, events); });
}

int CUDT::epoll_remove_usock(int eid, int32_t u)
{
    return guarded("epoll_remove_usock", -1, false, [&] { return reg().epoll_remove_usock(eid, u); });
}

int CUDT::epoll_remove_ssock(int eid, int s)
{
    return guarded("epoll_remove_ssock", -1, false, [&] { return reg().epoll_remove_ssock(eid, s); });
}

int CUDT::epoll_wait(int eid, std::set<int32_t>* readfds, std::set<int32_t>* writefds, int64_t msTimeOut,
                     std::set<int>* lrfds, std::set<int>* lwfds)
{
    // The four sets are optional: epoll_wait2 passes null for those its caller did not ask for.
    return guarded("epoll_wait", -1, false,
                   [&] { return reg().epoll_wait(eid, readfds, writefds, msTimeOut, lrfds, lwfds); });
}

int CUDT::epoll_release(int eid)
{
    return guarded("epoll_release", -1, false, [&] { return reg().epoll_release(eid); });
}

int CUDT::select(int, std::set<int32_t>* readfds, std::set<int32_t>* writefds, std::set<int32_t>* exceptfds,
                 const timeval* timeout)
{
    // The first argument, the descriptor count of the classic select, is ignored because the sets
    // carry their own sizes. At least one set has to be given, otherwise the call fails as an
    // invalid argument.
    return guarded("select", -1, true, [&] {
        if (!readfds && !writefds && !exceptfds)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        return reg().select(readfds, writefds, exceptfds, timeout);
    });
}

int CUDT::selectEx(const std::vector<int32_t>& fds, std::vector<int32_t>* readfds, std::vector<int32_t>* writefds,
                   std::vector<int32_t>* exceptfds, int64_t msTimeOut)
{
    // The one operation that passes its own system error number: an unexpected failure here is
    // stored with -1 instead of the default 0.
    return guarded(
        "selectEx", -1, true,
        [&] {
            if (!readfds && !writefds && !exceptfds)
                throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
            return reg().selectEx(fds, readfds, writefds, exceptfds, msTimeOut);
        },
        -1);
}

int CUDT::ping(const sockaddr* addr, int addrlen)
{
    // Has its own handler instead of guarded(): the hook is not called, nothing is logged, and
    // only CUDTException is turned into a stored error and -1.
    try
    {
        return CChannel::ping(addr, addrlen);
    }
    catch (CUDTException& e)
    {
        reg().setError(new CUDTException(e));
        return -1;
    }
}

int CUDT::getsndbuffer(int32_t u, size_t* blocks, size_t* bytes)
{
    // The result is the buffer's time span, with block and byte counts returned through the
    // optional pointers. When the socket or its send buffer is missing, the result is -1, the
    // pointers are left untouched and no last error is stored by this function.
    CUDT* c = nullptr;
    try
    {
        c = reg().lookup(u);
    }
    catch (CUDTException&)
    {
        return -1;
    }
    CSndBuffer* b = c ? c->sndBuffer() : nullptr;
    if (!b)
        return -1;
    int bytecount = 0, timespan = 0;
    // The count is the return value, while the byte count and time span are filled in through
    // reference arguments.
    const int count = b->getCurrBufSize(bytecount, timespan);
    if (blocks)
        *blocks = size_t(count);
    if (bytes)
        *bytes = size_t(bytecount);
    // The absolute value keeps a span from being mistaken for the -1 failure result: a span of -1
    // comes back as 1.
    return abs(timespan);
}

CUDTException& CUDT::getlasterror()
{
    // Returns a reference to the object held by the registry, not a copy, so what it shows can
    // change with later calls.
    return *reg().getError();
}

std::vector<int32_t> CUDT::existingSockets()
{
    return reg().existingSockets();
}

// ---------------------------------------------------------------------------
// Namespace UDT

namespace UDT
{

// These functions only forward to the static layer unless they have a body of their own; errors
// are already stored when they return.
int startup() { return CUDT::startup(); }
int cleanup() { return CUDT::cleanup(); }
SRTSOCKET socket(int af, int type, int protocol) { return CUDT::socket(af, type, protocol); }
int bind(SRTSOCKET u, const sockaddr* name, int namelen) { return CUDT::bind(u, name, namelen); }
int bind2(SRTSOCKET u, int udpsock) { return CUDT::bind(u, udpsock); }
int listen(SRTSOCKET u, int backlog) { return CUDT::listen(u, backlog); }
SRTSOCKET accept(SRTSOCKET u, sockaddr* addr, int* addrlen) { return CUDT::accept(u, addr, addrlen); }
int connect(SRTSOCKET u, const sockaddr* name, int namelen) { return CUDT::connect(u, name, namelen, 0); }
int connect_debug(SRTSOCKET u, const sockaddr* name, int namelen, int32_t forced_isn)
{
    return CUDT::connect(u, name, namelen, forced_isn);
}
int close(SRTSOCKET u) { return CUDT::close(u); }
int getpeername(SRTSOCKET u, sockaddr* name, int* namelen) { return CUDT::getpeername(u, name, namelen); }
int getsockname(SRTSOCKET u, sockaddr* name, int* namelen) { return CUDT::getsockname(u, name, namelen); }
int getsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, void* optval, int* optlen)
{
    return CUDT::getsockopt(u, level, optname, optval, optlen);
}
int setsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, const void* optval, int optlen)
{
    return CUDT::setsockopt(u, level, optname, optval, optlen);
}
int send(SRTSOCKET u, const char* buf, int len, int flags) { return CUDT::send(u, buf, len, flags); }
int recv(SRTSOCKET u, char* buf, int len, int flags) { return CUDT::recv(u, buf, len, flags); }
int sendmsg(SRTSOCKET u, const char* buf, int len, int ttl, bool inorder, uint64_t srctime)
{
    return CUDT::sendmsg(u, buf, len, ttl, inorder, srctime);
}
int recvmsg(SRTSOCKET u, char* buf, int len, uint64_t& srctime) { return CUDT::recvmsg(u, buf, len, srctime); }
int recvmsg(SRTSOCKET u, char* buf, int len)
{
    // Required by the static layer's reference parameter; the source time is dropped on return.
    uint64_t srctime = 0;
    return CUDT::recvmsg(u, buf, len, srctime);
}
int64_t sendfile(SRTSOCKET u, std::fstream& ifs, int64_t& offset, int64_t size, int block)
{
    return CUDT::sendfile(u, ifs, offset, size, block);
}
int64_t recvfile(SRTSOCKET u, std::fstream& ofs, int64_t& offset, int64_t size, int block)
{
    return CUDT::recvfile(u, ofs, offset, size, block);
}
int64_t recvfile(SRTSOCKET u, std::fstream& ofs, int64_t& offset, int64_t size, void (*progress)(int), int block)
{
    return CUDT::recvfile(u, ofs, offset, size, progress, block);
}

// The stream is handed on whether or not the open worked: a failed stream
// then fails inside the transfer.
int64_t sendfile2(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block)
{
    // The check has to be made here because `*offset` is dereferenced to form the reference
    // argument before guarded() is entered.
    if (!path || !offset)
    {
        setLastError(MJ_NOTSUP, MN_INVAL, 0);
        return -1;
    }
    std::fstream ifs(path, std::ios::binary | std::ios::in);
    const int64_t ret = CUDT::sendfile(u, ifs, *offset, size, block);
    ifs.close();
    return ret;
}

int64_t recvfile2(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block)
{
    if (!path || !offset)
    {
        setLastError(MJ_NOTSUP, MN_INVAL, 0);
        return -1;
    }
    // Opening with trunc empties an existing file before the transfer looks at the socket id, so
    // the old content is gone even if the receive then fails.
    std::fstream ofs(path, std::ios::binary | std::ios::out | std::ios::trunc);
    const int64_t ret = CUDT::recvfile(u, ofs, *offset, size, block);
    ofs.close();
    return ret;
}

int select(int nfds, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, std::set<SRTSOCKET>* exceptfds,
           const timeval* timeout)
{
    return CUDT::select(nfds, readfds, writefds, exceptfds, timeout);
}
int selectEx(const std::vector<SRTSOCKET>& fds, std::vector<SRTSOCKET>* readfds, std::vector<SRTSOCKET>* writefds,
             std::vector<SRTSOCKET>* exceptfds, int64_t msTimeOut)
{
    return CUDT::selectEx(fds, readfds, writefds, exceptfds, msTimeOut);
}
int epoll_create() { return CUDT::epoll_create(); }
int epoll_add_usock(int eid, SRTSOCKET u, const int* events) { return CUDT::epoll_add_usock(eid, u, events); }
int epoll_add_ssock(int eid, int s, const int* events) { return CUDT::epoll_add_ssock(eid, s, events); }
int epoll_update_usock(int eid, SRTSOCKET u, const int* events) { return CUDT::epoll_update_usock(eid, u, events); }
int epoll_update_ssock(int eid, int s, const int* events) { return CUDT::epoll_update_ssock(eid, s, events); }
int epoll_remove_usock(int eid, SRTSOCKET u) { return CUDT::epoll_remove_usock(eid, u); }
int epoll_remove_ssock(int eid, int s) { return CUDT::epoll_remove_ssock(eid, s); }
int epoll_wait(int eid, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, int64_t msTimeOut,
               std::set<int>* lrfds, std::set<int>* lwfds)
{
    return CUDT::epoll_wait(eid, readfds, writefds, msTimeOut, lrfds, lwfds);
}

namespace
{
// On entry *num is the capacity of arr, on return the number of entries written. Values come in
// ascending order because std::set is sorted, and whatever does not fit is dropped: a set of 3, 5
// and 9 with *num 2 writes 3 and 5 and leaves *num at 2.
template <class T>
void copyOut(const std::set<T>& s, T* arr, int* num)
{
    const int n = std::min(int(s.size()), *num);
    int i = 0;
    for (typename std::set<T>::const_iterator it = s.begin(); i < n; ++it, ++i)
        arr[i] = *it;
    *num = n;
}
}  // namespace

int epoll_wait2(int eid, SRTSOCKET* readfds, int* rnum, SRTSOCKET* writefds, int* wnum, int64_t msTimeOut,
                int* lrfds, int* lrnum, int* lwfds, int* lwnum)
{
    std::set<SRTSOCKET> rs, ws;
    std::set<int> lrs, lws;
    // A list is requested only if both its array and its count pointer are given; with either one
    // missing it is treated as not wanted and null is passed down.
    const bool r = readfds && rnum, w = writefds && wnum, lr = lrfds && lrnum, lw = lwfds && lwnum;
    const int ret = CUDT::epoll_wait(eid, r ? &rs : nullptr, w ? &ws : nullptr, msTimeOut, lr ? &lrs : nullptr,
                                     lw ? &lws : nullptr);
    // Arrays and counts are written only when something is ready. After a timeout or an error the
    // counts still hold the capacities passed in, so callers must look at the return value before
    // reading them.
    if (ret > 0)
    {
        if (r)
            copyOut(rs, readfds, rnum);
        if (w)
            copyOut(ws, writefds, wnum);
        if (lr)
            copyOut(lrs, lrfds, lrnum);
        if (lw)
            copyOut(lws, lwfds, lwnum);
    }
    // This is the wait's own result, not the number of entries copied; it stays the same even if
    // an array was too small for its set.
    return ret;
}

int epoll_release(int eid) { return CUDT::epoll_release(eid); }
int perfmon(SRTSOCKET u, CPerfMon* perf, bool clear) { return CUDT::perfmon(u, perf, clear); }
int bstats(SRTSOCKET u, CBytePerfMon* perf, bool clear) { return CUDT::bstats(u, perf, clear, false); }
// Works for failures too, because the static layer returns SRTS_NONEXIST rather than -1.
SRT_SOCKSTATUS getsockstate(SRTSOCKET u) { return SRT_SOCKSTATUS(CUDT::getsockstate(u)); }

ERRORINFO& getlasterror() { return CUDT::getlasterror(); }
int getlasterror_code() { return CUDT::getlasterror().getErrorCode(); }
const char* getlasterror_desc() { return CUDT::getlasterror().getErrorMessage(); }
int getlasterror_errno() { return CUDT::getlasterror().getErrno(); }

const char* geterror_desc(int code, int err)
{
    CUDTException& text = errorTextObject();
    // Splits the combined code into its two parts: 5003 becomes major 5 and minor 3, and -1000
    // becomes -1 and 0 because division truncates toward zero. Only the thread's text object is
    // overwritten; the stored last error is not affected. Use the returned text before the next
    // call on the same thread.
    text = CUDTException(code / 1000, code % 1000, err);
    return text.getErrorMessage();
}

void setloglevel(int ll)
{
    // The level is changed under the configuration's lock, as are the areas and flags below.
    srt_logger_config.lock();
    srt_logger_config.setMaxLevel(ll);
    srt_logger_config.unlock();
}

void addlogfa(int fa)
{
    // Areas are bit positions in a 32-bit mask, so only 0 to 31 can exist. Others are ignored
    // without an error.
    if (fa < 0 || fa >= 32)
        return;
    srt_logger_config.lock();
    srt_logger_config.enableArea(fa, true);
    srt_logger_config.unlock();
}

void dellogfa(int fa)
{
    if (fa < 0 || fa >= 32)
        return;
    srt_logger_config.lock();
    srt_logger_config.enableArea(fa, false);
    srt_logger_config.unlock();
}

void resetlogfa(const std::set<int>& fas)
{
    // Replaces the whole selection instead of adding to it, so an empty set switches off all areas
    // in the mask. Values out of range are skipped one by one: 0, 3 and 40 give bits 0 and 3,
    // which is 9.
    uint32_t bits = 0;
    for (std::set<int>::const_iterator i = fas.begin(); i != fas.end(); ++i)
        if (*i >= 0 && *i < 32)
            bits |= uint32_t(1) << *i;
    // The mask is complete before the lock is taken, so the lock covers just the single
    // assignment.
    srt_logger_config.lock();
    srt_logger_config.setAreas(bits);
    srt_logger_config.unlock();
}

// An area of 32 or more ends the array.
void resetlogfa(const int* fara, size_t fara_size)
{
    // Unlike the set overload, the first value out of range, negative ones included, stops the
    // reading: 1, 2, -1, 4 gives 6, and the 4 is never looked at. A null array counts as empty and
    // clears the mask.
    uint32_t bits = 0;
    for (size_t i = 0; fara && i < fara_size; ++i)
    {
        if (fara[i] < 0 || fara[i] >= 32)
            break;
        // The range check above also keeps the shift defined, since shifting a 32-bit value by 32
        // or more, or by a negative amount, is undefined.
        bits |= uint32_t(1) << fara[i];
    }
    srt_logger_config.lock();
    srt_logger_config.setAreas(bits);
    srt_logger_config.unlock();
}

// Passes on the stream's address, not a copy, so the stream must stay alive as long as the logger
// may write to it.
void setlogstream(std::ostream& stream) { srt_logger_config.setStream(&stream); }
void setloghandler(void* opaque, SRT_LOG_HANDLER_FN* handler) { srt_logger_config.setHandler(handler, opaque); }

void setlogflags(int flags)
{
    srt_logger_config.lock();
    srt_logger_config.setFlags(flags);
    srt_logger_config.unlock();
}

bool setstreamid(SRTSOCKET u, const std::string& sid) { return CUDT::setstreamid(u, sid); }
std::string getstreamid(SRTSOCKET u) { return CUDT::getstreamid(u); }

}  // namespace UDT

// ---------------------------------------------------------------------------
// srt_ functions

extern "C" {

int srt_startup(void) { return CUDT::startup(); }
int srt_cleanup(void) { return CUDT::cleanup(); }
int srt_ping(const struct sockaddr* peer, int namelen) { return CUDT::ping(peer, namelen); }
SRTSOCKET srt_socket(int af, int type, int protocol) { return CUDT::socket(af, type, protocol); }
// The arguments are fixed so that callers need not choose any; the protocol value has no effect
// because CUDT::socket ignores it.
SRTSOCKET srt_create_socket(void) { return CUDT::socket(AF_INET, SOCK_DGRAM, 17); }
int srt_bind(SRTSOCKET u, const struct sockaddr* name, int namelen) { return CUDT::bind(u, name, namelen); }
int srt_bind_peerof(SRTSOCKET u, int udpsock) { return CUDT::bind(u, udpsock); }
int srt_listen(SRTSOCKET u, int backlog) { return CUDT::listen(u, backlog); }
SRTSOCKET srt_accept(SRTSOCKET u, struct sockaddr* addr, int* addrlen) { return CUDT::accept(u, addr, addrlen); }
int srt_connect(SRTSOCKET u, const struct sockaddr* name, int namelen) { return CUDT::connect(u, name, namelen, 0); }
int srt_connect_debug(SRTSOCKET u, const struct sockaddr* name, int namelen, int forced_isn)
{
    return CUDT::connect(u, name, namelen, forced_isn);
}

int srt_rendezvous(SRTSOCKET u, const struct sockaddr* local_name, int local_namelen,
                   const struct sockaddr* remote_name, int remote_namelen)
{
    const char yes = 1;
    // Set before bind and connect so that both already run on a socket in rendezvous mode. It also
    // comes before the argument checks, so the option has been applied even when one of the 5003
    // returns below is taken.
    CUDT::setsockopt(u, 0, SRTO_RENDEZVOUS, &yes, 1);
    // Argument errors return 5003 directly instead of -1, and the last error is not set for them.
    // Callers should therefore test for a nonzero result, not just for -1.
    if (!local_name || !remote_name)
        return 5003;
    const int family = local_name->sa_family;
    // Both addresses must be of the same family, IPv4 or IPv6. The casts further down rely on
    // this, since one family value selects the structure for both.
    if ((family != AF_INET && family != AF_INET6) || remote_name->sa_family != family)
        return 5003;
    const size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Longer lengths are accepted. The size is cast to int because comparing against size_t would
    // turn a negative length into a huge positive number and let it through.
    if (local_namelen < int(need) || remote_namelen < int(need))
        return 5003;
    // Both ports stay in network byte order, which is enough for a test of equality.
    const uint16_t lport = family == AF_INET ? reinterpret_cast<const sockaddr_in*>(local_name)->sin_port
                                             : reinterpret_cast<const sockaddr_in6*>(local_name)->sin6_port;
    const uint16_t rport = family == AF_INET ? reinterpret_cast<const sockaddr_in*>(remote_name)->sin_port
                                             : reinterpret_cast<const sockaddr_in6*>(remote_name)->sin6_port;
    // The two sides have to use the same port number.
    if (lport != rport)
        return 5003;
    // Binding first fixes the local address that the connect then uses. If it fails, its result is
    // returned and no connection is attempted.
    const int st = srt_bind(u, local_name, local_namelen);
    if (st != 0)
        return st;
    return srt_connect(u, remote_name, remote_namelen);
}

int srt_getpeername(SRTSOCKET u, struct sockaddr* name, int* namelen) { return CUDT::getpeername(u, name, namelen); }
int srt_getsockname(SRTSOCKET u, struct sockaddr* name, int* namelen) { return CUDT::getsockname(u, name, namelen); }
int srt_getsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, void* optval, int* optlen)
{
    return CUDT::getsockopt(u, level, optname, optval, optlen);
}
int srt_setsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, const void* optval, int optlen)
{
    return CUDT::setsockopt(u, level, optname, optval, optlen);
}
int srt_getsockflag(SRTSOCKET u, SRT_SOCKOPT opt, void* optval, int* optlen)
{
    // The flag variants leave out the level; the 0 given here has no effect because the static
    // layer ignores it.
    return CUDT::getsockopt(u, 0, opt, optval, optlen);
}
int srt_setsockflag(SRTSOCKET u, SRT_SOCKOPT opt, const void* optval, int optlen)
{
    return CUDT::setsockopt(u, 0, opt, optval, optlen);
}
int srt_send(SRTSOCKET u, const char* buf, int len) { return CUDT::send(u, buf, len, 0); }
int srt_recv(SRTSOCKET u, char* buf, int len) { return CUDT::recv(u, buf, len, 0); }
int srt_sendmsg(SRTSOCKET u, const char* buf, int len, int ttl, int inorder)
{
    // The C interface has no bool, so any nonzero inorder means true. The source time is always 0
    // on this path.
    return CUDT::sendmsg(u, buf, len, ttl, inorder != 0, 0);
}
int srt_recvmsg(SRTSOCKET u, char* buf, int len)
{
    uint64_t srctime = 0;
    return CUDT::recvmsg(u, buf, len, srctime);
}

int64_t srt_sendfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, int block)
{
    if (!path || !offset)
    {
        setLastError(MJ_NOTSUP, MN_INVAL, 0);
        return -1;
    }
    std::fstream ifs(path, std::ios::binary | std::ios::in);
    // Unlike UDT::sendfile2, a file that cannot be opened is reported here as a file system read
    // error before the socket is touched.
    if (!ifs)
    {
        setLastError(MJ_FILESYSTEM, MN_READFAIL, 0);
        return -1;
    }
    const int64_t ret = CUDT::sendfile(u, ifs, *offset, size, block);
    ifs.close();
    return ret;
}

int64_t srt_recvfile(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, void (*progress)(int), int block)
{
    if (!path || !offset)
    {
        setLastError(MJ_NOTSUP, MN_INVAL, 0);
        return -1;
    }
    std::fstream ofs(path, std::ios::binary | std::ios::out | std::ios::trunc);
    // Tested right after the open, so a path that cannot be written gives a file system error
    // without receiving any data.
    if (!ofs)
    {
        setLastError(MJ_FILESYSTEM, MN_SEEKGFAIL, 0);
        return -1;
    }
    const int64_t ret = CUDT::recvfile(u, ofs, *offset, size, progress, block);
    ofs.close();
    return ret;
}

int64_t srt_recvfileOut(SRTSOCKET u, const char* path, int64_t* offset, int64_t size, void (*progress)(int, int),
                        int (*out)(char*, int, long), int block)
{
    // The path must not be null but is otherwise unused: no file is opened, and the data goes to
    // the `out` callback.
    if (!path || !offset)
    {
        setLastError(MJ_NOTSUP, MN_INVAL, 0);
        return -1;
    }
    return CUDT::recvfileout(u, *offset, size, progress, out, block);
}

void srt_msgctrl_init(SRT_MSGCTRL* mctrl)
{
    // A null pointer is accepted and does nothing.
    if (mctrl)
        *mctrl = srt_msgctrl_default;
}

int srt_sendmsg2(SRTSOCKET u, const char* buf, int len, SRT_MSGCTRL* mctrl)
{
    // Stands in when the caller passes no control structure. Otherwise the reference binds to the
    // caller's own structure, so anything the send writes into it is visible to the caller.
    SRT_MsgCtrl_ own = srt_msgctrl_default;
    return CUDT::sendmsg2(u, buf, len, mctrl ? *mctrl : own);
}

int srt_recvmsg2(SRTSOCKET u, char* buf, int len, SRT_MSGCTRL* mctrl)
{
    // With a null mctrl, the details of the received message end up in this local copy and are
    // lost on return.
    SRT_MsgCtrl_ own = srt_msgctrl_default;
    return CUDT::recvmsg2(u, buf, len, mctrl ? *mctrl : own);
}

const char* srt_getlasterror_str(void)
{
    CUDTException* e = CUDT::s_UDTUnited.getError();
    // Falls back to a fixed text if the registry has no error object, so the result can always be
    // printed.
    return e ? e->getErrorMessage() : "getlasterror == NULL";
}

int srt_getlasterror(int* errno_loc)
{
    CUDTException* e = CUDT::s_UDTUnited.getError();
    // This value means that there is no error object at all, in which case *errno_loc is left
    // unchanged.
    if (!e)
        return -12345;
    if (errno_loc)
        *errno_loc = e->getErrno();
    return e->getErrorCode();
}

const char* srt_strerror(int code, int errnoval) { return UDT::geterror_desc(code, errnoval); }

void srt_clearlasterror(void)
{
    // Resets the existing object in place; with none present there is nothing to clear.
    CUDTException* e = CUDT::s_UDTUnited.getError();
    if (e)
        e->clear();
}

int srt_perfmon(SRTSOCKET u, CPerfMon* perf, int clear) { return CUDT::perfmon(u, perf, clear != 0); }
int srt_bstats(SRTSOCKET u, CBytePerfMon* perf, int clear) { return CUDT::bstats(u, perf, clear != 0, false); }
int srt_bistats(SRTSOCKET u, CBytePerfMon* perf, int clear, int instantaneous)
{
    return CUDT::bstats(u, perf, clear != 0, instantaneous != 0);
}
SRT_SOCKSTATUS srt_getsockstate(SRTSOCKET u) { return SRT_SOCKSTATUS(CUDT::getsockstate(u)); }

int srt_close(SRTSOCKET u)
{
    // Makes closing repeatable: a socket that is closing, closed or unknown gives 0 instead of an
    // error. Since getsockstate reports its own failures as SRTS_NONEXIST, those end as 0 too,
    // although they have stored a last error. UDT::close has no such test.
    const int st = CUDT::getsockstate(u);
    if (st == SRTS_CLOSING || st == SRTS_CLOSED || st == SRTS_NONEXIST)
        return 0;
    return CUDT::close(u);
}

int srt_epoll_create(void) { return CUDT::epoll_create(); }
int srt_epoll_add_usock(int eid, SRTSOCKET u, const int* events) { return CUDT::epoll_add_usock(eid, u, events); }
int srt_epoll_add_ssock(int eid, int s, const int*)
{
    // The caller's event mask is ignored for system sockets; they are always watched for input,
    // output and errors.
    const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    return CUDT::epoll_add_ssock(eid, s, &all);
}
int srt_epoll_remove_usock(int eid, SRTSOCKET u) { return CUDT::epoll_remove_usock(eid, u); }
int srt_epoll_remove_ssock(int eid, int s) { return CUDT::epoll_remove_ssock(eid, s); }
int srt_epoll_update_usock(int eid, SRTSOCKET u, const int* events)
{
    const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    // Here the caller's mask is respected, and only a null pointer means all three events.
    // srt_epoll_add_usock differs in passing null on unchanged.
    return CUDT::epoll_update_usock(eid, u, events ? events : &all);
}
int srt_epoll_update_ssock(int eid, int s, const int*)
{
    // As when adding a system socket, the requested events are ignored and all three are set.
    const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    return CUDT::epoll_update_ssock(eid, s, &all);
}
int srt_epoll_wait(int eid, SRTSOCKET* readfds, int* rnum, SRTSOCKET* writefds, int* wnum, int64_t msTimeOut,
                   int* lrfds, int* lrnum, int* lwfds, int* lwnum)
{
    return UDT::epoll_wait2(eid, readfds, rnum, writefds, wnum, msTimeOut, lrfds, lrnum, lwfds, lwnum);
}
int srt_epoll_release(int eid) { return CUDT::epoll_release(eid); }

void srt_setloglevel(int ll) { UDT::setloglevel(ll); }
void srt_addlogfa(int fa) { UDT::addlogfa(fa); }
void srt_dellogfa(int fa) { UDT::dellogfa(fa); }
void srt_resetlogfa(const int* fara, size_t fara_size) { UDT::resetlogfa(fara, fara_size); }
void srt_setloghandler(void* opaque, SRT_LOG_HANDLER_FN* handler) { UDT::setloghandler(opaque, handler); }
void srt_setlogflags(int flags) { UDT::setlogflags(flags); }
int srt_getsndbuffer(SRTSOCKET u, size_t* blocks, size_t* bytes) { return CUDT::getsndbuffer(u, blocks, bytes); }

namespace
{
// Callback and argument are kept per thread, so setting them on one thread has no effect on
// connects made from another.
thread_local int (*t_connectInterrupt)(void*) = nullptr;
thread_local void* t_connectInterruptOpaque = nullptr;
}  // namespace

void srt_setconnectinterrupt(int (*cb)(void*), void* opaque)
{
    // Both values are replaced together, so a callback never runs with the argument of an earlier
    // one. Passing null for cb removes the callback.
    t_connectInterrupt = cb;
    t_connectInterruptOpaque = opaque;
}

int srt_connect_interrupted(void)
{
    // The conditional applies to the whole && expression: the result is 0 without a callback or
    // when it returns 0, and 1 for any other value, so a callback returning 7 gives 1. It runs on
    // the thread that asks.
    return t_connectInterrupt && t_connectInterrupt(t_connectInterruptOpaque) ? 1 : 0;
}

}  // extern "C"
