#pragma once

// Small helpers over the POSIX socket calls the engine uses.

#include <netinet/in.h>

#include <string>

#include "Protocol.h"

// Switches a socket into (on) or out of non-blocking mode; 0 on success, -1 on failure.
int SetSocketNonBlocking(int socket, bool on);

// Waits until the socket is readable or the wake descriptor (-1: none) is, for at most the given
// time: 1 the socket is readable, 0 timed out or woken only, -1 failed. Whether the wake
// descriptor was readable is left in woken; taking what it holds is the caller's. A signal
// handled on the calling thread meanwhile does not end the wait.
int WaitReadableOrWoken(int socket, int wakeFd, long microseconds, bool& woken);

// Waits until the wake descriptor is readable, for at most the given time: 1 woken, 0 timed
// out (also when there is no wake descriptor, -1), -1 failed. Taking what it holds is the caller's.
int WaitWoken(int wakeFd, long microseconds);

// The count of datagrams the kernel dropped at the socket (mostly for want of buffer room);
// false when the kernel does not report it.
bool SocketDropCount(int socket, uint32_t& drops);

sockaddr_in MakeAddress(const proto::Endpoint& endpoint);
proto::Endpoint EndpointOf(const sockaddr_in& address);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

// Dotted form of an address in network order.
std::string DottedAddress(uint32_t netAddress);
