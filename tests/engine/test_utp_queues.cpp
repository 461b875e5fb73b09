// The uTP library as the engine is built with it, over the simulated path
// (SimulatedUtpPath.h) shaped as a router shapes its uplink: a rate, a token bucket of
// 10 ms of it, and a drop-tail queue, as deep as routers keep: 10 to 50 ms. LEDBAT steers
// by a queueing delay of 100 ms, which such a queue never shows; there the window is
// steered by its losses, and it must fill the path as TCP does.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UtpPathCases.h"

using namespace simpath;

namespace
{

constexpr uint64_t MBIT = 125000; // bytes per second
constexpr uint64_t BUCKET_US = 10 * US_PER_MS;

struct QueueCase
{
    const char* name;
    uint64_t bytesPerSecond;
    uint64_t roundTripUs;
    uint64_t queueUs;
    uint64_t reachRoundTrips; // the rate reached within this many round trips
    double heldShare;         // and held at this share of it, on average, for HELD_US
};

void PrintTo(const QueueCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtpShallowQueues : public ::testing::TestWithParam<QueueCase>
{
};

} // namespace

// From the first byte written, the rate over a quarter of a second reaches 85% of the
// path's within the row's round trips, and over the 20 s after that the transfer moves the
// row's share of the path's rate on average. The library's slow start ran on until such a
// queue overflowed, the whole window's losses were resent 30 packets per round trip and by
// time-outs, and the window then grew back by 3 kB per round trip: on 10-20 ms queues at
// 50-100 ms it moved a third to a half of the path.
TEST_P(UtpShallowQueues, FillsThePathOverItsQueue)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t SPELL_US = US_PER_S / 4;
    constexpr double REACH_SHARE = 0.85;
    constexpr uint64_t HELD_US = 20 * US_PER_S;
    const QueueCase& c = GetParam();
    PathShape shape = Bottleneck(STEP_US, c.roundTripUs, c.bytesPerSecond, c.queueUs);
    shape.burstBytes = c.bytesPerSecond * BUCKET_US / US_PER_S;
    Path path(shape);
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());

    const uint64_t startUs = path.nowUs;
    const uint64_t giveUpUs = startUs + c.reachRoundTrips * c.roundTripUs;
    const double spellBytes = REACH_SHARE * static_cast<double>(c.bytesPerSecond * SPELL_US / US_PER_S);
    const size_t stepsPerSpell = SPELL_US / STEP_US;
    std::vector<size_t> received;
    uint64_t reachedUs = 0;
    while (reachedUs == 0 && path.nowUs < giveUpUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(nullptr);
        received.push_back(path.ends[RECEIVER].received);
        if (received.size() > stepsPerSpell
            && static_cast<double>(received.back() - received[received.size() - 1 - stepsPerSpell]) >= spellBytes)
            reachedUs = path.nowUs;
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double roundTrips = static_cast<double>(path.nowUs - startUs) / static_cast<double>(c.roundTripUs);
    RecordProperty("round_trips_to_rate", std::to_string(roundTrips));
    ASSERT_NE(reachedUs, 0u) << "not at " << REACH_SHARE << " of the path's rate within " << c.reachRoundTrips
                             << " round trips";

    const size_t before = path.ends[RECEIVER].received;
    RunUntil(path, path.nowUs + HELD_US);
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double rate = static_cast<double>(path.ends[RECEIVER].received - before) * US_PER_S / HELD_US;
    RecordProperty("held_share", std::to_string(rate / static_cast<double>(c.bytesPerSecond)));
    EXPECT_GE(rate, c.heldShare * static_cast<double>(c.bytesPerSecond))
        << "then moved " << rate / 1e6 << " MB/s of " << c.bytesPerSecond / 1e6;
}

INSTANTIATE_TEST_SUITE_P(
    UtpWindowGrowth, UtpShallowQueues,
    ::testing::Values(QueueCase{"Mbit100Rtt20Queue10", 100 * MBIT, 20 * US_PER_MS, 10 * US_PER_MS, 25, 0.9},
                      QueueCase{"Mbit100Rtt50Queue10", 100 * MBIT, 50 * US_PER_MS, 10 * US_PER_MS, 25, 0.9},
                      QueueCase{"Mbit100Rtt100Queue10", 100 * MBIT, 100 * US_PER_MS, 10 * US_PER_MS, 45, 0.75},
                      QueueCase{"Mbit100Rtt50Queue20", 100 * MBIT, 50 * US_PER_MS, 20 * US_PER_MS, 20, 0.9},
                      QueueCase{"Mbit100Rtt100Queue20", 100 * MBIT, 100 * US_PER_MS, 20 * US_PER_MS, 45, 0.9},
                      QueueCase{"Mbit100Rtt100Queue50", 100 * MBIT, 100 * US_PER_MS, 50 * US_PER_MS, 20, 0.9},
                      QueueCase{"Mbit20Rtt50Queue10", 20 * MBIT, 50 * US_PER_MS, 10 * US_PER_MS, 20, 0.9}),
    CaseName());
