#pragma once

// Small helpers over the POSIX socket calls the engine uses.

#include <netinet/in.h>

#include <string>

#include "Protocol.h"

// Switches a socket into (on) or out of non-blocking mode; 0 on success, -1 on failure.
int SetSocketNonBlocking(int socket, bool on);

// Waits until the socket is readable, for at most the given time:
// 1 readable, 0 timed out, -1 failed.
int WaitReadable(int socket, long seconds, long microseconds);

// Waits until the socket is readable or the wake descriptor (-1: none) is, for at most the given
// time: 1 the socket is readable, 0 timed out or woken only, -1 failed. Whether the wake
// descriptor was readable is left in woken; taking what it holds is the caller's.
int WaitReadableOrWoken(int socket, int wakeFd, long microseconds, bool& woken);

// The count of datagrams the kernel dropped at the socket (mostly for want of buffer room);
// false when the kernel does not report it.
bool SocketDropCount(int socket, uint32_t& drops);

sockaddr_in MakeAddress(const proto::Endpoint& endpoint);
proto::Endpoint EndpointOf(const sockaddr_in& address);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

// Dotted form of an address in network order.
std::string DottedAddress(uint32_t netAddress);
