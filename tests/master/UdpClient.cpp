/*
 * Gives a test a UDP socket bound to loopback on a port the system picks, and speaks the master
 * server's session protocol through it. The constructor keeps the bound address as an Endpoint. On
 * failure the socket stays -1, which IsOpen reports. Announce packs one session packet and sends
 * it. Receive takes one datagram at a time, and AnnounceUntilPaired combines the two, announcing
 * again each time a receive wait runs out.
 */
#include "UdpClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_master
{

namespace
{

constexpr size_t MAX_DATAGRAM = 65536;
constexpr int MAX_SKIPPED_PER_ATTEMPT = 64;

} // namespace

UdpClient::UdpClient()
{
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_socket < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the system pick a port, and getsockname then reads back
    // the chosen one.
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        close(m_socket);
        m_socket = -1;
        return;
    }
    // Address and port are stored in network byte order, as the socket structure holds them.
    m_endpoint = {a.sin_addr.s_addr, a.sin_port};
}

UdpClient::~UdpClient()
{
    if (m_socket >= 0)
        close(m_socket);
}

proto::Endpoint UdpClient::GetEndpoint() const
{
    return m_endpoint;
}

void UdpClient::SendRaw(const void* data, size_t length, const sockaddr_in& to)
{
    sendto(m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void UdpClient::Announce(const sockaddr_in& master, uint64_t sessionId, const proto::Endpoint& internal,
                         uint32_t version)
{
    proto::SessionPacket p;
    p.sessionId = sessionId;
    p.version = version;
    p.internal = internal;
    uint8_t out[proto::SESSION_PACKET_SIZE];
    proto::PackSessionPacket(p, out);
    SendRaw(out, sizeof out, master);
}

bool UdpClient::Receive(std::vector<uint8_t>& out, int timeoutMs)
{
    pollfd pfd{m_socket, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return false;
    // The buffer is grown to the largest possible datagram first so nothing is cut short, then
    // shrunk to the length actually read.
    out.resize(MAX_DATAGRAM);
    const ssize_t n = recv(m_socket, out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0)
        return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

bool UdpClient::AnnounceUntilPaired(const sockaddr_in& master, uint64_t sessionId, const proto::Endpoint& internal,
                                    proto::SessionPacket& answer, uint32_t version, int attempts, int retryMs)
{
    std::vector<uint8_t> d;
    for (int i = 0; i < attempts; ++i)
    {
        Announce(master, sessionId, internal, version);
        // Each attempt reads at most 64 datagrams, each within retryMs. A receive timeout ends the
        // attempt and leads to a new announcement. Only a session packet that unpacks and names
        // this session returns true.
        for (int skipped = 0; skipped < MAX_SKIPPED_PER_ATTEMPT && Receive(d, retryMs); ++skipped)
            if (proto::UnpackSessionPacket(d.data(), d.size(), answer) && answer.sessionId == sessionId)
                return true;
    }
    return false;
}

} // namespace testing_master
