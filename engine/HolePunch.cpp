// NAT hole punching: greet both of the peer's addresses until one of them
// acknowledges, answering every valid greeting on the way; give up when no
// acknowledgement has come within the punching time limit.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>

#include "DatagramClassify.h"
#include "EngineLog.h"
#include "NetThread.h"
#include "SocketUtil.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr size_t PUNCH_RECEIVE_BUFFER = 8192;
constexpr auto HELLO_INTERVAL = std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds SECOND_HELLO_DELAY{100};
// Enough to empty the socket of a burst; the pace of the greetings is checked after each.
constexpr int MAX_PUNCH_DATAGRAMS_PER_PASS = 256;

void SendDatagram(int socket, const uint8_t* data, size_t len, const sockaddr_in& to)
{
    // A lost greeting is like one lost on the way; the next round sends it again.
    (void)sendto(socket, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

} // namespace

// Answers a valid HELLO with a HELLO_ACK to its source, whatever that is.
// Returns whether the datagram was a HELLO (valid or not).
bool NetThread::AnswerHello(const uint8_t* data, size_t len, const sockaddr_in& from)
{
    const proto::PunchDatagram datagram = proto::ClassifyPunchDatagram(data, len, m_sessionId);
    if (!proto::IsHello(datagram.kind))
        return false;
    if (datagram.kind == proto::PunchDatagramKind::HELLO_BAD_MAGIC)
    {
        ENGINE_LOG("%s: Discarding packet, bad magic\n");
        return true;
    }
    if (datagram.kind == proto::PunchDatagramKind::HELLO_BAD_SESSION)
    {
        ENGINE_LOG("%s: Discarding packet, bad sessionId. Got %016" PRIu64 " expected %016" PRIu64 "\n",
                   datagram.hello.sessionId, m_sessionId);
        return true;
    }
    proto::HelloAck ack;
    ack.sessionId = m_sessionId;
    ack.source = EndpointOf(from);
    uint8_t out[proto::HELLO_ACK_SIZE];
    proto::PackHelloAck(ack, out);
    SendDatagram(m_socket, out, sizeof out, from);
    return true;
}

NetThread::PhaseEnd NetThread::Punch(const PeerInfo& peer, sockaddr_in& peerAddr)
{
    m_peerAddresses = peer;

    uint8_t hello[proto::HELLO_SIZE];
    proto::Hello greeting;
    greeting.sessionId = m_sessionId;
    proto::PackHello(greeting, hello);

    const Clock::time_point giveUpAt = Clock::now() + m_punchTimeLimit;
    SendDatagram(m_socket, hello, sizeof hello, peer.internal);
    PauseUnlessStopped(SECOND_HELLO_DELAY);
    SendDatagram(m_socket, hello, sizeof hello, peer.external);

    // The greetings keep a fixed pace whatever arrives: a steady stream of other datagrams
    // must not silence them, or a peer that missed our first ones would never answer.
    Clock::time_point nextHelloAt = Clock::now() + HELLO_INTERVAL;
    uint8_t buffer[PUNCH_RECEIVE_BUFFER];
    PunchResult result = PunchResult::PUNCHING;
    while (result == PunchResult::PUNCHING && ShouldRun())
    {
        Clock::time_point now = Clock::now();
        if (now >= giveUpAt)
        {
            result = PunchResult::TIMED_OUT;
            break;
        }
        if (now >= nextHelloAt)
        {
            SendDatagram(m_socket, hello, sizeof hello, peer.internal);
            SendDatagram(m_socket, hello, sizeof hello, peer.external);
            // A pass that came late sends one round, not the rounds it missed: the next one
            // keeps the pace, or comes a full interval after this one if the pace was lost.
            nextHelloAt += HELLO_INTERVAL;
            if (nextHelloAt <= now)
                nextHelloAt = now + HELLO_INTERVAL;
        }

        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
            std::min(nextHelloAt, giveUpAt) - now);
        const int ready = WaitForSocket(std::max<long>(0, static_cast<long>(wait.count())));
        if (ready == 0)
            continue;
        if (ready < 0)
        {
            ENGINE_LOG("%s: select() failed, aborting\n");
            m_app.PostError("ERROR_REMOTE_SELECT", "Unable to communicate with other client");
            return PhaseEnd::FAILED;
        }

        // Drain what has arrived, until the socket is empty, the peer is fixed or the next
        // greeting is due.
        for (int i = 0; i < MAX_PUNCH_DATAGRAMS_PER_PASS && result == PunchResult::PUNCHING; ++i)
        {
            sockaddr_in from;
            socklen_t fromLen = sizeof from;
            const ssize_t len = recvfrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (len >= 0 && fromLen >= sizeof from && from.sin_family == AF_INET)
                result = HandlePunchDatagram(buffer, static_cast<size_t>(len), from, peerAddr);
            if (Clock::now() >= nextHelloAt)
                break;
        }
    }

    if (result == PunchResult::TIMED_OUT && ShouldRun())
    {
        ENGINE_LOG("%s: No HELLO_ACK from peer in %lld ms, giving up\n",
                   static_cast<long long>(m_punchTimeLimit.count()));
        m_app.PostError("ERROR_REMOTE_TIMEOUT",
                        "No answer from other client. The two networks may not allow a direct connection");
        return PhaseEnd::STOPPED;
    }
    if (result != PunchResult::ACKNOWLEDGED || !ShouldRun())
    {
        ENGINE_LOG("%s: Control called us to exit\n");
        return PhaseEnd::STOPPED;
    }
    ENGINE_LOG("%s: Peer address is %s:%d\n", DottedAddress(peerAddr.sin_addr.s_addr).c_str(),
               ntohs(peerAddr.sin_port));
    return PhaseEnd::NEXT;
}

NetThread::PunchResult NetThread::HandlePunchDatagram(const uint8_t* data, size_t len, const sockaddr_in& from,
                                                      sockaddr_in& peerAddr)
{
    if (AnswerHello(data, len, from))
        return PunchResult::PUNCHING;

    // The peer has punched through already and asks for a uTP connection. Punching goes on
    // until our own acknowledgement arrives; the request is kept for the uTP phase, so the
    // peer need not wait for its library to send it again.
    if (proto::IsUtpConnectRequest(data, len) && IsPeerAddress(from))
    {
        m_pendingConnect.assign(data, data + len);
        m_pendingConnectFrom = from;
        return PunchResult::PUNCHING;
    }

    if (proto::ClassifyPunchDatagram(data, len, m_sessionId).kind != proto::PunchDatagramKind::HELLO_ACK)
        return PunchResult::PUNCHING;

    // The acknowledgement's contents are not examined: its source decides.
    ENGINE_LOG("%s: Got HELLO_ACK from peer\n");
    if (SameAddress(from, m_peerAddresses.internal))
    {
        peerAddr = m_peerAddresses.internal;
        return PunchResult::ACKNOWLEDGED;
    }
    if (SameAddress(from, m_peerAddresses.external))
    {
        peerAddr = m_peerAddresses.external;
        return PunchResult::ACKNOWLEDGED;
    }
    ENGINE_LOG("%s: Unknown remote address for HELLO_ACK\n");
    return PunchResult::PUNCHING;
}

bool NetThread::IsPeerAddress(const sockaddr_in& address) const
{
    return SameAddress(address, m_peerAddresses.internal) || SameAddress(address, m_peerAddresses.external);
}
