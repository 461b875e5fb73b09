// Network start-up and the announce loop: learn the internal address on the
// route to the master server, bind the one UDP socket of the transfer, and
// announce the session until the master server names the peer.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "DatagramClassify.h"
#include "EngineLog.h"
#include "NetThread.h"
#include "SocketUtil.h"

namespace
{

constexpr int UDP_BUFFER_SIZE = 10485760; // 10 MiB, asked of the kernel for both directions
constexpr size_t ANNOUNCE_RECEIVE_BUFFER = 65536;
constexpr long ANNOUNCE_WAIT_SECONDS = 1;
constexpr std::chrono::milliseconds REJECT_PAUSE{1000};

bool ResolveIPv4(const std::string& host, in_addr& out)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return false;
    out = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

} // namespace

NetThread::PhaseEnd NetThread::StartNetwork(uint8_t announcement[proto::SESSION_PACKET_SIZE])
{
    proto::SessionPacket packet;
    packet.sessionId = m_sessionId;
    packet.version = proto::PROTO_CLIENT_VERSION;

    int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);

    m_app.PostStatus("Initializing network...");

    const wxString host = wxString::FromUTF8(m_masterHost.c_str());
    in_addr serverIp;
    if (!ResolveIPv4(m_masterHost, serverIp))
    {
        if (probe >= 0)
            close(probe);
        m_app.PostError("ERROR_MASTER_RESOLVE", "Unable to resolve master server hostname (" + host + ")");
        return PhaseEnd::FAILED;
    }

    sockaddr_in serverAddr;
    std::memset(&serverAddr, 0, sizeof serverAddr);
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_addr = serverIp;
    serverAddr.sin_port = htons(m_masterPort);
    ENGINE_LOG("%s: Connecting to server at %s:%d\n", DottedAddress(serverIp.s_addr).c_str(), m_masterPort);

    if (connect(probe, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) != 0)
    {
        if (probe >= 0)
            close(probe);
        m_app.PostError("ERROR_MASTER_CONNECT", "Unable to connect to master server hostname (" + host + ")");
        return PhaseEnd::FAILED;
    }

    sockaddr_in local;
    socklen_t localLen = sizeof local;
    if (getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    {
        close(probe);
        m_app.PostError("ERROR_SOCKET_GETSOCKNAME", "Unable to obtain local address");
        return PhaseEnd::FAILED;
    }
    close(probe);
    packet.internal.addr = local.sin_addr.s_addr;

    m_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int size = UDP_BUFFER_SIZE;
    if (setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        ENGINE_LOG("%s: Could not set send buffer size to %d\n", size);
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        ENGINE_LOG("%s: Could not set recieve buffer size to %d\n", size);
    // The kernel silently cuts the request to its own limit: keep what it granted.
    socklen_t grantedLen = sizeof m_receiveBufferGranted;
    if (getsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &m_receiveBufferGranted, &grantedLen) != 0)
        m_receiveBufferGranted = 0;

    sockaddr_in any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    {
        m_app.PostError("ERROR_SOCKET_BIND", "Unable to bind local address");
        return PhaseEnd::FAILED;
    }

    sockaddr_in bound;
    socklen_t boundLen = sizeof bound;
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
    {
        m_app.PostError("ERROR_SOCKET_GETSOCKNAME2", "Unable to obtain local port");
        return PhaseEnd::FAILED;
    }
    packet.internal.port = bound.sin_port;
    ENGINE_LOG("%s: INT: %s:%d\n", DottedAddress(packet.internal.addr).c_str(), ntohs(bound.sin_port));

    proto::PackSessionPacket(packet, announcement);
    m_serverAddr = serverAddr;
    m_app.PostStatus("Communicating with master server...");
    return PhaseEnd::NEXT;
}

// A stop ends the pause at once.
void NetThread::PauseUnlessStopped(std::chrono::milliseconds length)
{
    const auto until = std::chrono::steady_clock::now() + length;
    while (ShouldRun())
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        const int woken = WaitWoken(m_wake.Fd(), static_cast<long>(left.count()));
        if (woken > 0)
            m_wake.Clear();
        else if (woken < 0)
        {
            // Without the wake descriptor the pause is only slept out.
            std::this_thread::sleep_for(left);
            return;
        }
    }
}

NetThread::PhaseEnd NetThread::Announce(const uint8_t announcement[proto::SESSION_PACKET_SIZE], PeerInfo& peer)
{
    std::vector<uint8_t> buffer(ANNOUNCE_RECEIVE_BUFFER);
    bool answered = false;

    while (ShouldRun())
    {
        m_app.PostStatus("Waiting for other client...");

        ENGINE_LOG("%s: Sending PROTO_SESSION_ANNOUNCE\n");
        if (sendto(m_socket, announcement, proto::SESSION_PACKET_SIZE, 0,
                   reinterpret_cast<const sockaddr*>(&m_serverAddr), sizeof m_serverAddr) == -1)
        {
            ENGINE_LOG("%s: Failed, aborting\n");
            m_app.PostError("ERROR_MASTER_SENDTO", "Unable to communicate with master server");
            return PhaseEnd::FAILED;
        }

        // Wait up to a second for the master server. The peer may already be punching: its
        // datagrams are dropped without delaying the answer that may wait behind them. A stop
        // ends the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ANNOUNCE_WAIT_SECONDS);
        ssize_t len = -1;
        sockaddr_in from;
        bool timedOut = false;
        for (;;)
        {
            const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now()).count());
            const int ready = WaitForSocket(std::max(0L, left));
            if (ready < 0)
            {
                m_app.PostError("ERROR_MASTER_SELECT", "Unable to communicate with master server");
                return PhaseEnd::FAILED;
            }
            if (!ShouldRun())
                break;
            if (ready == 0)
            {
                if (std::chrono::steady_clock::now() < deadline)
                    continue; // woken, but not stopped
                timedOut = true;
                break;
            }
            socklen_t fromLen = sizeof from;
            len = recvfrom(m_socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (len >= 0 && (fromLen < sizeof from || from.sin_family != AF_INET || !SameAddress(from, m_serverAddr)))
            {
                ENGINE_LOG("%s: Got unexpected packet\n");
                continue;
            }
            break;
        }
        if (!ShouldRun())
            break;
        if (timedOut)
        {
            ENGINE_LOG("%s: select() timed out, retrying\n");
            continue;
        }
        if (len < 0)
        {
            ENGINE_LOG("%s: recvfrom() failed, retrying\n");
            PauseUnlessStopped(REJECT_PAUSE);
            continue;
        }

        const proto::MasterAnswer answer =
            proto::ClassifyMasterAnswer(buffer.data(), static_cast<size_t>(len), m_sessionId);
        if (answer.kind == proto::MasterAnswerKind::OBSOLETE)
        {
            m_app.PostObsolete(proto::PROTO_CLIENT_VERSION, answer.obsolete.latestVersion);
            return PhaseEnd::STOPPED;
        }
        if (answer.kind != proto::MasterAnswerKind::PEER_INFO)
        {
            if (answer.kind == proto::MasterAnswerKind::BAD_SIZE)
                ENGINE_LOG("%s: Packet has unexpected size\n");
            else if (answer.kind == proto::MasterAnswerKind::BAD_MAGIC)
                ENGINE_LOG("%s: Packet has bad magic\n");
            else
                ENGINE_LOG("%s: Packet has invalid session id\n");
            PauseUnlessStopped(REJECT_PAUSE);
            continue;
        }

        peer.internal = MakeAddress(answer.peerInfo.internal);
        peer.external = MakeAddress(answer.peerInfo.external);
        answered = true;
        break;
    }

    if (!answered || !ShouldRun())
    {
        ENGINE_LOG("%s: Control called us to exit\n");
        return PhaseEnd::STOPPED;
    }

    ENGINE_LOG("%s: Got peer info\nINT: %s:%d\nEXT: %s:%d\n\n",
               DottedAddress(peer.internal.sin_addr.s_addr).c_str(), ntohs(peer.internal.sin_port),
               DottedAddress(peer.external.sin_addr.s_addr).c_str(), ntohs(peer.external.sin_port));
    return PhaseEnd::NEXT;
}
