#include "UtpPair.h"

#include <arpa/inet.h>

#include <cstddef>

#include "FuzzCheck.h"
#include "UtpFuzzInput.h"

namespace fuzz
{

namespace
{

// Addresses from the benchmarking range; nothing here touches a network.
constexpr uint32_t OUR_ADDRESS = 0xC6120001;      // 198.18.0.1
constexpr uint32_t PEER_ADDRESS = 0xC6120002;     // 198.18.0.2
constexpr uint32_t STRANGER_ADDRESS = 0xC6120003; // 198.18.0.3
constexpr uint16_t OUR_PORT = 40001;
constexpr uint16_t PEER_PORT = 40002;
constexpr uint16_t STRANGER_PORT = 40003;

// Our side's buffers, as the network thread sets them.
constexpr int OUR_BUFFER = 10485760; // 10 MiB
// What one write offers; the library takes what its window allows.
constexpr size_t WRITE_CHUNK = 65536;
constexpr uint8_t WRITE_FILL = 0x5A;
// The honest setup's exchanges end well within this many rounds.
constexpr int MAX_SETUP_ROUNDS = 16;
constexpr uint64_t START_US = 1000000;
constexpr uint64_t US_PER_MS = 1000;
// A linear congruential generator: the libraries' random numbers, the same on every run.
constexpr uint32_t RANDOM_START = 0x2545F491;
constexpr uint32_t RANDOM_MULTIPLIER = 1664525;
constexpr uint32_t RANDOM_INCREMENT = 1013904223;

sockaddr_in Address(uint32_t address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

bool SameAddress(const sockaddr* from, socklen_t len, const sockaddr_in& expected)
{
    if (from == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || from->sa_family != AF_INET)
        return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    return in->sin_addr.s_addr == expected.sin_addr.s_addr && in->sin_port == expected.sin_port;
}

} // namespace

UtpPair::UtpPair() : m_nowUs(START_US), m_random(RANDOM_START)
{
    Start(m_us, true, OUR_ADDRESS, OUR_PORT);
    Start(m_peer, false, PEER_ADDRESS, PEER_PORT);
    utp_context_set_option(m_us.context, UTP_SNDBUF, OUR_BUFFER);
    utp_context_set_option(m_us.context, UTP_RCVBUF, OUR_BUFFER);
}

UtpPair::~UtpPair()
{
    utp_destroy(m_us.context);
    utp_destroy(m_peer.context);
}

void UtpPair::Start(Side& s, bool ours, uint32_t address, uint16_t port)
{
    s.pair = this;
    s.ours = ours;
    s.address = Address(address, port);
    s.context = utp_init(2);
    utp_context_set_userdata(s.context, &s);
    utp_set_callback(s.context, UTP_SENDTO, &SendTo);
    utp_set_callback(s.context, UTP_ON_FIREWALL, &Firewall);
    utp_set_callback(s.context, UTP_ON_ACCEPT, &Accept);
    utp_set_callback(s.context, UTP_ON_READ, &Ignore);
    utp_set_callback(s.context, UTP_ON_STATE_CHANGE, &StateChange);
    utp_set_callback(s.context, UTP_ON_ERROR, &Error);
    utp_set_callback(s.context, UTP_GET_READ_BUFFER_SIZE, &Ignore);
    utp_set_callback(s.context, UTP_ON_OVERHEAD_STATISTICS, &Ignore);
    utp_set_callback(s.context, UTP_GET_MILLISECONDS, &Milliseconds);
    utp_set_callback(s.context, UTP_GET_MICROSECONDS, &Microseconds);
    utp_set_callback(s.context, UTP_GET_RANDOM, &Random);
}

UtpPair::Side& UtpPair::SideOf(utp_callback_arguments* a)
{
    return *static_cast<Side*>(utp_context_get_userdata(a->context));
}

uint64 UtpPair::SendTo(utp_callback_arguments* a)
{
    Side& from = SideOf(a);
    UtpPair& pair = *from.pair;
    Side& to = from.ours ? pair.m_peer : pair.m_us;
    // What goes anywhere but the other side (resets to a stranger) is lost on the way.
    if (!SameAddress(a->address, a->address_len, to.address))
        return 0;
    to.inbox.emplace_back(a->buf, a->buf + a->len);
    if (!from.ours && a->len >= utp_input::UTP_HEADER)
        pair.m_latestPeerHeader.assign(a->buf, a->buf + utp_input::UTP_HEADER);
    return 0;
}

// Each side takes connections only from the other, as the network thread takes them only
// from its peer.
uint64 UtpPair::Firewall(utp_callback_arguments* a)
{
    const Side& s = SideOf(a);
    const Side& other = s.ours ? s.pair->m_peer : s.pair->m_us;
    return SameAddress(a->address, a->address_len, other.address) ? 0 : 1;
}

uint64 UtpPair::Accept(utp_callback_arguments* a)
{
    Side& s = SideOf(a);
    if (s.socket == nullptr)
        s.socket = a->socket;
    return 0;
}

uint64 UtpPair::StateChange(utp_callback_arguments* a)
{
    Side& s = SideOf(a);
    if (a->socket != s.socket)
        return 0;
    if (a->state == UTP_STATE_CONNECT)
        s.connected = true;
    if (a->state == UTP_STATE_DESTROYING)
        s.socket = nullptr;
    return 0;
}

uint64 UtpPair::Error(utp_callback_arguments* a)
{
    Side& s = SideOf(a);
    if (a->socket == s.socket)
        s.connected = false;
    return 0;
}

uint64 UtpPair::Ignore(utp_callback_arguments*)
{
    return 0;
}

uint64 UtpPair::Milliseconds(utp_callback_arguments* a)
{
    return SideOf(a).pair->m_nowUs / US_PER_MS;
}

uint64 UtpPair::Microseconds(utp_callback_arguments* a)
{
    return SideOf(a).pair->m_nowUs;
}

uint64 UtpPair::Random(utp_callback_arguments* a)
{
    uint32_t& r = SideOf(a).pair->m_random;
    r = r * RANDOM_MULTIPLIER + RANDOM_INCREMENT;
    return r;
}

// Every datagram in an allocation of exactly its size, so that the address sanitizer sees
// any read past its end; the library then sends its deferred acknowledgements, as the
// network thread has it do after every batch.
void UtpPair::Hand(Side& to, const uint8_t* data, size_t len, const sockaddr_in& from)
{
    const Piece datagram(data, len);
    utp_process_udp(to.context, datagram.Data(), datagram.Size(), reinterpret_cast<const sockaddr*>(&from),
                    sizeof from);
}

void UtpPair::Deliver(Side& to)
{
    const Side& from = to.ours ? m_peer : m_us;
    for (size_t n = to.inbox.size(); n > 0 && !to.inbox.empty(); --n)
    {
        const std::vector<uint8_t> d = std::move(to.inbox.front());
        to.inbox.pop_front();
        Hand(to, d.data(), d.size(), from.address);
    }
    utp_issue_deferred_acks(to.context);
}

void UtpPair::DeliverToUs()
{
    Deliver(m_us);
}

void UtpPair::DeliverToPeer()
{
    Deliver(m_peer);
}

void UtpPair::StepClock(uint32_t ms)
{
    m_nowUs += static_cast<uint64_t>(ms) * US_PER_MS;
    utp_check_timeouts(m_us.context);
    utp_check_timeouts(m_peer.context);
}

void UtpPair::Lose(bool toUs, size_t index)
{
    std::deque<std::vector<uint8_t>>& queue = toUs ? m_us.inbox : m_peer.inbox;
    if (!queue.empty())
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index % queue.size()));
}

void UtpPair::OpenFromUs()
{
    m_us.socket = utp_create_socket(m_us.context);
    utp_setsockopt(m_us.socket, UTP_SNDBUF, OUR_BUFFER);
    utp_setsockopt(m_us.socket, UTP_RCVBUF, OUR_BUFFER);
    utp_connect(m_us.socket, reinterpret_cast<const sockaddr*>(&m_peer.address), sizeof m_peer.address);
    DeliverToPeer();
}

void UtpPair::OpenFromPeer()
{
    m_peer.socket = utp_create_socket(m_peer.context);
    utp_connect(m_peer.socket, reinterpret_cast<const sockaddr*>(&m_us.address), sizeof m_us.address);
    DeliverToUs();
}

bool UtpPair::Connect()
{
    OpenFromUs();
    for (int round = 0; round < MAX_SETUP_ROUNDS && !(m_us.connected && m_peer.socket != nullptr); ++round)
    {
        DeliverToUs();
        DeliverToPeer();
    }
    return m_us.connected && m_peer.socket != nullptr;
}

void UtpPair::Write(Side& s)
{
    static const std::vector<uint8_t> chunk(WRITE_CHUNK, WRITE_FILL);
    if (s.socket != nullptr && !s.closed)
        utp_write(s.socket, const_cast<uint8_t*>(chunk.data()), chunk.size());
}

void UtpPair::PeerWrites()
{
    Write(m_peer);
    // A packet the peer sends on an accepted connection also ends its wait for our first data.
    for (int round = 0; round < MAX_SETUP_ROUNDS && !(m_us.inbox.empty() && m_peer.inbox.empty()); ++round)
    {
        DeliverToUs();
        DeliverToPeer();
    }
}

void UtpPair::WeWrite()
{
    Write(m_us);
}

void UtpPair::WeClose()
{
    if (m_us.socket == nullptr || m_us.closed)
        return;
    m_us.closed = true;
    utp_close(m_us.socket);
}

void UtpPair::PeerCloses()
{
    if (m_peer.socket != nullptr && !m_peer.closed)
    {
        m_peer.closed = true;
        utp_close(m_peer.socket);
    }
    DeliverToUs();
}

void UtpPair::FromPeer(const Piece& datagram)
{
    Hand(m_us, datagram.Data(), datagram.Size(), m_peer.address);
    utp_issue_deferred_acks(m_us.context);
}

void UtpPair::FromStranger(const Piece& datagram)
{
    Hand(m_us, datagram.Data(), datagram.Size(), Address(STRANGER_ADDRESS, STRANGER_PORT));
    utp_issue_deferred_acks(m_us.context);
}

} // namespace fuzz
