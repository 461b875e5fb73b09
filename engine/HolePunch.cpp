// NAT hole punching: greet both of the peer's addresses until one of them
// acknowledges, answering every valid greeting on the way.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cinttypes>

#include <wx/utils.h>

#include "DatagramClassify.h"
#include "EngineLog.h"
#include "NetThread.h"
#include "SocketUtil.h"

namespace
{

constexpr size_t PUNCH_RECEIVE_BUFFER = 8192;
constexpr long PUNCH_WAIT_MICROSECONDS = 100000;
constexpr unsigned long SECOND_HELLO_DELAY_MS = 100;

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
    uint8_t hello[proto::HELLO_SIZE];
    proto::Hello greeting;
    greeting.sessionId = m_sessionId;
    proto::PackHello(greeting, hello);

    SendDatagram(m_socket, hello, sizeof hello, peer.internal);
    wxMilliSleep(SECOND_HELLO_DELAY_MS);
    SendDatagram(m_socket, hello, sizeof hello, peer.external);

    uint8_t buffer[PUNCH_RECEIVE_BUFFER];
    bool acknowledged = false;
    while (ShouldRun())
    {
        const int ready = WaitReadable(m_socket, 0, PUNCH_WAIT_MICROSECONDS);
        if (ready == 0)
        {
            SendDatagram(m_socket, hello, sizeof hello, peer.internal);
            SendDatagram(m_socket, hello, sizeof hello, peer.external);
            continue;
        }
        if (ready < 0)
        {
            ENGINE_LOG("%s: select() failed, aborting\n");
            m_app.PostError("ERROR_REMOTE_SELECT", "Unable to communicate with other client");
            return PhaseEnd::FAILED;
        }

        sockaddr_in from;
        socklen_t fromLen = sizeof from;
        const ssize_t len = recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (len < 0 || fromLen < sizeof from || from.sin_family != AF_INET)
            continue;

        if (AnswerHello(buffer, static_cast<size_t>(len), from))
            continue;

        // The peer has punched through already and asks for a uTP connection. Punching goes on
        // until our own acknowledgement arrives; the request is kept for the uTP phase, so the
        // peer need not wait for its library to send it again.
        if (proto::IsUtpConnectRequest(buffer, static_cast<size_t>(len)) &&
            (SameAddress(from, peer.internal) || SameAddress(from, peer.external)))
        {
            m_pendingConnect.assign(buffer, buffer + len);
            m_pendingConnectFrom = from;
            continue;
        }

        if (proto::ClassifyPunchDatagram(buffer, static_cast<size_t>(len), m_sessionId).kind ==
            proto::PunchDatagramKind::HELLO_ACK)
        {
            // The acknowledgement's contents are not examined: its source decides.
            ENGINE_LOG("%s: Got HELLO_ACK from peer\n");
            if (SameAddress(from, peer.internal))
            {
                peerAddr = peer.internal;
                acknowledged = true;
                break;
            }
            if (SameAddress(from, peer.external))
            {
                peerAddr = peer.external;
                acknowledged = true;
                break;
            }
            ENGINE_LOG("%s: Unknown remote address for HELLO_ACK\n");
        }
    }

    if (!acknowledged || !ShouldRun())
    {
        ENGINE_LOG("%s: Control called us to exit\n");
        return PhaseEnd::STOPPED;
    }
    ENGINE_LOG("%s: Peer address is %s:%d\n", DottedAddress(peerAddr.sin_addr.s_addr).c_str(),
               ntohs(peerAddr.sin_port));
    return PhaseEnd::NEXT;
}
