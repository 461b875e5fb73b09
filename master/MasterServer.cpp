/*
 * Runs the UDP rendezvous socket: Open binds it, then Run waits in ppoll for up to a second at a
 * time and hands each readable moment to ReceiveBatch. ReceiveBatch reads datagrams without
 * blocking and passes each one through HandleDatagram to AnswerDatagram. AnswerDatagram updates
 * the session table and builds any reply without touching the socket, and SendTo sends that reply
 * back to the datagram's source. Sessions are expired after every wait, so idle ones go even when
 * no traffic arrives. Open must succeed before Run is called.
 */
#include "MasterServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Protocol.h"
#include "ShutdownSignal.h"

namespace master
{

namespace
{

constexpr size_t RECEIVE_BUFFER_SIZE = 65536;      // larger than any UDP payload
constexpr int SOCKET_BUFFER_SIZE = 4 * 1024 * 1024; // rides out bursts of announcements
constexpr int DATAGRAMS_PER_BATCH = 1024;          // then the loop looks at its flag again
constexpr long WAIT_SECONDS = 1;                   // idle sessions are swept at least this often

// Both arguments are in network byte order, as sockaddr_in holds them, so only the port is
// converted; if inet_ntop fails, the address part stays "?".
std::string EndpointText(uint32_t netAddr, uint16_t netPort)
{
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = netAddr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(netPort));
}

std::string EndpointText(const proto::Endpoint& e)
{
    return EndpointText(e.addr, e.port);
}

} // namespace

// The receive buffer is allocated once, at the size of the largest UDP payload, and every datagram
// reuses it.
MasterServer::MasterServer(const Options& options, size_t sessionCapacity)
    : m_options(options),
      m_buffer(RECEIVE_BUFFER_SIZE),
      m_sessions(sessionCapacity)
{
}

MasterServer::~MasterServer()
{
    // m_socket stays -1 until Open creates it, so a server that never opened closes nothing.
    if (m_socket >= 0)
        close(m_socket);
}

bool MasterServer::Open(std::string& error)
{
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_socket < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }

    // Not fatal: the system's default buffer only loses more under a flood.
    const int size = SOCKET_BUFFER_SIZE;
    // The result is ignored on purpose, because the socket still works with the system's default
    // buffer size.
    setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.port);
    // The bind address is parsed again here, so Open also rejects a bad address in an Options
    // value that was built without ParseOptions.
    if (inet_pton(AF_INET, m_options.bindAddress.c_str(), &addr.sin_addr) != 1)
    {
        error = "not an IPv4 address: " + m_options.bindAddress;
        return false;
    }
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        error = "bind " + EndpointText(addr.sin_addr.s_addr, addr.sin_port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof m_bound;
    // With port 0 the system picks the port, and getsockname is the only way to learn which one it
    // picked.
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_bound), &len) != 0)
    {
        error = std::string("getsockname: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string MasterServer::GetBoundText() const
{
    return EndpointText(m_bound.sin_addr.s_addr, m_bound.sin_port);
}

bool MasterServer::Run(const sigset_t& waitMask)
{
    // Because the shutdown signals can only arrive inside ppoll, a signal that arrives is seen
    // here on the next pass and is never lost between this test and the wait.
    while (!ShutdownRequested())
    {
        pollfd pfd{};
        pfd.fd = m_socket;
        pfd.events = POLLIN;
        const timespec timeout{WAIT_SECONDS, 0};
        // ppoll swaps in waitMask only for the length of the wait, so SIGINT and SIGTERM are
        // delivered there and make ppoll fail with EINTR.
        const int ready = ppoll(&pfd, 1, &timeout, &waitMask);
        if (ready < 0)
        {
            // An interrupted wait skips this pass's expiry and goes straight back to the flag
            // test.
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "velmora-master: ppoll: %s\n", std::strerror(errno));
            return false;
        }
        if (ready > 0)
            ReceiveBatch();
        // This runs after a timeout as well as after traffic, so a session idle past its limit
        // goes within about one wait interval.
        m_sessions.Expire(Clock::now());
    }
    return true;
}

void MasterServer::ReceiveBatch()
{
    uint8_t* buffer = m_buffer.data();
    const size_t size = m_buffer.size();
    // The batch is capped so that steady traffic cannot keep the loop from checking the shutdown
    // flag and expiring sessions.
    for (int i = 0; i < DATAGRAMS_PER_BATCH; ++i)
    {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC: the result is the datagram's real length, so an
        // oversized one can never pass for a short one.
        const ssize_t n = recvfrom(m_socket, buffer, size, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        // A negative result ends the batch, since the socket was opened without blocking and
        // MSG_DONTWAIT is set.
        if (n < 0)
            return; // drained (EAGAIN), or a pending error that the next read clears
        // A datagram with a non-IPv4 source, or one larger than the buffer, is skipped and the
        // next one is read.
        if (fromLen != sizeof from || from.sin_family != AF_INET || static_cast<size_t>(n) > size)
            continue;
        HandleDatagram(buffer, static_cast<size_t>(n), from);
    }
}

void MasterServer::HandleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from)
{
    // The answer buffer lives on the stack and is sized by MAX_ANSWER_SIZE, which is the length of
    // the longest packet AnswerDatagram can write.
    uint8_t out[MAX_ANSWER_SIZE];
    const size_t answerLength = AnswerDatagram(data, length, from, Clock::now(), out);
    if (answerLength > 0)
        SendTo(out, answerLength, from);
}

size_t MasterServer::AnswerDatagram(const uint8_t* data, size_t length, const sockaddr_in& from,
                                    Clock::time_point now, uint8_t (&out)[MAX_ANSWER_SIZE])
{
    proto::SessionPacket announce;
    // Datagrams that fail to unpack or carry the wrong magic get no answer at all.
    if (!proto::UnpackSessionPacket(data, length, announce) || announce.magic != proto::PROTO_MAGIC)
        return 0;

    // Obsolete clients are answered before the table is touched, so they never take up a session;
    // with the default minVersion of 0, no version is below it.
    if (announce.version < m_options.minVersion)
    {
        proto::ObsoletePacket obsolete;
        obsolete.latestVersion = m_options.latestVersion;
        proto::PackObsoletePacket(obsolete, out);
        return proto::OBSOLETE_PACKET_SIZE;
    }

    ClientInfo client;
    client.internal = announce.internal;
    // The external endpoint comes from the datagram's source address, not from the packet, so it
    // is the address the peer must reach.
    client.external = {from.sin_addr.s_addr, from.sin_port};

    const AnnounceResult result = m_sessions.Announce(announce.sessionId, client, now);
    // A client that is still waiting, or that found its session full, gets no reply and simply
    // announces again.
    if (result.outcome != AnnounceOutcome::PAIRED)
        return 0;
    // newlyPaired is set only by the announcement that completes the pair, so each pairing is
    // logged once even though both clients keep announcing.
    if (result.newlyPaired)
        LogPairing(announce.sessionId, result.peer, client);

    proto::SessionPacket answer;
    answer.sessionId = announce.sessionId;
    answer.version = announce.version; // the announcer's own version, echoed
    answer.internal = result.peer.internal;
    answer.external = result.peer.external;
    proto::PackSessionPacket(answer, out);
    return proto::SESSION_PACKET_SIZE;
}

void MasterServer::SendTo(const uint8_t* data, size_t length, const sockaddr_in& to)
{
    // A lost answer is mended by the client's next announcement.
    sendto(m_socket, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void MasterServer::LogPairing(uint64_t sessionId, const ClientInfo& a, const ClientInfo& b)
{
    // The session id prints as 16 zero-padded hexadecimal digits.
    std::printf("velmora-master: paired session %016" PRIx64 ": %s (internal %s) with %s (internal %s)\n",
                sessionId, EndpointText(a.external).c_str(), EndpointText(a.internal).c_str(),
                EndpointText(b.external).c_str(), EndpointText(b.internal).c_str());
    std::fflush(stdout);
}

} // namespace master
