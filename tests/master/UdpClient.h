#pragma once

// A UDP socket on 127.0.0.1 that plays a client of the master server.

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "Protocol.h"

namespace testing_master
{

class UdpClient
{
public:
    UdpClient(); // binds 127.0.0.1 with a port the system chooses
    ~UdpClient();

    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    bool IsOpen() const { return m_socket >= 0; }
    int Socket() const { return m_socket; }
    proto::Endpoint GetEndpoint() const; // as the master server sees it

    void SendRaw(const void* data, size_t length, const sockaddr_in& to);
    void Announce(const sockaddr_in& master, uint64_t sessionId, const proto::Endpoint& internal,
                  uint32_t version = proto::PROTO_CLIENT_VERSION);

    // Receives one datagram, waiting at most `timeoutMs` (0: only what is
    // already queued). False when none came.
    bool Receive(std::vector<uint8_t>& out, int timeoutMs);

    // Announces about every `retryMs` until a PROTO_SESSION_PEERINFO for
    // `sessionId` arrives, at most `attempts` times. Other datagrams are skipped.
    bool AnnounceUntilPaired(const sockaddr_in& master, uint64_t sessionId, const proto::Endpoint& internal,
                             proto::SessionPacket& answer, uint32_t version = proto::PROTO_CLIENT_VERSION,
                             int attempts = 10, int retryMs = 1000);

private:
    int m_socket = -1;
    proto::Endpoint m_endpoint;
};

} // namespace testing_master
