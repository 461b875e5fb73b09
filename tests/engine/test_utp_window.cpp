// The uTP library as the engine is built with it, over a simulated path of 50 ms round
// trip and 100 mbit/s (SimulatedUtpPath.h): how fast the window opens, how soon a lost
// packet goes out again, and how the transfer keeps moving under random loss.

#include <algorithm>
#include <numeric>
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "UtpPathCases.h"

using namespace simpath;

namespace
{

constexpr uint64_t ROUND_TRIP_US = 50 * US_PER_MS;
constexpr uint64_t PATH_RATE = 12500000; // bytes per second: 100 mbit/s
PathShape WanPath(uint64_t stepUs)
{
    return Bottleneck(stepUs, ROUND_TRIP_US, PATH_RATE, ROUND_TRIP_US); // 50 ms of queue
}

// Writes as the engine does: as much as the library takes, until a write falls short, and
// again only when the library reports the socket writable (from an acknowledgement or its
// time-out check).
void WriteFromWritableReports(Path& path)
{
    Endpoint& sender = path.ends[SENDER];
    sender.onWritable = [&path] { WriteFromWritableReports(path); };
    static const std::vector<uint8_t> chunk(65536, 0x5a);
    for (int i = 0; i < MAX_STEPS; ++i)
        if (utp_write(sender.socket, const_cast<uint8_t*>(chunk.data()), chunk.size()) < static_cast<ssize_t>(chunk.size()))
            break;
}

// A fixed generator, so that every run loses the same datagrams.
struct Dice
{
    uint64_t state = 0x9e3779b97f4a7c15ull;
    double Next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    }
};

// Steps while offering the sender's library as much as its window takes, until the rate
// over one round trip reaches `share` of the path's; the time that took from the first
// step, or 0 when it did not within `giveUpUs`.
uint64_t TimeToReachRate(Path& path, double share, uint64_t giveUpUs)
{
    const uint64_t startUs = path.nowUs;
    const size_t stepsPerRoundTrip = ROUND_TRIP_US / path.shape.stepUs;
    const double fullRoundTrip = share * static_cast<double>(PATH_RATE * ROUND_TRIP_US / US_PER_S);
    std::vector<size_t> received; // at the end of every step
    while (path.nowUs - startUs < giveUpUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(nullptr);
        received.push_back(path.ends[RECEIVER].received);
        if (received.size() > stepsPerRoundTrip
            && static_cast<double>(received.back() - received[received.size() - 1 - stepsPerRoundTrip]) >= fullRoundTrip)
            return path.nowUs - startUs;
    }
    return 0;
}

constexpr uint64_t FILL_STEP_US = 100;
constexpr uint64_t FILL_LIMIT_ROUND_TRIPS = 20;
constexpr uint64_t FILL_GIVE_UP_US = 400 * ROUND_TRIP_US;
constexpr double FILL_SHARE = 0.9;

// From now on, the rate over one round trip reaches 90% of the path's within 20 round trips.
void ExpectToFillWithinRoundTrips(Path& path)
{
    const uint64_t reachedUs = TimeToReachRate(path, FILL_SHARE, FILL_GIVE_UP_US);
    ASSERT_FALSE(path.ends[SENDER].failed);
    ASSERT_NE(reachedUs, 0u) << "never reached " << FILL_SHARE << " of the path's rate";
    const double roundTrips = static_cast<double>(reachedUs) / static_cast<double>(ROUND_TRIP_US);
    ::testing::Test::RecordProperty("round_trips", std::to_string(roundTrips));
    EXPECT_LE(roundTrips, static_cast<double>(FILL_LIMIT_ROUND_TRIPS)) << "took " << roundTrips << " round trips";
}

} // namespace

// From the first byte written, the rate over one round trip reaches 90% of the path's
// within 20 round trips (the window doubles per round trip from one packet: about 10 to
// reach the path's 625 kB, and a few for the queue), and stays above 85% over the next two
// seconds. Growing by a packet per round trip it took some 200; doubling until the
// queue overflowed, the losses took it down to a fifth of the path for seconds.
TEST(UtpWindowGrowth, FillsTheSimulatedPathWithinRoundTrips)
{
    constexpr uint64_t STAY_US = 2 * US_PER_S;
    constexpr double STAY_SHARE = 0.85;
    Path path(WanPath(FILL_STEP_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());

    ASSERT_NO_FATAL_FAILURE(ExpectToFillWithinRoundTrips(path));

    const size_t before = path.ends[RECEIVER].received;
    const uint64_t endUs = path.nowUs + STAY_US;
    while (path.nowUs < endUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(nullptr);
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double rate = static_cast<double>(path.ends[RECEIVER].received - before) * US_PER_S / STAY_US;
    EXPECT_GE(rate, STAY_SHARE * PATH_RATE) << "then moved " << rate / 1e6 << " MB/s";
}

// A connection waits before its data: the receiving person is in the save dialog for
// seconds or minutes while keep-alives flow, or a first transfer is followed by a pause.
// The waiting is no loss: the data after it fills the path as fast as on a fresh
// connection. The library's time-outs while idle took the window down to one packet and
// then set the slow-start threshold to half a packet, so the window grew by 3 kB per
// round trip: some 200 round trips to the rate.
struct IdleCase
{
    const char* name;
    uint64_t dataBeforeUs; // a first transfer this long before the wait
    uint64_t idleUs;
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtpIdle : public ::testing::TestWithParam<IdleCase>
{
};

TEST_P(UtpIdle, IdleTimeKeepsSlowStart)
{
    constexpr uint64_t IDLE_STEP_US = 1000; // nothing moves but keep-alives
    const IdleCase& c = GetParam();
    Path path(WanPath(FILL_STEP_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());
    const uint64_t dataEndUs = path.nowUs + c.dataBeforeUs;
    while (path.nowUs < dataEndUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(nullptr);
    }
    // Whatever was written is delivered, then nothing is written for the idle time.
    const uint64_t idleEndUs = path.nowUs + c.idleUs;
    path.shape.stepUs = IDLE_STEP_US;
    path.StepUntil([&] { return path.nowUs >= idleEndUs || path.ends[SENDER].failed; });
    path.shape.stepUs = FILL_STEP_US;
    ASSERT_FALSE(path.ends[SENDER].failed);
    ASSERT_FALSE(path.ends[RECEIVER].failed);

    ASSERT_NO_FATAL_FAILURE(ExpectToFillWithinRoundTrips(path));
}

INSTANTIATE_TEST_SUITE_P(UtpWindowGrowth, UtpIdle,
                         ::testing::Values(IdleCase{"Idle3s", 0, 3 * US_PER_S},
                                           IdleCase{"Idle60s", 0, 60 * US_PER_S},
                                           IdleCase{"Idle10sAfterData", 2 * US_PER_S, 10 * US_PER_S}),
                         CaseName());

// In a steady stream one data packet is lost: the packets after it are reported received,
// and it goes out again on those reports, within two round trips, long before any time-out.
TEST(UtpWindowGrowth, ResendsAReportedLossWithoutTimeOut)
{
    constexpr uint64_t STEP_US = 500;
    constexpr uint64_t STREAM_US = US_PER_S;
    constexpr uint64_t RESEND_LIMIT_US = 2 * ROUND_TRIP_US;
    Path path(WanPath(STEP_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());
    const uint64_t lossAtUs = path.nowUs + STREAM_US;
    while (path.nowUs < lossAtUs)
    {
        KeepWriting(path);
        path.Step(nullptr);
    }

    FirstPacketWatch first(path);
    const auto firstCopyLost = first.FirstCopyLost();
    const uint64_t endUs = path.nowUs + STREAM_US;
    while (path.nowUs < endUs && first.resentUs == 0)
    {
        KeepWriting(path);
        path.Step(firstCopyLost);
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    ASSERT_NE(first.resentUs, 0u);
    EXPECT_LE(first.ResendDelayUs(), RESEND_LIMIT_US) << "resent after " << (first.ResendDelayUs()) / US_PER_MS << " ms";
}

// The last packet of a burst is lost, so no later packet's acknowledgement reports it:
// only the time-out sends it again. On a 50 ms path that is due within half a second.
TEST(UtpWindowGrowth, ResendsALostTailSoon)
{
    constexpr uint64_t STEP_US = 1000;
    constexpr uint64_t RESEND_LIMIT_US = 500 * US_PER_MS;
    PathShape shape;
    shape.stepUs = STEP_US;
    shape.oneWayDelayUs = ROUND_TRIP_US / 2;
    Path path(shape);
    Endpoint& sender = path.ends[SENDER];
    Endpoint& receiver = path.ends[RECEIVER];
    ASSERT_TRUE(path.Connect());

    // Round-trip samples first.
    constexpr size_t WARM_UP = 100000;
    ASSERT_TRUE(path.Write(WARM_UP));
    ASSERT_TRUE(path.StepUntil([&] { return receiver.received == WARM_UP; }));
    const uint64_t settled = path.nowUs + 1000 * US_PER_MS;
    path.StepUntil([&] { return path.nowUs >= settled; });

    FirstPacketWatch first(path);
    const auto firstCopyLost = first.FirstCopyLost();
    constexpr size_t PROBE = 1000; // one packet
    ASSERT_TRUE(path.Write(PROBE, firstCopyLost));
    ASSERT_TRUE(path.StepUntil([&] { return receiver.received == WARM_UP + PROBE; }, firstCopyLost));
    ASSERT_FALSE(sender.failed);
    ASSERT_NE(first.resentUs, 0u);
    EXPECT_LE(first.ResendDelayUs(), RESEND_LIMIT_US) << "resent after " << (first.ResendDelayUs()) / US_PER_MS << " ms";
}

// 1% of the datagrams lost at random, both ways, over 30 s: the receiver never waits a
// second or more for its next bytes (with a time-out floor of 1 s it waited 1.6 s).
TEST(UtpWindowGrowth, KeepsMovingUnderRandomLoss)
{
    constexpr uint64_t STEP_US = 500;
    constexpr uint64_t RUN_US = 30 * US_PER_S;
    constexpr uint64_t GAP_LIMIT_US = US_PER_S;
    constexpr double LOSS = 0.01;
    Path path(WanPath(STEP_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());

    Dice dice;
    const auto randomLoss = [&](const Datagram&) { return dice.Next() < LOSS; };
    const uint64_t endUs = path.nowUs + RUN_US;
    uint64_t lastProgressUs = path.nowUs, longestGapUs = 0;
    size_t lastReceived = 0;
    while (path.nowUs < endUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(randomLoss);
        if (path.ends[RECEIVER].received != lastReceived)
        {
            lastReceived = path.ends[RECEIVER].received;
            lastProgressUs = path.nowUs;
        }
        longestGapUs = std::max(longestGapUs, path.nowUs - lastProgressUs);
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    RecordProperty("bytes_received", std::to_string(lastReceived));
    EXPECT_LT(longestGapUs, GAP_LIMIT_US) << "waited " << longestGapUs / US_PER_MS << " ms for bytes";
}

// The library keeps at most 1023 packets in its send queue, sent or not. When the window
// allows more and each acknowledgement frees one place, the writable report fills it with
// a new packet at once; the library sent queued packets only while the queue was under its
// limit, so that packet waited: the packets in flight drained to none and the sender moved
// one packet per time-out. Each row runs a sender that writes from the writable reports for
// a few seconds after its ramp-up, and moves at least 85% of the lower of the path's rate
// and 1023 packets per round trip.
struct LimitCase
{
    const char* name;
    uint64_t bytesPerSecond;
    uint64_t roundTripUs;
    uint64_t queueUs;
    uint64_t stepUs;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtpPacketLimit : public ::testing::TestWithParam<LimitCase>
{
};

TEST_P(UtpPacketLimit, KeepsSendingAtThePacketLimit)
{
    constexpr uint64_t RAMP_US = 2 * US_PER_S;
    constexpr uint64_t RUN_US = 4 * US_PER_S;
    constexpr uint64_t PACKET_LIMIT = 1023; // the library's send queue
    constexpr uint64_t PAYLOAD = 1382;      // bytes per full packet
    constexpr double SHARE = 0.85;
    const LimitCase& c = GetParam();
    Path path(Bottleneck(c.stepUs, c.roundTripUs, c.bytesPerSecond, c.queueUs));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());

    WriteFromWritableReports(path);
    const uint64_t rampEndUs = path.nowUs + RAMP_US;
    path.StepUntil([&] { return path.nowUs >= rampEndUs || path.ends[SENDER].failed; });
    const size_t before = path.ends[RECEIVER].received;
    const uint64_t endUs = path.nowUs + RUN_US;
    size_t last = before;
    double slowestSecond = 0;
    for (uint64_t secondEndUs = path.nowUs + US_PER_S; secondEndUs <= endUs; secondEndUs += US_PER_S)
    {
        path.StepUntil([&] { return path.nowUs >= secondEndUs || path.ends[SENDER].failed; });
        const double second = static_cast<double>(path.ends[RECEIVER].received - last);
        slowestSecond = (last == before) ? second : std::min(slowestSecond, second);
        last = path.ends[RECEIVER].received;
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double rate = static_cast<double>(path.ends[RECEIVER].received - before) * US_PER_S / RUN_US;
    const double ceiling = std::min(static_cast<double>(c.bytesPerSecond),
                                    static_cast<double>(PACKET_LIMIT * PAYLOAD * US_PER_S / c.roundTripUs));
    RecordProperty("mb_per_s", std::to_string(rate / 1e6));
    RecordProperty("slowest_second_mb", std::to_string(slowestSecond / 1e6));
    EXPECT_GE(rate, SHARE * ceiling) << "moved " << rate / 1e6 << " MB/s of " << ceiling / 1e6;
    EXPECT_GE(slowestSecond, SHARE * ceiling) << "its slowest second moved " << slowestSecond / 1e6 << " MB";
}

INSTANTIATE_TEST_SUITE_P(
    UtpWindowGrowth, UtpPacketLimit,
    ::testing::Values(LimitCase{"Mbit200Rtt100", 25000000, 100 * US_PER_MS, 100 * US_PER_MS, 20},
                      LimitCase{"Mbit100Rtt100Queue50", 12500000, 100 * US_PER_MS, 50 * US_PER_MS, 20},
                      LimitCase{"Mbit100Rtt50", 12500000, 50 * US_PER_MS, 50 * US_PER_MS, 100},
                      LimitCase{"Mbit20Rtt20", 2500000, 20 * US_PER_MS, 20 * US_PER_MS, 100}),
    CaseName());

// Wi-Fi and mobile links hold packets for a moment: the path's delay rises by `jump` each
// way for one second while a transfer runs at the path's rate, then falls back. No packet
// is lost, so nothing needs sending again and the transfer goes on. Every acknowledgement
// stays away for as long as the rise, longer than the retransmission time-out on a 50 ms
// path: the library took each time-out as a loss, cut the window to one packet, sent again
// the whole window whose first copies were on their way, and took seconds to recover.
struct DelayJumpCase
{
    const char* name;
    uint64_t jumpUs; // added to each way's delay
};

void PrintTo(const DelayJumpCase& c, std::ostream* os)
{
    *os << c.name;
}

// Which data packets are sent again from `fromUs` on although their first copy reaches the
// receiver. A copy is told apart by its sequence number and its send time stamp.
struct NeedlessResends
{
    static constexpr uint64_t CYCLE_US = 5 * US_PER_S; // well under a sequence number cycle
    static constexpr size_t STAMP_OFFSET = 4;          // the header's send time stamp

    struct First
    {
        uint64_t key;
        uint64_t sentUs;
    };
    std::unordered_map<int, First> first; // by sequence number
    std::vector<uint64_t> resentFirstCopies;
    std::unordered_set<uint64_t> delivered;
    uint64_t fromUs = UINT64_MAX;

    static uint64_t Key(const Datagram& d, int sequence)
    {
        return (static_cast<uint64_t>(sequence) << 32) | wire::GetNet32(d.bytes.data() + STAMP_OFFSET);
    }

    explicit NeedlessResends(Path& path)
    {
        path.watch = [this](const Datagram& d, uint64_t nowUs) {
            const int s = DataSequence(d);
            if (s < 0)
                return;
            const auto known = first.find(s);
            if (known != first.end() && nowUs - known->second.sentUs < CYCLE_US)
            {
                if (nowUs >= fromUs)
                    resentFirstCopies.push_back(known->second.key);
            }
            else
                first[s] = First{Key(d, s), nowUs};
        };
    }
    NeedlessResends(const NeedlessResends&) = delete;
    NeedlessResends& operator=(const NeedlessResends&) = delete;

    // A loss rule that loses nothing and notes what arrives.
    std::function<bool(const Datagram&)> Arrivals()
    {
        return [this](const Datagram& d) {
            const int s = DataSequence(d);
            if (s >= 0)
                delivered.insert(Key(d, s));
            return false;
        };
    }

    size_t Count() const
    {
        return static_cast<size_t>(std::count_if(resentFirstCopies.begin(), resentFirstCopies.end(),
                                                 [this](uint64_t key) { return delivered.count(key) != 0; }));
    }
};

class UtpDelayJump : public ::testing::TestWithParam<DelayJumpCase>
{
};

TEST_P(UtpDelayJump, ADelayJumpIsNoLoss)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t RAMP_US = 3 * US_PER_S;
    constexpr uint64_t JUMP_US = US_PER_S;
    constexpr uint64_t MEASURE_US = 7 * US_PER_S; // from the rise on
    constexpr double MIN_BYTES = 65e6;            // of the path's 87.5 MB in those 7 s
    constexpr size_t MAX_NEEDLESS = 100;
    const DelayJumpCase& c = GetParam();
    Path path(WanPath(STEP_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());
    NeedlessResends resends(path);
    const auto arrivals = resends.Arrivals();
    const uint64_t rampEndUs = path.nowUs + RAMP_US;
    while (path.nowUs < rampEndUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(arrivals);
    }

    const size_t before = path.ends[RECEIVER].received;
    const uint64_t riseUs = path.nowUs;
    resends.fromUs = riseUs;
    path.shape.oneWayDelayUs += c.jumpUs;
    bool fallen = false;
    while (path.nowUs < riseUs + MEASURE_US && !path.ends[SENDER].failed)
    {
        if (!fallen && path.nowUs >= riseUs + JUMP_US)
        {
            path.shape.oneWayDelayUs -= c.jumpUs;
            fallen = true;
        }
        KeepWriting(path);
        path.Step(arrivals);
    }
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double delivered = static_cast<double>(path.ends[RECEIVER].received - before);
    RecordProperty("mb_delivered", std::to_string(delivered / 1e6));
    RecordProperty("needless_resends", std::to_string(resends.Count()));
    RecordProperty("all_resends", std::to_string(resends.resentFirstCopies.size()));
    EXPECT_GE(delivered, MIN_BYTES) << "delivered " << delivered / 1e6 << " MB";
    EXPECT_LT(resends.Count(), MAX_NEEDLESS) << "sent " << resends.Count() << " packets again that had arrived";
}

INSTANTIATE_TEST_SUITE_P(UtpWindowGrowth, UtpDelayJump,
                         ::testing::Values(DelayJumpCase{"Rise150ms", 150 * US_PER_MS},
                                           DelayJumpCase{"Rise400ms", 400 * US_PER_MS}),
                         CaseName());

// One loss episode: every 10th packet of one window is lost while the transfer runs at the
// path's rate with the queue LEDBAT keeps on a long path (as when a drop-tail queue
// overflows). The reports of these losses arrive over round trips (a selective
// acknowledgement reaches 30 packets past the first hole), and the library halved the
// window on every report 100 ms or more after the last: down to some 20 kB from 250-360 kB,
// to grow back by 3 kB per round trip. One episode now cuts once, as TCP's does: once its
// losses are resent, the sender sends at least about half of what it sent before; and a
// loss still cuts. A window that is not cut at all sends about 0.87 of what it sent before
// and keeps its queue; a cut sends clearly less, or, where it keeps what the path delivers
// (the queue's part of the window is what it gives up), leaves a clearly shorter queue.
struct EpisodeCase
{
    const char* name;
    uint64_t roundTripUs;
};

void PrintTo(const EpisodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtpLossEpisode : public ::testing::TestWithParam<EpisodeCase>
{
};

TEST_P(UtpLossEpisode, OneEpisodeCutsTheWindowOnce)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t RATE = 1250000;             // bytes per second: 10 mbit/s, under the packet limit
    constexpr uint64_t QUEUE_US = 300 * US_PER_MS; // deeper than the delay LEDBAT aims at: no other loss
    constexpr uint64_t RAMP_GIVE_UP_US = 60 * US_PER_S;
    constexpr uint64_t SETTLE_US = 15 * US_PER_S; // LEDBAT builds its queue
    constexpr double FULL_SHARE = 0.9;
    constexpr int LOSS_EVERY = 10;
    constexpr size_t MIN_LOST = 10;
    constexpr uint64_t EPISODE_GIVE_UP_US = 30 * US_PER_S;
    constexpr uint64_t AFTER_FROM_ROUND_TRIPS = 1; // from the episode's end
    constexpr uint64_t AFTER_ROUND_TRIPS = 3;      // measured over
    constexpr double MIN_SHARE = 0.45;             // of the rate before: one halving
    constexpr double MAX_SHARE = 0.8;              // of the rate before, for a cut that drains no queue
    constexpr double MAX_QUEUE_SHARE = 0.75;       // of the queue before, on average after
    const EpisodeCase& c = GetParam();
    Path path(Bottleneck(STEP_US, c.roundTripUs, RATE, QUEUE_US));
    UseEngineBuffers(path);
    ASSERT_TRUE(path.Connect());

    // The sender's window shows in what it sends per round trip: the data bytes it sent
    // (first copies and resends) at the end of every step. Also the newest sequence number
    // and the payload of the first copies.
    int lastSent = -1;
    size_t sentBytes = 0, newBytes = 0;
    path.watch = [&](const Datagram& d, uint64_t) {
        const int s = DataSequence(d);
        if (s < 0)
            return;
        const size_t payload = d.bytes.size() - HEADER_SIZE;
        sentBytes += payload;
        if (lastSent < 0 || SequencesAfter(lastSent, s) < SEQUENCE_SPACE / 2)
        {
            lastSent = s;
            newBytes += payload;
        }
    };
    const size_t stepsPerRoundTrip = c.roundTripUs / STEP_US;
    std::vector<size_t> sent;
    // The bottleneck's queue, as the time its last packet waits, at the end of every step.
    std::vector<uint64_t> queued;
    const auto run = [&](uint64_t untilUs, const std::function<bool(const Datagram&)>& lost) {
        while (path.nowUs < untilUs && !path.ends[SENDER].failed)
        {
            KeepWriting(path);
            path.Step(lost);
            sent.push_back(sentBytes);
            const uint64_t busyUs = path.linkBusyUntilUs[RECEIVER];
            queued.push_back(busyUs > path.nowUs ? busyUs - path.nowUs : 0);
        }
    };
    const auto lastRoundTrips = [&](uint64_t roundTrips) {
        const size_t steps = roundTrips * stepsPerRoundTrip;
        if (sent.size() <= steps)
            return 0.0;
        return static_cast<double>(sent.back() - sent[sent.size() - 1 - steps]) / static_cast<double>(roundTrips);
    };
    // Up to the path's rate, and on while LEDBAT's queue builds.
    const double fullRoundTrip = static_cast<double>(RATE * c.roundTripUs / US_PER_S);
    const uint64_t giveUpUs = path.nowUs + RAMP_GIVE_UP_US;
    do
        run(path.nowUs + c.roundTripUs, nullptr);
    while (path.nowUs < giveUpUs && !path.ends[SENDER].failed && lastRoundTrips(1) < FULL_SHARE * fullRoundTrip);
    run(path.nowUs + SETTLE_US, nullptr);
    const int roundTripFrom = lastSent + 1;
    run(path.nowUs + c.roundTripUs, nullptr);
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double before = lastRoundTrips(1);
    ASSERT_GE(before, FULL_SHARE * fullRoundTrip) << "never reached the path's rate";
    const uint64_t queueBeforeUs = queued.back();

    // Of the packets sent in the next round trip (as many as in the last one), every 10th
    // first copy is lost.
    const int windowPackets = lastSent + 1 - roundTripFrom;
    const int episodeFrom = lastSent + 1;
    std::unordered_set<int> lost;
    const auto episode = [&](const Datagram& d) {
        const int s = DataSequence(d);
        if (s < 0)
            return false;
        const int at = SequencesAfter(episodeFrom, s);
        return at < windowPackets && at % LOSS_EVERY == 0 && lost.insert(s).second;
    };
    // The library's selective acknowledgement reaches only 30 packets past the first hole,
    // so the holes further on are seen and filled round trips later, whatever the window;
    // the episode is over when the receiver has every packet of it.
    size_t episodeBytes = 0;
    const uint64_t episodeGiveUpUs = path.nowUs + EPISODE_GIVE_UP_US;
    while (path.nowUs < episodeGiveUpUs && !path.ends[SENDER].failed
           && (episodeBytes == 0 || path.ends[RECEIVER].received < episodeBytes))
    {
        run(path.nowUs + STEP_US, episode);
        if (episodeBytes == 0 && SequencesAfter(episodeFrom, lastSent) + 1 == windowPackets)
            episodeBytes = newBytes;
    }
    ASSERT_NE(episodeBytes, 0u);
    ASSERT_GE(path.ends[RECEIVER].received, episodeBytes) << "the episode's losses were never all resent";
    const size_t episodeEnd = queued.size();
    run(path.nowUs + (AFTER_FROM_ROUND_TRIPS + AFTER_ROUND_TRIPS) * c.roundTripUs, nullptr);
    const auto afterFrom = queued.begin() + static_cast<std::ptrdiff_t>(episodeEnd);
    const double queueAfterUs = std::accumulate(afterFrom, queued.end(), 0.0) / static_cast<double>(queued.end() - afterFrom);
    ASSERT_FALSE(path.ends[SENDER].failed);
    ASSERT_FALSE(path.ends[RECEIVER].failed);
    ASSERT_GE(lost.size(), MIN_LOST);
    const double after = lastRoundTrips(AFTER_ROUND_TRIPS);
    RecordProperty("kb_per_round_trip_before", std::to_string(before / 1e3));
    RecordProperty("kb_per_round_trip_after", std::to_string(after / 1e3));
    RecordProperty("queue_ms_before", std::to_string(queueBeforeUs / US_PER_MS));
    RecordProperty("queue_ms_after", std::to_string(queueAfterUs / US_PER_MS));
    EXPECT_GE(after, MIN_SHARE * before) << "sent " << after / 1e3 << " kB per round trip after the episode, "
                                         << before / 1e3 << " before";
    // A cut shows as a lower rate, or as a queue given up where the window held one.
    const bool rateCut = after <= MAX_SHARE * before;
    const bool queueCut = queueAfterUs <= MAX_QUEUE_SHARE * static_cast<double>(queueBeforeUs);
    EXPECT_TRUE(rateCut || queueCut) << "sent " << after / 1e3 << " kB per round trip after the episode, " << before / 1e3
                                     << " before, with a queue of " << queueAfterUs / US_PER_MS << " ms on average after it, "
                                     << queueBeforeUs / US_PER_MS << " ms before: the loss did not cut the window";
}

INSTANTIATE_TEST_SUITE_P(UtpWindowGrowth, UtpLossEpisode,
                         ::testing::Values(EpisodeCase{"Rtt200ms", 200 * US_PER_MS},
                                           EpisodeCase{"Rtt300ms", 300 * US_PER_MS}),
                         CaseName());
