#pragma once

// Two contexts of the uTP library in this process, ours and an honest peer's,
// joined by queues on a clock of our own: nothing moves unless the caller
// delivers, steps the clock or writes. The fuzz target brings our connection to
// a state through honest traffic, then hands our side datagrams of its own
// among the honest ones.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <utp.h>

#include "FuzzInput.h"

namespace fuzz
{

class UtpPair
{
public:
    UtpPair();
    ~UtpPair();
    UtpPair(const UtpPair&) = delete;
    UtpPair& operator=(const UtpPair&) = delete;

    // Honest steps, each bounded.
    void OpenFromUs();       // our connect request, delivered to the peer
    void OpenFromPeer();     // the peer's connect request, delivered to us and answered
    bool Connect();          // OpenFromUs, then honest traffic until both ends are connected
    void PeerWrites();       // the peer's data, delivered to us and acknowledged
    void WeWrite();          // our data, queued for the peer
    void WeClose();          // at most once, never after our connection is gone
    void PeerCloses();       // the peer's end, delivered to us

    void DeliverToUs();      // what was queued for us when called
    void DeliverToPeer();    // what was queued for the peer when called
    void StepClock(uint32_t ms); // both libraries look at their time-outs
    // One honest datagram queued for us (or for the peer) is lost: the one at `index`,
    // modulo the queue's length; nothing when the queue is empty.
    void Lose(bool toUs, size_t index);

    // Datagrams of the caller's own, as the network thread hands them to the library.
    void FromPeer(const Piece& datagram);
    void FromStranger(const Piece& datagram);

    // What the setup reached.
    bool WeHaveAConnection() const { return m_us.socket != nullptr; }
    size_t QueuedForUs() const { return m_us.inbox.size(); }
    size_t QueuedForPeer() const { return m_peer.inbox.size(); }

    // The header of the latest honest datagram the peer sent us; empty before the first.
    const std::vector<uint8_t>& LatestPeerHeader() const { return m_latestPeerHeader; }

private:
    struct Side
    {
        UtpPair* pair;
        bool ours;
        utp_context* context = nullptr;
        sockaddr_in address{};
        utp_socket* socket = nullptr; // the connection this side opened or accepted first
        bool connected = false;
        bool closed = false;
        std::deque<std::vector<uint8_t>> inbox;
    };

    static Side& SideOf(utp_callback_arguments* a);
    static uint64 SendTo(utp_callback_arguments* a);
    static uint64 Firewall(utp_callback_arguments* a);
    static uint64 Accept(utp_callback_arguments* a);
    static uint64 StateChange(utp_callback_arguments* a);
    static uint64 Error(utp_callback_arguments* a);
    static uint64 Ignore(utp_callback_arguments* a);
    static uint64 Milliseconds(utp_callback_arguments* a);
    static uint64 Microseconds(utp_callback_arguments* a);
    static uint64 Random(utp_callback_arguments* a);

    void Start(Side& s, bool ours, uint32_t address, uint16_t port);
    void Deliver(Side& to);
    void Hand(Side& to, const uint8_t* data, size_t len, const sockaddr_in& from);
    void Write(Side& s);

    Side m_us;
    Side m_peer;
    uint64_t m_nowUs;
    uint32_t m_random;
    std::vector<uint8_t> m_latestPeerHeader;
};

} // namespace fuzz
