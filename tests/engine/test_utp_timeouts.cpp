// The uTP library as the engine is built with it, two contexts in this process joined by
// a simulated path on a simulated clock: every datagram takes one step of 1 ms, and the
// test decides which ones are lost. After a spell in which every acknowledgement is lost,
// the retransmission time-out must come back to its floor, so that the next lost packet
// is sent again within about a second, not after the spell's length and more.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <utp.h>

#include "ByteOrder.h"

namespace
{

constexpr uint64_t STEP_US = 1000;
constexpr uint64_t US_PER_MS = 1000;
constexpr size_t HEADER_SIZE = 20; // a uTP packet's fixed header
constexpr size_t SEQ_NR_OFFSET = 16;
constexpr uint8_t TYPE_DATA = 0;
constexpr int TYPE_SHIFT = 4;
constexpr int SENDER = 0;
constexpr int RECEIVER = 1;
constexpr uint16_t FIRST_PORT = 40001;
constexpr int MAX_STEPS = 100000; // 100 s of simulated time: every loop ends

struct Datagram
{
    int to;
    std::vector<uint8_t> bytes;
};

struct Path;

struct Endpoint
{
    Path* path;
    int index;
    utp_context* context;
    sockaddr_in address;
    utp_socket* socket = nullptr;
    bool connected = false;
    bool failed = false;
    size_t received = 0;
};

// A data packet from the sender: its sequence number, or -1 for anything else.
int DataSequence(const Datagram& d)
{
    if (d.to != RECEIVER || d.bytes.size() <= HEADER_SIZE || (d.bytes[0] >> TYPE_SHIFT) != TYPE_DATA)
        return -1;
    return ntohs(wire::GetNet16(d.bytes.data() + SEQ_NR_OFFSET));
}

struct Path
{
    uint64_t nowUs = STEP_US;
    std::vector<Datagram> inFlight;
    Endpoint ends[2];
    // Called for every datagram sent, with the time it was sent.
    std::function<void(const Datagram&, uint64_t)> watch;

    static Endpoint& Of(utp_callback_arguments* a)
    {
        return *static_cast<Endpoint*>(utp_context_get_userdata(a->context));
    }

    static uint64 SendTo(utp_callback_arguments* a)
    {
        Endpoint& e = Of(a);
        Datagram d{1 - e.index, std::vector<uint8_t>(a->buf, a->buf + a->len)};
        if (e.path->watch)
            e.path->watch(d, e.path->nowUs);
        e.path->inFlight.push_back(std::move(d));
        return 0;
    }
    static uint64 Milliseconds(utp_callback_arguments* a) { return Of(a).path->nowUs / US_PER_MS; }
    static uint64 Microseconds(utp_callback_arguments* a) { return Of(a).path->nowUs; }
    static uint64 Accept(utp_callback_arguments* a)
    {
        Of(a).socket = a->socket;
        return 0;
    }
    static uint64 Read(utp_callback_arguments* a)
    {
        Of(a).received += a->len;
        return 0;
    }
    static uint64 StateChange(utp_callback_arguments* a)
    {
        if (a->state == UTP_STATE_CONNECT)
            Of(a).connected = true;
        return 0;
    }
    static uint64 Error(utp_callback_arguments* a)
    {
        Of(a).failed = true;
        return 0;
    }

    Path()
    {
        for (int i = 0; i < 2; ++i)
        {
            Endpoint& e = ends[i];
            e.path = this;
            e.index = i;
            std::memset(&e.address, 0, sizeof e.address);
            e.address.sin_family = AF_INET;
            e.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            e.address.sin_port = htons(static_cast<uint16_t>(FIRST_PORT + i));
            e.context = utp_init(2);
            utp_context_set_userdata(e.context, &e);
            utp_set_callback(e.context, UTP_SENDTO, &SendTo);
            utp_set_callback(e.context, UTP_GET_MILLISECONDS, &Milliseconds);
            utp_set_callback(e.context, UTP_GET_MICROSECONDS, &Microseconds);
            utp_set_callback(e.context, UTP_ON_ACCEPT, &Accept);
            utp_set_callback(e.context, UTP_ON_READ, &Read);
            utp_set_callback(e.context, UTP_ON_STATE_CHANGE, &StateChange);
            utp_set_callback(e.context, UTP_ON_ERROR, &Error);
        }
    }
    ~Path()
    {
        for (Endpoint& e : ends)
            utp_destroy(e.context);
    }

    // Moves the clock and delivers what was sent before, except what `lost` picks.
    void Step(const std::function<bool(const Datagram&)>& lost)
    {
        nowUs += STEP_US;
        std::vector<Datagram> arriving;
        arriving.swap(inFlight);
        for (const Datagram& d : arriving)
        {
            if (lost && lost(d))
                continue;
            const Endpoint& from = ends[1 - d.to];
            utp_process_udp(ends[d.to].context, d.bytes.data(), d.bytes.size(),
                            reinterpret_cast<const sockaddr*>(&from.address), sizeof from.address);
        }
        for (Endpoint& e : ends)
            utp_issue_deferred_acks(e.context);
        for (Endpoint& e : ends)
            utp_check_timeouts(e.context);
    }

    // Steps until the condition holds; false when it never did.
    bool StepUntil(const std::function<bool()>& done, const std::function<bool(const Datagram&)>& lost = nullptr)
    {
        for (int i = 0; i < MAX_STEPS && !done(); ++i)
            Step(lost);
        return done();
    }

    // Hands the sender's library all of `bytes`, stepping while its window is full.
    bool Write(size_t bytes, const std::function<bool(const Datagram&)>& lost = nullptr)
    {
        std::vector<uint8_t> data(bytes, 0x5a);
        size_t written = 0;
        for (int i = 0; i < MAX_STEPS && written < bytes; ++i)
        {
            const ssize_t n = utp_write(ends[SENDER].socket, data.data() + written, bytes - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            else
                Step(lost);
        }
        return written == bytes;
    }
};

} // namespace

TEST(UtpTimeouts, LostAcknowledgementsDoNotStretchTheNextRetransmission)
{
    Path path;
    Endpoint& sender = path.ends[SENDER];
    Endpoint& receiver = path.ends[RECEIVER];
    sender.socket = utp_create_socket(sender.context);
    utp_connect(sender.socket, reinterpret_cast<const sockaddr*>(&receiver.address), sizeof receiver.address);
    ASSERT_TRUE(path.StepUntil([&] { return sender.connected; }));

    // A clean start: the round trip is two steps.
    constexpr size_t WARM_UP = 1048576;
    ASSERT_TRUE(path.Write(WARM_UP));
    ASSERT_TRUE(path.StepUntil([&] { return receiver.received == WARM_UP; }));

    // Every acknowledgement is lost for five seconds, while a window of data is in flight:
    // the time-outs mark the window lost and the oldest packet is sent again and again.
    constexpr size_t WINDOW = 30000;
    constexpr size_t SOME_PACKETS = 10000; // several packets, not one
    constexpr uint64_t SPELL_US = 5000 * US_PER_MS;
    std::vector<uint8_t> window(WINDOW, 0xa5);
    const ssize_t taken = utp_write(sender.socket, window.data(), window.size());
    ASSERT_GT(taken, static_cast<ssize_t>(SOME_PACKETS));
    const auto ackLost = [](const Datagram& d) { return d.to == SENDER; };
    const uint64_t spellEnd = path.nowUs + SPELL_US;
    path.StepUntil([&] { return path.nowUs >= spellEnd; }, ackLost);
    ASSERT_FALSE(sender.failed);
    const size_t delivered = WARM_UP + static_cast<size_t>(taken);
    ASSERT_TRUE(path.StepUntil([&] { return receiver.received == delivered; }));
    // Everything acknowledged and quiet again.
    const uint64_t settled = path.nowUs + 2000 * US_PER_MS;
    path.StepUntil([&] { return path.nowUs >= settled; });

    // One packet, lost the first time it is sent: when does it go out again?
    int lostSequence = -1;
    uint64_t firstSentUs = 0, resentUs = 0;
    path.watch = [&](const Datagram& d, uint64_t nowUs) {
        const int sequence = DataSequence(d);
        if (sequence < 0)
            return;
        if (lostSequence < 0)
        {
            lostSequence = sequence;
            firstSentUs = nowUs;
        }
        else if (sequence == lostSequence && resentUs == 0)
            resentUs = nowUs;
    };
    const auto firstCopyLost = [&](const Datagram& d) { return resentUs == 0 && DataSequence(d) == lostSequence; };
    constexpr size_t PROBE = 1000;
    ASSERT_TRUE(path.Write(PROBE, firstCopyLost));
    ASSERT_TRUE(path.StepUntil([&] { return receiver.received == delivered + PROBE; }, firstCopyLost));
    ASSERT_FALSE(sender.failed);

    // The time-out's floor is one second, checked every half second.
    constexpr uint64_t RESEND_LIMIT_US = 1600 * US_PER_MS;
    ASSERT_NE(resentUs, 0u);
    EXPECT_LE(resentUs - firstSentUs, RESEND_LIMIT_US)
        << "resent after " << (resentUs - firstSentUs) / US_PER_MS << " ms";
}
