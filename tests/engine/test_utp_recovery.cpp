// The uTP library as the engine is built with it, over the simulated path
// (SimulatedUtpPath.h): what its window does after losses it did not foresee, a drop-tail
// queue that overflows and a path whose rate falls under a running transfer.

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "UtpPathCases.h"

using namespace simpath;

namespace
{

constexpr uint64_t MBIT = 125000; // bytes per second

} // namespace

// A drop-tail queue of 20 ms in front of 100 mbit/s at 100 ms: the window overflows it,
// hundreds of packets are lost, and a time-out may come while the losses are being resent.
// After the time-out's resend an acknowledgement may cover packets whose first copies did
// arrive (beyond the selective acknowledgement's reach); taking them as proof that the
// time-out came early, the library gave back the window and the packets marked lost, sent
// nothing of what was really lost, and overflowed the queue again: 13 MB in 10 s, with half
// seconds of next to nothing, against 31 MB with no such check at all. A time-out in a loss
// recovery now stands: the transfer does at least as well as without the check and, once
// under way, never falls to a crawl.
TEST(UtpTimeoutAfterLoss, ATimeOutAfterRealLossesStands)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t ROUND_TRIP_US = 100 * US_PER_MS;
    constexpr uint64_t RATE = 100 * MBIT;
    constexpr uint64_t QUEUE_US = 20 * US_PER_MS;
    constexpr uint64_t UNDER_WAY_US = 2 * US_PER_S;
    constexpr uint64_t RUN_US = 10 * US_PER_S;
    constexpr uint64_t SPELL_US = US_PER_S / 2;
    constexpr double MIN_BYTES = 31e6;
    constexpr double MIN_SPELL_SHARE = 0.25; // of the path's rate, in every half second
    Path path(Bottleneck(STEP_US, ROUND_TRIP_US, RATE, QUEUE_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());

    const uint64_t startUs = path.nowUs;
    RunUntil(path, startUs + UNDER_WAY_US);
    double slowestSpell = static_cast<double>(RATE);
    while (path.nowUs < startUs + RUN_US && !path.ends[SENDER].failed)
    {
        const size_t before = path.ends[RECEIVER].received;
        RunUntil(path, path.nowUs + SPELL_US);
        slowestSpell = std::min(slowestSpell, static_cast<double>(path.ends[RECEIVER].received - before) * US_PER_S / SPELL_US);
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double delivered = static_cast<double>(path.ends[RECEIVER].received);
    RecordProperty("mb_delivered", std::to_string(delivered / 1e6));
    RecordProperty("slowest_half_second_mb_per_s", std::to_string(slowestSpell / 1e6));
    EXPECT_GE(delivered, MIN_BYTES) << "delivered " << delivered / 1e6 << " MB";
    EXPECT_GE(slowestSpell, MIN_SPELL_SHARE * RATE) << "a half second moved " << slowestSpell / 1e6 << " MB/s";
}

// A transfer runs at the packet limit (200 mbit/s at 100 ms: 1023 packets in flight, less
// than the path holds), then the path's rate falls to 32 mbit/s in front of a 600 kB queue
// (other traffic, a slower hop). The window had grown to the 10 MiB of the buffers while at
// most 1023 packets could be in flight: halving it on the first losses changed nothing
// sent, the queue overflowed again, and the transfer spent seconds at a fraction of the new
// rate. The window now follows what is in flight: within a few seconds of the fall the
// transfer moves the new rate again, each second, without another wave of drops.
TEST(UtpRateDrop, FollowsAFallingRate)
{
    constexpr uint64_t STEP_US = 20;
    constexpr uint64_t ROUND_TRIP_US = 100 * US_PER_MS;
    constexpr uint64_t RATE_BEFORE = 200 * MBIT;
    constexpr uint64_t QUEUE_BEFORE_US = 100 * US_PER_MS;
    constexpr uint64_t RAMP_US = 4 * US_PER_S;
    constexpr uint64_t RATE_AFTER = 32 * MBIT;
    constexpr size_t QUEUE_AFTER = 600000;
    constexpr uint64_t SETTLE_US = 5 * US_PER_S;
    constexpr int HELD_SECONDS = 3;
    constexpr double HELD_SHARE = 0.9;
    constexpr size_t MAX_DROPS = 700; // the fall itself costs some 430
    Path path(Bottleneck(STEP_US, ROUND_TRIP_US, RATE_BEFORE, QUEUE_BEFORE_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());
    RunUntil(path, path.nowUs + RAMP_US);
    ASSERT_FALSE(path.ends[SENDER].failed);

    path.shape.bytesPerSecond = RATE_AFTER;
    path.shape.queueBytes = QUEUE_AFTER;
    const size_t dropsBefore = path.queueDrops;
    RunUntil(path, path.nowUs + SETTLE_US);
    double slowestSecond = static_cast<double>(RATE_AFTER);
    for (int second = 0; second < HELD_SECONDS; ++second)
    {
        const size_t before = path.ends[RECEIVER].received;
        RunUntil(path, path.nowUs + US_PER_S);
        slowestSecond = std::min(slowestSecond, static_cast<double>(path.ends[RECEIVER].received - before));
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const size_t drops = path.queueDrops - dropsBefore;
    RecordProperty("slowest_second_mb", std::to_string(slowestSecond / 1e6));
    RecordProperty("queue_drops", std::to_string(drops));
    EXPECT_GE(slowestSecond, HELD_SHARE * RATE_AFTER) << "a second moved " << slowestSecond / 1e6 << " MB";
    EXPECT_LE(drops, MAX_DROPS) << "the queue dropped " << drops << " packets after the fall";
}
