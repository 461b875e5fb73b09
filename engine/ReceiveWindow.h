#pragma once

// The receive window the uTP library advertises to the peer.
//
// The window has to cover what a path holds in flight (rate times round trip: 1.25 MB at
// 100 mbit/s and 100 ms), which can be far more than the kernel lets the UDP socket
// buffer (about 208 KiB on a default desktop kernel). That is harmless where a path's
// bottleneck paces the packets, as on every real path: they arrive spread over the round
// trip and the receive loop takes them as they come. Only where a whole window can arrive
// at once (loopback, a fast LAN) does it overflow the socket's buffer.
//
// A larger window than the path needs buys nothing and lets bigger bursts at the socket's
// buffer where packets are not paced. So the window starts at
// 1 MiB (enough for 100 mbit/s up to 80 ms), and once the first round trip has been timed
// it grows to what that round trip needs at up to 800 mbit/s, at most 10 MiB. From there
// it follows the kernel's own evidence: whenever the socket has dropped datagrams for want
// of room, the window is halved (from what the library can have in flight at most), down
// to a share of the buffer the kernel granted, which always fits; after a spell without
// drops it doubles again, up to what the round trip needs.

#include <chrono>
#include <cstdint>

class ReceiveWindow
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int32_t LARGEST = 10485760; // 10 MiB
    static constexpr int32_t FIRST = 1048576;    // before a round trip is known
    static constexpr int64_t COVERED_BYTES_PER_SECOND = 100000000; // 800 mbit/s
    // The kernel reports twice the usable size it granted; a quarter of the report fits a
    // whole window with the datagrams' bookkeeping.
    static constexpr int32_t KERNEL_BUFFER_SHARE = 4;
    static constexpr int32_t FALLBACK_FLOOR = 65536;
    // The library never has more than 1023 packets of 1382 bytes in flight, whatever the
    // window says.
    static constexpr int32_t MOST_IN_FLIGHT = 1023 * 1382;
    static constexpr std::chrono::milliseconds REGROW_AFTER{1000};

    // kernelGranted: the SO_RCVBUF the kernel reports for the socket, 0 when unknown.
    explicit ReceiveWindow(int32_t kernelGranted = 0);

    // The first round trip timed on the path.
    void OnRoundTrip(std::chrono::microseconds roundTrip);

    // The socket's drop count as the kernel reports it (it only grows), seen at `now`.
    void OnDropCount(uint32_t drops, Clock::time_point now);

    int32_t Size() const { return m_size; }
    int32_t Floor() const { return m_floor; }
    int32_t Ceiling() const { return m_ceiling; }

private:
    int32_t m_floor;
    int32_t m_ceiling;
    int32_t m_size;
    uint32_t m_drops = 0;
    bool m_dropsKnown = false;
    Clock::time_point m_lastChange{};
};
