// Loopback socket addresses of either family for the channel tests, held in
// a sockaddr_in6 (room for both families).
#ifndef MORVU_TESTS_SRT_CHANNEL_LOOPBACK_ADDR_H
#define MORVU_TESTS_SRT_CHANNEL_LOOPBACK_ADDR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

namespace chantest
{

inline sockaddr* sa(sockaddr_in6& a) { return reinterpret_cast<sockaddr*>(&a); }
inline const sockaddr* sa(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }

inline socklen_t addrLen(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Loopback address of a family with a port (0 = ephemeral); v4 picks the
// IPv4 loopback address.
inline sockaddr_in6 loopback(int family, uint16_t port = 0, const char* v4 = "127.0.0.1")
{
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    if (family == AF_INET)
    {
        sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = inet_addr(v4);
    }
    else
    {
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
    }
    return a;
}

} // namespace chantest

#endif
