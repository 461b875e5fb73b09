// The uTP connection driver: a uTP connection over the punched UDP socket.
//
// How the engine's operations map onto the libutp API in use:
//
//   UTP_Create(sendto, userdata, addr)  utp_init(2) once per thread, with the thread as the
//                                       context's user data (utp_context_set_userdata), the
//                                       send-to hook as UTP_SENDTO, then utp_create_socket; the
//                                       hook's datagrams are held and sent together, in order,
//                                       before every wait (DatagramBatch)
//   UTP_GetSendToUserData(socket)       utp_context_get_userdata(utp_get_context(socket))
//   UTP_SetCallbacks(socket, table, ud) utp_set_callback on the context: UTP_ON_READ,
//                                       UTP_ON_STATE_CHANGE, UTP_ON_ERROR, UTP_GET_READ_BUFFER_SIZE,
//                                       UTP_ON_OVERHEAD_STATISTICS; each callback is handed the
//                                       socket itself, which was the per-socket user data
//   UTP_SetSockopt(SO_SNDBUF/SO_RCVBUF) utp_context_set_option and utp_setsockopt with
//                                       UTP_SNDBUF / UTP_RCVBUF
//   UTP_Connect(socket)                 utp_connect(socket, peerAddr, 16)
//   UTP_IsIncomingUTP(incoming, ...)    utp_process_udp, with UTP_ON_FIREWALL (only the peer may
//                                       connect, from either of its two addresses) and
//                                       UTP_ON_ACCEPT (the incoming-connection callback)
//   UTP_Write(socket, count) + on_write utp_write(socket, bytes, count): the library copies what
//                                       its window takes and returns how many bytes that was;
//                                       the rest is offered again at its next writable report
//   UTP_CheckTimeouts()                 utp_check_timeouts(ctx) after every wait, and
//                                       utp_issue_deferred_acks(ctx) after every batch of datagrams
//   UTP_Close(socket)                   utp_close(socket), at most once, never after destruction
//   (random numbers)                    UTP_GET_RANDOM, from the system's secure generator
//
// Where the library differs from the older one: a connection accepted from the peer cannot
// carry data until the peer has sent some on it, and nothing reports when it can. So each end
// writes only on the connection it opened itself (the active socket), which reports connected,
// and reads from every connection alike; its file bytes therefore always travel in order on one
// connection.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include <utp.h>

#include "EngineLog.h"
#include "NetThread.h"
#include "SecureRandom.h"
#include "SocketUtil.h"
#include "TransferErrors.h"

namespace
{

constexpr int UTP_SEND_BUFFER = 10485760; // 10 MiB
// The library's receive buffer; the window it advertises is narrowed below it through the
// read-buffer report (ReceiveWindow).
constexpr int UTP_RECEIVE_BUFFER = ReceiveWindow::LARGEST;
constexpr size_t MAX_DATAGRAM = 8192;
constexpr long UTP_WAIT_MICROSECONDS = 100000;
constexpr int MAX_DATAGRAMS_PER_PASS = 512;
constexpr size_t MAX_CONNECTIONS = 8;
// After the transfer has ended the thread stays a moment to acknowledge or refuse the peer's
// last packets (one retransmission included), so the peer need not wait for its own
// retransmissions to time out. The application's stop ends it at once.
constexpr auto LINGER_MINIMUM = std::chrono::milliseconds(1200);
constexpr auto LINGER_LIMIT = std::chrono::milliseconds(2000);
// The receiving side's orderly end tells the sending side that the whole file arrived. Once it
// is on its way the thread resends it until it is acknowledged, for at most this long, also
// when the application stops it at once (its window is gone by then; only the process stays).
constexpr auto ORDERLY_END_LIMIT = std::chrono::milliseconds(5000);
static_assert(ORDERLY_END_LIMIT >= LINGER_LIMIT, "the orderly end is resent at least as long as any linger");
// A person who gives the transfer up ends the peer's connections with resets, sent a few
// times over a moment in case one is lost; the peer shows its error at once instead of
// waiting for silence.
constexpr int RESET_ROUNDS = 3;
constexpr auto RESET_INTERVAL = std::chrono::milliseconds(40);
// A receiving side that gave its transfer up answers the peer's packets with resets this long,
// so that the sending side learns of the failure at its next packet.
constexpr auto REFUSE_TIME = std::chrono::milliseconds(2000);

// The library sends a keep-alive on a connection idle this long; a peer silent for much
// longer than that has gone.
constexpr auto LIBRARY_KEEPALIVE = std::chrono::seconds(29);
constexpr auto PEER_SILENCE_LIMIT = std::chrono::seconds(60);
constexpr auto LONGEST_PEER_SILENCE = std::chrono::seconds(90);
static_assert(PEER_SILENCE_LIMIT > LIBRARY_KEEPALIVE && PEER_SILENCE_LIMIT <= LONGEST_PEER_SILENCE,
              "an idle connection's keep-alives must keep it, a vanished peer must not");
// The sending side offers its file as soon as its own connection is up, which the library
// gives up after about 21 seconds; a receiving side paired with another receiving side
// would otherwise wait for an offer for ever, each keeping the other alive.
constexpr auto OFFER_WAIT_LIMIT = std::chrono::seconds(60);

using transfer_error::LOST_CODE;
using transfer_error::LOST_TEXT;


NetThread* ThreadOf(utp_callback_arguments* a)
{
    return static_cast<NetThread*>(utp_context_get_userdata(a->context));
}

} // namespace

const NetThread::WaitLimits NetThread::DEFAULT_WAIT_LIMITS{PEER_SILENCE_LIMIT, OFFER_WAIT_LIMIT};

struct UtpHooks
{
    static uint64 SendTo(utp_callback_arguments* a)
    {
        NetThread* t = ThreadOf(a);
        if (!t->m_utpShuttingDown && !t->m_abandoned)
            t->SendTo(a->buf, a->len, a->address, a->address_len);
        return 0;
    }

    static uint64 Firewall(utp_callback_arguments* a)
    {
        // 0 accepts the connection, anything else refuses it silently.
        return ThreadOf(a)->AllowIncoming(a->address, a->address_len) ? 0 : 1;
    }

    static uint64 Accept(utp_callback_arguments* a)
    {
        NetThread* t = ThreadOf(a);
        if (!t->m_utpShuttingDown)
            t->OnIncomingConnection(a->socket);
        return 0;
    }

    static uint64 Read(utp_callback_arguments* a)
    {
        NetThread* t = ThreadOf(a);
        if (!t->m_utpShuttingDown)
            t->OnRead(a->socket, a->buf, a->len);
        return 0;
    }

    static uint64 StateChange(utp_callback_arguments* a)
    {
        NetThread* t = ThreadOf(a);
        if (!t->m_utpShuttingDown)
            t->OnStateChange(a->socket, a->state);
        return 0;
    }

    static uint64 Error(utp_callback_arguments* a)
    {
        NetThread* t = ThreadOf(a);
        if (!t->m_utpShuttingDown)
            t->OnError(a->socket, a->error_code);
        return 0;
    }

    // Every delivered byte is consumed inside the read callback: nothing is held unread.
    // The report narrows the advertised window (the receive buffer less this) to the
    // receive window's size.
    static uint64 ReadBufferSize(utp_callback_arguments* a)
    {
        return static_cast<uint64>(UTP_RECEIVE_BUFFER - ThreadOf(a)->m_receiveWindow.Size());
    }

    static uint64 Overhead(utp_callback_arguments*) { return 0; }

    static uint64 Random(utp_callback_arguments* a)
    {
        uint32_t value = 0;
        // The library needs a number now; the transfer fails at the end of the pass.
        if (!FillSecureRandom(&value, sizeof value))
            ThreadOf(a)->m_randomFailed = true;
        return value;
    }
};

void NetThread::SendTo(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen)
{
    if (to != nullptr && toLen == static_cast<socklen_t>(sizeof(sockaddr_in)) && to->sa_family == AF_INET)
    {
        sockaddr_in address;
        std::memcpy(&address, to, sizeof address);
        NotePeerConnection(data, len, address);
        m_sendBatch.Add(data, len, address);
        return;
    }
    // A failed send counts as a datagram lost on the way.
    (void)sendto(m_socket, data, len, 0, to, toLen);
}

void NetThread::NotePeerConnection(const uint8_t* data, size_t len, const sockaddr_in& to)
{
    uint16_t id = 0;
    if (!IsPeerAddress(to) || !proto::UnpackUtpConnectionId(data, len, id))
        return;
    for (const PeerConnectionId& known : m_peerConnectionIds)
        if (known.id == id && SameAddress(known.address, to))
            return;
    // Each connection shows one id; a few more than the connections kept is plenty.
    if (m_peerConnectionIds.size() < 2 * MAX_CONNECTIONS)
        m_peerConnectionIds.push_back(PeerConnectionId{to, id});
}

// The library has been released: nothing else goes to the peer from these connections.
void NetThread::ResetPeer()
{
    for (int round = 0; round < RESET_ROUNDS; ++round)
    {
        if (round > 0)
            std::this_thread::sleep_for(RESET_INTERVAL);
        for (const PeerConnectionId& known : m_peerConnectionIds)
        {
            uint8_t reset[proto::UTP_RESET_SIZE];
            proto::PackUtpReset(known.id, reset);
            (void)sendto(m_socket, reset, sizeof reset, 0, reinterpret_cast<const sockaddr*>(&known.address),
                         sizeof known.address);
        }
    }
    ENGINE_LOG("%s: Reset the peer's connections\n");
}

int NetThread::WaitForSocket(long microseconds)
{
    bool woken = false;
    const int ready = WaitReadableOrWoken(m_socket, m_wake.Fd(), microseconds, woken);
    if (woken)
        m_wake.Clear();
    return ready;
}

bool NetThread::AllowIncoming(const sockaddr* from, socklen_t fromLen) const
{
    if (from == nullptr || fromLen < static_cast<socklen_t>(sizeof(sockaddr_in)) || from->sa_family != AF_INET)
        return false;
    if (!IsPeerAddress(*reinterpret_cast<const sockaddr_in*>(from)))
        return false;
    return m_connections.size() < MAX_CONNECTIONS;
}

NetThread::Connection* NetThread::FindConnection(utp_socket* socket)
{
    for (Connection& c : m_connections)
        if (c.socket == socket)
            return &c;
    return nullptr;
}

NetThread::PhaseEnd NetThread::RunUtp(const sockaddr_in& peerAddr)
{
    m_peerAddr = peerAddr;
    (void)SetSocketNonBlocking(m_socket, true);
    m_sendBatch = DatagramBatch(m_socket);
    m_datagramBuffer.resize(MAX_JOINED_RECEIVE);
    EnableJoinedReceive(m_socket);

    m_utpContext = utp_init(2);
    utp_context_set_userdata(m_utpContext, this);
    utp_set_callback(m_utpContext, UTP_SENDTO, &UtpHooks::SendTo);
    utp_set_callback(m_utpContext, UTP_ON_FIREWALL, &UtpHooks::Firewall);
    utp_set_callback(m_utpContext, UTP_ON_ACCEPT, &UtpHooks::Accept);
    utp_set_callback(m_utpContext, UTP_ON_READ, &UtpHooks::Read);
    utp_set_callback(m_utpContext, UTP_ON_STATE_CHANGE, &UtpHooks::StateChange);
    utp_set_callback(m_utpContext, UTP_ON_ERROR, &UtpHooks::Error);
    utp_set_callback(m_utpContext, UTP_GET_READ_BUFFER_SIZE, &UtpHooks::ReadBufferSize);
    utp_set_callback(m_utpContext, UTP_ON_OVERHEAD_STATISTICS, &UtpHooks::Overhead);
    utp_set_callback(m_utpContext, UTP_GET_RANDOM, &UtpHooks::Random);

    // Set on the context, so that accepted connections get the same sizes.
    m_receiveWindow = ReceiveWindow(m_receiveBufferGranted);
    FollowSocketDrops();
    utp_context_set_option(m_utpContext, UTP_SNDBUF, UTP_SEND_BUFFER);
    utp_context_set_option(m_utpContext, UTP_RCVBUF, UTP_RECEIVE_BUFFER);

    m_utpSocket = utp_create_socket(m_utpContext);
    m_connections.push_back(Connection{m_utpSocket, true, false, false, false, false, {}, {}});
    utp_setsockopt(m_utpSocket, UTP_SNDBUF, UTP_SEND_BUFFER);
    utp_setsockopt(m_utpSocket, UTP_RCVBUF, UTP_RECEIVE_BUFFER);
    m_connectStarted = ReceiveWindow::Clock::now();
    utp_connect(m_utpSocket, reinterpret_cast<const sockaddr*>(&m_peerAddr), sizeof m_peerAddr);
    // A connection request that arrived while punching was held for this moment.
    if (!m_pendingConnect.empty() && !IsPeerAddress(m_pendingConnectFrom))
        m_pendingConnect.clear();
    RetryPendingConnect();

    m_utpStarted = std::chrono::steady_clock::now();
    m_lastHeard = m_utpStarted;

    PhaseEnd end = PhaseEnd::STOPPED;
    while (ShouldRun())
    {
        if (!m_sendMode)
        {
            PickUpDecision();
            FollowCommit();
        }

        m_sendBatch.Flush();
        // The person's answer and the application's stop end the wait at once. While the file
        // sent is read again, the wait only looks for datagrams between its slices.
        const int ready = WaitForSocket(CheckingSentFile() ? 0 : UTP_WAIT_MICROSECONDS);
        utp_check_timeouts(m_utpContext);
        RetryPendingConnect();
        CheckWaits();
        ContinueSentFileCheck();
        if (ready == 0)
            continue;
        if (ready < 0)
        {
            ENGINE_LOG("%s: select() failed, aborting\n");
            m_app.PostError("ERROR_REMOTE_SELECT", "Unable to communicate with other client");
            end = PhaseEnd::FAILED;
            break;
        }
        DrainSocket();
    }
    if (end == PhaseEnd::STOPPED)
        ENGINE_LOG("%s: Signaled to exit\n");
    // A stop while the received file is being committed waits for the commit: a file that got
    // its name meanwhile has arrived, and the sending side is told so.
    if (m_commit && !EndCommit())
        ENGINE_LOG("%s: The received file was given up before it got its name\n");
    if (end == PhaseEnd::STOPPED && !m_abandoned && (m_selfStopped || OrderlyEndUnacknowledged()))
        Linger();
    // A transfer stopped midway leaves no part of the file behind.
    DiscardTarget();
    const bool givenUp = m_stopRequested.load(std::memory_order_acquire) && !m_transferOver;

    // What the library has sent so far leaves; then its sockets are released without a
    // word to the peer or to the engine.
    m_sendBatch.Flush();
    m_utpShuttingDown = true;
    utp_destroy(m_utpContext);
    m_utpContext = nullptr;
    m_utpSocket = nullptr;
    m_connections.clear();
    if (givenUp)
        ResetPeer();
    if (m_abandoned && end == PhaseEnd::STOPPED && !m_stopRequested.load(std::memory_order_acquire))
        RefusePeer();
    return end;
}

// Gives the transfer up when the peer has gone quiet, when no offer comes, or when the
// library could not draw a random number.
void NetThread::CheckWaits()
{
    if (m_transferOver)
        return;
    if (m_randomFailed)
    {
        FailTransfer("ERROR_RANDOM", "The system's random number generator failed");
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // While the received file is committed the sending side has nothing left to say (its
    // library keeps no keep-alive on a connection it has ended): the commit's end ends the wait.
    const bool silent = !m_commit && now - m_lastHeard >= m_waitLimits.peerSilence;
    const bool noOffer = !m_sendMode && !m_offerReceived && now - m_utpStarted >= m_waitLimits.offerWait;
    if (silent || noOffer)
        FailTransfer(LOST_CODE, LOST_TEXT);
}

// The receiving side's failure: nothing more goes to the peer from these connections, not even
// an orderly end, which the sending side would take for the receiver's success.
void NetThread::Abandon()
{
    m_abandoned = true;
    m_running.store(false, std::memory_order_release);
}

void NetThread::RefusePeer()
{
    m_utpContext = utp_init(2);
    utp_context_set_userdata(m_utpContext, this);
    utp_set_callback(m_utpContext, UTP_SENDTO, &UtpHooks::SendTo);
    utp_set_callback(m_utpContext, UTP_GET_RANDOM, &UtpHooks::Random);
    // No accept callback: the library drops connection requests and resets everything else.
    m_abandoned = false;
    m_utpShuttingDown = false;
    m_refusing = true;
    const auto until = std::chrono::steady_clock::now() + REFUSE_TIME;
    while (!m_stopRequested.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
    {
        m_sendBatch.Flush();
        const int ready = WaitForSocket(UTP_WAIT_MICROSECONDS);
        if (ready < 0)
            break;
        if (ready > 0)
            DrainSocket();
    }
    m_sendBatch.Flush();
    m_utpShuttingDown = true;
    utp_destroy(m_utpContext);
    m_utpContext = nullptr;
}

// Receiving side: our own connection, which carries our orderly end, is still there until the
// sending side has acknowledged that end.
bool NetThread::OrderlyEndUnacknowledged() const
{
    return m_endSentInOrder && std::any_of(m_connections.begin(), m_connections.end(),
                                           [](const Connection& c) { return c.own; });
}

// The application's stop ends the linger at once, unless our orderly end still waits for its
// acknowledgement.
void NetThread::Linger()
{
    CloseAll();
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const bool endPending = OrderlyEndUnacknowledged();
        if (m_stopRequested.load(std::memory_order_acquire) && !endPending)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= start + (endPending ? ORDERLY_END_LIMIT : LINGER_LIMIT) ||
            (m_connections.empty() && now >= start + LINGER_MINIMUM))
            break;
        m_sendBatch.Flush();
        const int ready = WaitForSocket(UTP_WAIT_MICROSECONDS);
        utp_check_timeouts(m_utpContext);
        if (ready < 0)
            break;
        if (ready > 0)
            DrainSocket();
    }
}

void NetThread::DrainSocket()
{
    for (int i = 0; i < MAX_DATAGRAMS_PER_PASS; ++i)
    {
        sockaddr_in from;
        size_t segmentSize = 0;
        const ssize_t len = ReceiveRun(m_socket, m_datagramBuffer.data(), m_datagramBuffer.size(), from, segmentSize);
        if (len < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            continue;
        }
        ForEachSegment(m_datagramBuffer.data(), static_cast<size_t>(len), segmentSize,
                       [&](const uint8_t* data, size_t datagramLen) {
                           // A datagram longer than any the peer sends is lost, as one lost on the way.
                           if (datagramLen <= MAX_DATAGRAM)
                               HandleDatagram(data, datagramLen, from);
                       });
    }
    FollowSocketDrops();
    if (m_utpContext != nullptr)
        utp_issue_deferred_acks(m_utpContext);
}

void NetThread::FollowSocketDrops()
{
    uint32_t drops = 0;
    if (SocketDropCount(m_socket, drops))
        m_receiveWindow.OnDropCount(drops, ReceiveWindow::Clock::now());
}

void NetThread::HandleDatagram(const uint8_t* data, size_t len, const sockaddr_in& from)
{
    if (m_refusing)
    {
        if (IsPeerAddress(from))
            utp_process_udp(m_utpContext, data, len, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        return;
    }
    // A peer still punching may not have seen our acknowledgement: answer it again.
    if (AnswerHello(data, len, from))
        return;
    // Only the peer reaches the library, from either of its two addresses: behind one router
    // with hairpin NAT each side may have fixed a different address of the other, and the
    // peer's connection then arrives from the address we did not fix.
    if (!IsPeerAddress(from) || len == proto::HELLO_ACK_SIZE)
        return;
    m_lastHeard = std::chrono::steady_clock::now();

    if (ReplacesAccepted(data, len, from))
    {
        m_pendingConnect.assign(data, data + len);
        m_pendingConnectFrom = from;
        return;
    }
    ProcessUtp(data, len, from);
}

// The peer asks again for a connection we accepted: our answer was lost, and the library
// ignores a repeated request while the old connection exists. The old one is dropped and the
// request handed over once the library has removed it. Any other request (a forger's, naming
// the peer's address) closes nothing: the library may accept it as a connection of its own,
// which ends alone, since the peer never sends anything on it.
bool NetThread::ReplacesAccepted(const uint8_t* data, size_t len, const sockaddr_in& from)
{
    proto::UtpConnectRequest request;
    if (!proto::UnpackUtpConnectRequest(data, len, request))
        return false;
    bool waiting = false;
    for (Connection& c : m_connections)
    {
        const bool repeated = !c.own && SameAddress(c.requestFrom, from) && c.request == request;
        if (repeated && !c.gotData && !c.stale)
        {
            c.stale = true;
            CloseConnection(c);
        }
        waiting = waiting || (repeated && c.stale);
    }
    return waiting;
}

// Hands a datagram to the library, noting which connection request it is, should the library
// accept a connection for it.
void NetThread::ProcessUtp(const uint8_t* data, size_t len, const sockaddr_in& from)
{
    m_request = proto::UtpConnectRequest{};
    (void)proto::UnpackUtpConnectRequest(data, len, m_request);
    m_requestFrom = from;
    utp_process_udp(m_utpContext, data, len, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

void NetThread::RetryPendingConnect()
{
    if (m_pendingConnect.empty())
        return;
    for (const Connection& c : m_connections)
        if (c.stale)
            return;
    std::vector<uint8_t> request;
    request.swap(m_pendingConnect);
    ProcessUtp(request.data(), request.size(), m_pendingConnectFrom);
    utp_issue_deferred_acks(m_utpContext);
}

void NetThread::OnIncomingConnection(utp_socket* socket)
{
    // The peer's connection: read from it, never written on (it cannot carry our data until
    // the peer has sent some, and our bytes stay on the connection we opened).
    m_connections.push_back(Connection{socket, false, false, false, false, false, m_requestFrom, m_request});
}

void NetThread::OnStateChange(utp_socket* socket, int state)
{
    Connection* c = FindConnection(socket);
    switch (state)
    {
    case UTP_STATE_CONNECT:
    case UTP_STATE_WRITABLE:
        if (socket != m_utpSocket)
            break;
        // Our connection request and its answer: the path's first timed round trip.
        if (state == UTP_STATE_CONNECT)
            m_receiveWindow.OnRoundTrip(std::chrono::duration_cast<std::chrono::microseconds>(
                ReceiveWindow::Clock::now() - m_connectStarted));
        FlushMessages();
        if (m_sendMode && state == UTP_STATE_CONNECT && !m_offerSent)
            SendFileOffer();
        else if (m_sendMode && m_file.IsOpened())
            SendMore();
        break;

    case UTP_STATE_EOF:
        if (!FromPeerStream(c))
            break;
        if (c != nullptr)
            c->gotData = true;
        if (!m_sendMode)
            OnEndOfStream();
        else if (m_transferOver)
            break;
        else if (m_allHandedOver)
        {
            // The receiving side ends its stream only once it has written the whole file.
            m_peerEnded = true;
            CompleteIfReceived();
        }
        else
            // The receiving side has ended the stream before the transfer was over.
            FailTransfer(LOST_CODE, LOST_TEXT);
        break;

    case UTP_STATE_DESTROYING:
    {
        // The library removes a connection this end closed once the peer has acknowledged
        // everything sent on it, the end of the stream included; after an error it says so first.
        const bool allAcknowledged = c != nullptr && c->own && c->closed && !c->errored && m_allHandedOver;
        const bool endsThread = m_transferOver && c != nullptr && (c->own || (c->closed && !c->stale));
        if (socket == m_utpSocket)
            m_utpSocket = nullptr;
        if (socket == m_peerStream)
            m_peerStream = nullptr;
        // The pointer is invalid once this callback returns.
        if (c != nullptr)
            m_connections.erase(m_connections.begin() + (c - m_connections.data()));
        if (allAcknowledged && !m_transferOver)
        {
            m_ownFinAcked = true;
            CompleteIfReceived();
        }
        else if (endsThread)
        {
            m_selfStopped = true;
            m_running.store(false, std::memory_order_release);
        }
        break;
    }

    default:
        break;
    }
}

// The peer's stream is the first connection the peer opened that brought anything: its
// messages, and to the receiving side the file. A later one (a request the peer did not make,
// from a forger naming its address) is closed when it brings anything, and ends nothing.
bool NetThread::FromPeerStream(Connection* c)
{
    if (c == nullptr || c->own)
        return true;
    if (m_peerStream == nullptr)
        m_peerStream = c->socket;
    if (c->socket == m_peerStream)
        return true;
    CloseConnection(*c);
    return false;
}

void NetThread::OnError(utp_socket* socket, int error)
{
    Connection* c = FindConnection(socket);
    if (c != nullptr)
    {
        c->errored = true;
        // A connection the peer never sent anything on (a request it did not make, or one it
        // has given up) carries no part of the transfer: it ends alone. After a reset the
        // library waits for the engine's close; after a time-out it has removed it itself.
        if (!c->own && !c->gotData)
        {
            const bool open = !c->closed;
            c->closed = true;
            if (c->socket == m_utpSocket)
                m_utpSocket = nullptr;
            if (open && error == UTP_ECONNRESET)
                utp_close(socket);
            return;
        }
    }
    if (m_commit)
    {
        // The whole file has arrived and is being committed: the commit's end ends the transfer.
        // The peer's library may well refuse a keep-alive on the stream it has ended.
        if (c != nullptr)
            CloseConnection(*c);
        return;
    }
    if (!m_transferOver)
        FailTransfer(LOST_CODE, LOST_TEXT);
    else
        CloseAll();
}

void NetThread::CloseConnection(Connection& c)
{
    if (c.closed)
        return;
    c.closed = true;
    if (c.socket == m_utpSocket)
        m_utpSocket = nullptr; // a closed socket is no longer the active one
    // A connection the peer never completed is removed by the library itself after an error.
    if (c.errored && !c.own && !c.gotData)
        return;
    utp_close(c.socket);
}

void NetThread::CloseActive()
{
    if (Connection* c = FindConnection(m_utpSocket))
        CloseConnection(*c);
}

void NetThread::CloseAll()
{
    for (Connection& c : m_connections)
        CloseConnection(c);
}
