// UDP channel of a multiplexer, and the round-trip probe.
//
// The channel owns one UDP socket shared by every SRT socket bound to the
// same local address. Packets are kept in host byte order in memory; the
// channel converts the four header words, and every whole 32-bit word of a
// control payload, to network order around each send and back after each
// receive. Data payloads travel byte for byte.
#ifndef MORVU_SRTCORE_CHANNEL_H
#define MORVU_SRTCORE_CHANNEL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "srtcore/common.h"
#include "srtcore/packet.h"

class CChannel
{
public:
    CChannel();
    explicit CChannel(int version);
    ~CChannel();

    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    // Creates the UDP socket. With an address: SO_REUSEADDR/SO_REUSEPORT,
    // bind to it (with port 0 the options are set after the bind, so that
    // the system picks a port no other socket holds). Without: bind to any
    // local address, ephemeral port.
    // Then applies the stored socket options. Throws CUDTException
    // (1,0,errno) when the socket cannot be created, (1,3,errno) when it
    // cannot be bound or configured (the socket then stays open: close()).
    void open(const sockaddr* addr = nullptr);

    // Adopts an existing UDP socket and applies the stored socket options.
    void attach(int udpsock);

    // Closes the socket (no-op when none is open).
    void close();

    // Ends a read that waits on the socket, and every later one, at once
    // (they return "again"); the descriptor stays open until close(). For
    // stopping the reader before the socket is closed.
    void shutdownRead();

    // Values applied by open()/attach().
    void setSndBufSize(int size);
    void setRcvBufSize(int size);
    void setIpTTL(int ttl);
    void setIpToS(int tos);

    // Current values read back from the socket (and stored).
    int getSndBufSize();
    int getRcvBufSize();
    int getIpTTL() const;
    int getIpToS() const;

    // Local / peer address of the socket (the buffer must hold the
    // channel's address size: 16 for AF_INET, 28 for AF_INET6).
    void getSockAddr(sockaddr* addr) const;
    void getPeerAddr(sockaddr* addr) const;

    // Sends one datagram: 16 header bytes, then the payload. The packet is
    // byte-swapped in place during the call and restored before return.
    // Returns the bytes sent, or -1 when the send failed.
    int sendto(const sockaddr* addr, CPacket& packet) const;

    // Receives one datagram into the packet; the payload capacity is the
    // packet's length on entry. RST_OK: the length is set to the payload
    // bytes and the packet is in host order. RST_AGAIN (nothing usable:
    // time-out, interruption, refused, short or truncated datagram) and
    // RST_ERROR leave the length at -1.
    EReadStatus recvfrom(sockaddr* addr, CPacket& packet) const;

    // Integer ioctl / socket option of the socket, -1 on failure.
    int ioctlQuery(int type) const;
    int sockoptQuery(int level, int option) const;

    // Measures the round trip to an SRT server: sends probe requests from
    // a socket of its own and waits for the echo. Returns milliseconds.
    // Throws CUDTException 5003 (bad address length), 1000/1003 (socket
    // set-up), 6003 (no answer in time).
    static int ping(const sockaddr* addr, int addrlen);

    // Probe wire format (word 3 of the header) and schedule.
    static constexpr uint32_t PING_REQUEST_ID = 0xFFFFFFFFu;
    static constexpr uint32_t PING_REPLY_ID = 0xFFFFFFFEu;
    static constexpr uint64_t PING_INTERVAL_US = 250000;
    static constexpr uint64_t PING_TIMEOUT_US = 1000999;

    int getIPversion() const { return m_iIPversion; }
    int getSockAddrSize() const { return m_iSockAddrSize; }
    int getSocket() const { return m_iSocket; }

private:
    void setUDPSockOpt();

    int m_iIPversion;       // AF_INET or AF_INET6
    int m_iSockAddrSize;    // 16 or 28: address length of every send/receive
    int m_iSocket;          // UDP socket descriptor, -1 when none
    mutable int m_iIpTTL;   // -1: leave the system's value
    mutable int m_iIpToS;   // -1: leave the system's value
    int m_iSndBufSize;
    int m_iRcvBufSize;
    sockaddr_in6 m_BindAddr; // bound local address (room for IPv6)
    socklen_t m_BindAddrLen;
};

#endif
