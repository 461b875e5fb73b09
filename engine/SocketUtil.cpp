#include "SocketUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstring>

int SetSocketNonBlocking(int socket, bool on)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags == -1)
        return -1;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, wanted) == -1 ? -1 : 0;
}

int WaitReadable(int socket, long seconds, long microseconds)
{
    if (socket < 0 || socket >= FD_SETSIZE)
        return -1;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(socket, &readSet);
    constexpr long MICROSECONDS_PER_SECOND = 1000000;
    timeval tv;
    tv.tv_sec = seconds + microseconds / MICROSECONDS_PER_SECOND;
    tv.tv_usec = microseconds % MICROSECONDS_PER_SECOND;
    const int result = select(socket + 1, &readSet, nullptr, nullptr, &tv);
    if (result < 0)
        return -1;
    return result > 0 ? 1 : 0;
}

int WaitReadableOrWoken(int socket, int wakeFd, long microseconds, bool& woken)
{
    woken = false;
    if (socket < 0)
        return -1;
    if (microseconds < 0)
        microseconds = 0;
    constexpr long MICROSECONDS_PER_SECOND = 1000000;
    constexpr long NANOSECONDS_PER_MICROSECOND = 1000;
    const timespec limit{microseconds / MICROSECONDS_PER_SECOND,
                         (microseconds % MICROSECONDS_PER_SECOND) * NANOSECONDS_PER_MICROSECOND};
    // A descriptor of -1 is passed over.
    pollfd fds[2] = {{socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (ppoll(fds, 2, &limit, nullptr) < 0)
        return -1;
    woken = (fds[1].revents & POLLIN) != 0;
    if ((fds[0].revents & POLLNVAL) != 0)
        return -1;
    // As select does, a pending error counts as readable: the receive that follows takes it.
    return (fds[0].revents & (POLLIN | POLLERR)) != 0 ? 1 : 0;
}

bool SocketDropCount(int socket, uint32_t& drops)
{
    uint32_t memoryInfo[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof memoryInfo;
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memoryInfo, &len) != 0
        || len < static_cast<socklen_t>((SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)))
        return false;
    drops = memoryInfo[SK_MEMINFO_DROPS];
    return true;
}

sockaddr_in MakeAddress(const proto::Endpoint& endpoint)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = endpoint.addr;
    a.sin_port = endpoint.port;
    return a;
}

proto::Endpoint EndpointOf(const sockaddr_in& address)
{
    return proto::Endpoint{address.sin_addr.s_addr, address.sin_port};
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string DottedAddress(uint32_t netAddress)
{
    char text[INET_ADDRSTRLEN] = {0};
    in_addr a;
    a.s_addr = netAddress;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}
