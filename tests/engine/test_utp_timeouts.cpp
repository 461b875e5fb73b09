// The uTP library as the engine is built with it, two contexts in this process joined by
// a simulated path on a simulated clock: every datagram takes one step of 1 ms, and the
// test decides which ones are lost. After a spell in which every acknowledgement is lost,
// the retransmission time-out must come back to its floor, so that the next lost packet
// is sent again within about a second, not after the spell's length and more.

#include <vector>

#include <gtest/gtest.h>

#include "SimulatedUtpPath.h"

using namespace simpath;

TEST(UtpTimeouts, LostAcknowledgementsDoNotStretchTheNextRetransmission)
{
    Path path;
    Endpoint& sender = path.ends[SENDER];
    Endpoint& receiver = path.ends[RECEIVER];
    ASSERT_TRUE(path.Connect());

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
    FirstPacketWatch first(path);
    const auto firstCopyLost = first.FirstCopyLost();
    constexpr size_t PROBE = 1000;
    ASSERT_TRUE(path.Write(PROBE, firstCopyLost));
    ASSERT_TRUE(path.StepUntil([&] { return receiver.received == delivered + PROBE; }, firstCopyLost));
    ASSERT_FALSE(sender.failed);

    // The time-out's floor is at most one second, checked at most every half second.
    constexpr uint64_t RESEND_LIMIT_US = 1600 * US_PER_MS;
    ASSERT_NE(first.resentUs, 0u);
    EXPECT_LE(first.ResendDelayUs(), RESEND_LIMIT_US)
        << "resent after " << (first.ResendDelayUs()) / US_PER_MS << " ms";
}
