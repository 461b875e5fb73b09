#include "SocketUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

int SetSocketNonBlocking(int socket, bool on)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags == -1)
        return -1;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, wanted) == -1 ? -1 : 0;
}

namespace
{

// ppoll for at most the given time: the count of ready descriptors, 0 when the time passed, -1
// on failure. A signal handled on the calling thread cuts ppoll short; that is no failure, and
// the rest of the time is waited out. Every pass waits only for what is left, so even a stream
// of signals ends the wait at its deadline.
int PollFor(pollfd* fds, nfds_t count, long microseconds)
{
    using Clock = std::chrono::steady_clock;
    constexpr long MICROSECONDS_PER_SECOND = 1000000;
    constexpr long NANOSECONDS_PER_MICROSECOND = 1000;
    if (microseconds < 0)
        microseconds = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(microseconds);
    for (;;)
    {
        const timespec limit{microseconds / MICROSECONDS_PER_SECOND,
                             (microseconds % MICROSECONDS_PER_SECOND) * NANOSECONDS_PER_MICROSECOND};
        const int ready = ppoll(fds, count, &limit, nullptr);
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            return -1;
        microseconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
        if (microseconds <= 0)
        {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = 0;
            return 0;
        }
    }
}

} // namespace

int WaitReadableOrWoken(int socket, int wakeFd, long microseconds, bool& woken)
{
    woken = false;
    if (socket < 0)
        return -1;
    // A descriptor of -1 is passed over.
    pollfd fds[2] = {{socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (PollFor(fds, 2, microseconds) < 0)
        return -1;
    woken = (fds[1].revents & POLLIN) != 0;
    if ((fds[0].revents & POLLNVAL) != 0)
        return -1;
    // As select does, a pending error counts as readable: the receive that follows takes it.
    return (fds[0].revents & (POLLIN | POLLERR)) != 0 ? 1 : 0;
}

int WaitWoken(int wakeFd, long microseconds)
{
    pollfd fd{wakeFd, POLLIN, 0};
    if (PollFor(&fd, 1, microseconds) < 0 || (fd.revents & POLLNVAL) != 0)
        return -1;
    return (fd.revents & POLLIN) != 0 ? 1 : 0;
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
