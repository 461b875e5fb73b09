// The uTP library as the engine is built with it, over the simulated path
// (SimulatedUtpPath.h): the queueing delay a transfer leaves on the path. LEDBAT is meant to
// keep its queue near its target of 100 ms and to give way when the path fills; a deep
// router buffer (seconds of it, as cable and DSL modems keep) shows what it does when the
// path's rate falls under it.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "UtpPathCases.h"

using namespace simpath;

namespace
{

constexpr uint64_t MBIT = 125000; // bytes per second

struct FallCase
{
    const char* name;
    uint64_t rateBefore;
    uint64_t rateAfter; // the same: no fall
    uint64_t queueUs;   // the buffer as a time at the rate (a shaper's); 0: queueBytes
    size_t queueBytes;  // the buffer in bytes, whatever the rate (a modem's)
};

void PrintTo(const FallCase& c, std::ostream* os)
{
    *os << c.name;
}

size_t QueueBytes(const FallCase& c, uint64_t bytesPerSecond)
{
    return c.queueUs != 0 ? static_cast<size_t>(bytesPerSecond * c.queueUs / US_PER_S) : c.queueBytes;
}

class UtpRateFall : public ::testing::TestWithParam<FallCase>
{
};

} // namespace

// 50 ms of round trip through a deep buffer. 8 s into the transfer the rate falls to a tenth
// (a radio link's rate drops, another device takes the line); no packet is lost, the buffer
// holds them all. Within 10 s of the fall the delay the bottleneck's queue adds is under
// 150 ms, and stays so for the next 30 s while the transfer still moves most of the new
// rate. LEDBAT takes at most a few kB per round trip off its window when the delay is over
// its target: the 1.4 MB the window had (the packet limit) stayed 0.7-1 s of queue at the
// new rate, draining by a few ms a second. A row without a fall keeps its delay under
// 150 ms, and the path full.
TEST_P(UtpRateFall, DrainsTheQueueAfterAFall)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t ROUND_TRIP_US = 50 * US_PER_MS;
    constexpr uint64_t FALL_AFTER_US = 8 * US_PER_S;
    constexpr uint64_t DRAIN_US = 10 * US_PER_S;
    constexpr uint64_t HELD_US = 30 * US_PER_S;
    constexpr uint64_t MAX_WAIT_US = 150 * US_PER_MS;
    constexpr double MIN_SHARE = 0.8; // of the rate after the fall, over HELD_US
    const FallCase& c = GetParam();
    PathShape shape = Bottleneck(STEP_US, ROUND_TRIP_US, c.rateBefore, 0);
    shape.queueBytes = QueueBytes(c, c.rateBefore);
    Path path(shape);
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());
    RunUntil(path, path.nowUs + FALL_AFTER_US);
    ASSERT_FALSE(path.ends[SENDER].failed);
    const uint64_t waitAtFallUs = path.QueueWaitUs(RECEIVER);

    path.SetBottleneck(c.rateAfter, QueueBytes(c, c.rateAfter));
    const uint64_t fallUs = path.nowUs;
    // The last time the queue held MAX_WAIT_US or more, from the fall on, and the longest wait.
    uint64_t lastOverUs = 0, longestWaitUs = 0;
    size_t before = 0;
    while (path.nowUs < fallUs + DRAIN_US + HELD_US && !path.ends[SENDER].failed)
    {
        if (path.nowUs < fallUs + DRAIN_US)
            before = path.ends[RECEIVER].received;
        KeepWriting(path);
        path.Step(nullptr);
        const uint64_t waitUs = path.QueueWaitUs(RECEIVER);
        if (waitUs >= MAX_WAIT_US)
            lastOverUs = path.nowUs - fallUs;
        if (path.nowUs >= fallUs + DRAIN_US)
            longestWaitUs = std::max(longestWaitUs, waitUs);
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double rate = static_cast<double>(path.ends[RECEIVER].received - before) * US_PER_S / HELD_US;
    RecordProperty("queue_ms_at_fall", std::to_string(waitAtFallUs / US_PER_MS));
    RecordProperty("last_over_limit_ms_after_fall", std::to_string(lastOverUs / US_PER_MS));
    RecordProperty("longest_queue_ms_then", std::to_string(longestWaitUs / US_PER_MS));
    RecordProperty("share_then", std::to_string(rate / static_cast<double>(c.rateAfter)));
    EXPECT_LT(lastOverUs, DRAIN_US) << "the queue held " << MAX_WAIT_US / US_PER_MS << " ms or more "
                                    << lastOverUs / US_PER_MS << " ms after the fall";
    EXPECT_GE(rate, MIN_SHARE * static_cast<double>(c.rateAfter)) << "then moved " << rate / 1e6 << " MB/s";
}

INSTANTIATE_TEST_SUITE_P(
    UtpQueueDelay, UtpRateFall,
    ::testing::Values(FallCase{"Mbit100To10Buffer3s", 100 * MBIT, 10 * MBIT, 3 * US_PER_S, 0},
                      FallCase{"Mbit100To10Buffer4MB", 100 * MBIT, 10 * MBIT, 0, 4000000},
                      FallCase{"Mbit20Buffer500msNoFall", 20 * MBIT, 20 * MBIT, 500 * US_PER_MS, 0}),
    CaseName());

// A Wi-Fi or mobile link's delay swings: each way it holds every packet for 0 to 40 ms more,
// a new level every 50 ms, order kept (SimulatedUtpPath.h), at 100 mbit/s and 100 ms over a
// router queue of 20 ms, with four fixed sequences of levels. Over a minute the transfer moves
// on average at least MIN_SHARE of the path. A swing at a loss or at the end of slow start
// was taken for a deep queue (30 ms or more of queueing delay), and the window then grew by a
// packet per round trip until a loss happened to come at a low level: 0.21-0.23 of the path
// (the same library with the mark resting on a standing queue: 0.27-0.35; without the swing,
// 0.98).
TEST(UtpSwingingDelay, ASwingIsNoDeepQueue)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t RATE = 100 * MBIT;
    constexpr uint64_t ROUND_TRIP_US = 100 * US_PER_MS;
    constexpr uint64_t QUEUE_US = 20 * US_PER_MS;
    constexpr uint64_t BUCKET_US = 10 * US_PER_MS;
    constexpr uint64_t SWING_US = 40 * US_PER_MS;
    constexpr uint64_t SWING_EVERY_US = 50 * US_PER_MS;
    constexpr uint64_t SEQUENCES = 4;
    constexpr uint64_t RAMP_US = 5 * US_PER_S;
    constexpr uint64_t RUN_US = 60 * US_PER_S;
    constexpr double MIN_SHARE = 0.26;
    double sum = 0;
    std::string shares;
    for (uint64_t seed = 1; seed <= SEQUENCES; ++seed)
    {
        PathShape shape = Bottleneck(STEP_US, ROUND_TRIP_US, RATE, QUEUE_US);
        shape.burstBytes = RATE * BUCKET_US / US_PER_S;
        shape.swingUs = SWING_US;
        shape.swingEveryUs = SWING_EVERY_US;
        shape.swingSeed = seed;
        Path path(shape);
        UseEngineBuffers(path);
        ASSERT_TRUE(path.Connect());
        RunUntil(path, path.nowUs + RAMP_US);
        const size_t before = path.ends[RECEIVER].received;
        RunUntil(path, path.nowUs + RUN_US);
        ASSERT_FALSE(path.ends[SENDER].failed);
        const double share = static_cast<double>(path.ends[RECEIVER].received - before) * US_PER_S / RUN_US / RATE;
        sum += share;
        shares += (shares.empty() ? "" : " ") + std::to_string(share);
    }
    RecordProperty("shares", shares);
    EXPECT_GE(sum / SEQUENCES, MIN_SHARE) << "moved these shares of the path: " << shares;
}
