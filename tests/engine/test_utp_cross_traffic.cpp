// The uTP library as the engine is built with it, beside a bulk TCP flow through the same
// drop-tail queue of the simulated path (SimulatedUtpPath.h). The flow has the path to itself
// first, as a person's download or backup would, and the transfer comes late: on a queue
// deeper than LEDBAT's target the flow keeps a standing queue that is already in the
// transfer's smallest delay, so the transfer never sees it as queueing delay, only the swing
// of the flow's cycle and the losses at its top.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "UtpPathCases.h"

using namespace simpath;

namespace
{

constexpr uint64_t MBIT = 125000; // bytes per second
constexpr size_t TCP_PACKET = 1500;
constexpr double TCP_MIN_WINDOW = 2; // packets
// Cubic (RFC 9438): the window after a loss, and its growth in time, C in packets per
// second cubed.
constexpr double CUBIC_BETA = 0.7;
constexpr double CUBIC_C = 0.4;
constexpr double CUBIC_FLAT_GROWTH = 0.01; // packets a window of acknowledgements adds at or over the curve

// A bulk TCP cubic flow toward the receiver, packet by packet: slow start, then the window
// grows in time toward and past the one it had at its last loss, on cubic's curve; a loss at
// the bottleneck cuts it to 0.7, once per round trip. Its acknowledgements come back one
// one-way delay after the packet arrives and are never lost.
class TcpFlow
{
public:
    explicit TcpFlow(Path& path) : path_(path) {}

    // Called once per step, after the step's deliveries.
    void Step()
    {
        while (!acks_.empty() && acks_.front() <= path_.nowUs)
        {
            acks_.pop_front();
            delivered_ += TCP_PACKET;
            window_ += window_ < threshold_ ? 1.0 : CubicGrowth();
        }
        while (static_cast<double>(acks_.size()) < window_)
        {
            uint64_t leavesUs = 0;
            if (!path_.Queue(RECEIVER, TCP_PACKET, leavesUs))
            {
                Lost();
                break;
            }
            acks_.push_back(leavesUs + 2 * path_.shape.oneWayDelayUs);
        }
    }

    size_t Delivered() const { return delivered_; }

private:
    void Lost()
    {
        const uint64_t roundTripUs = 2 * path_.shape.oneWayDelayUs;
        if (cutUs_ != 0 && path_.nowUs - cutUs_ < roundTripUs)
            return;
        cutUs_ = path_.nowUs;
        lastMax_ = window_;
        window_ = std::max(window_ * CUBIC_BETA, TCP_MIN_WINDOW);
        threshold_ = window_;
    }

    // What one acknowledgement adds outside slow start.
    double CubicGrowth() const
    {
        const double roundTripS = 2.0 * static_cast<double>(path_.shape.oneWayDelayUs) / US_PER_S;
        const double k = std::cbrt(lastMax_ * (1.0 - CUBIC_BETA) / CUBIC_C);
        const double t = static_cast<double>(path_.nowUs - cutUs_) / US_PER_S + roundTripS;
        const double target = lastMax_ + CUBIC_C * (t - k) * (t - k) * (t - k);
        return target > window_ ? (target - window_) / window_ : CUBIC_FLAT_GROWTH / window_;
    }

    Path& path_;
    std::deque<uint64_t> acks_; // when each packet in flight is acknowledged
    double window_ = TCP_MIN_WINDOW;
    double threshold_ = 1e9;
    double lastMax_ = 0;
    uint64_t cutUs_ = 0;
    size_t delivered_ = 0;
};

} // namespace

// 100 mbit/s at 50 ms over a 150 ms queue. The flow alone for ALONE_US (its rate over the
// last MEASURE_US of it), then the transfer beside it: from SETTLE_US after the transfer's
// start, over BESIDE_US, the flow keeps MIN_KEPT of its rate alone, and the transfer still
// moves. The transfer took a fifth of the path and more: each of the flow's cuts looked like
// an empty path to be filled again in time, and a loss kept most of the window. (On shallow
// queues, where the delay stays under the target, the lab's bench measures the share: this
// flow's growth and recovery are too plain to stand for a real one there.)
TEST(UtpCrossTraffic, LeavesATcpFlowItsShare)
{
    constexpr uint64_t STEP_US = 100;
    constexpr uint64_t RATE = 100 * MBIT;
    constexpr uint64_t ROUND_TRIP_US = 50 * US_PER_MS;
    constexpr uint64_t QUEUE_US = 150 * US_PER_MS; // deeper than LEDBAT's target of 100 ms
    constexpr double MIN_KEPT = 0.85;              // of the flow's rate alone, kept beside the transfer
    constexpr uint64_t ALONE_US = 30 * US_PER_S;
    constexpr uint64_t MEASURE_US = 10 * US_PER_S;
    constexpr uint64_t CONNECT_GIVE_UP_US = 5 * US_PER_S;
    constexpr uint64_t SETTLE_US = 5 * US_PER_S;
    constexpr uint64_t BESIDE_US = 60 * US_PER_S;
    constexpr double MIN_TRANSFER_SHARE = 0.02; // of the path: it yields, it does not stop
    Path path(Bottleneck(STEP_US, ROUND_TRIP_US, RATE, QUEUE_US));
    UseEngineBuffers(path);
    TcpFlow tcp(path);
    const auto run = [&](uint64_t untilUs, bool transfer, const std::function<bool()>& done = nullptr) {
        for (int i = 0; i < MAX_STEPS && path.nowUs < untilUs && !path.ends[SENDER].failed && !(done && done()); ++i)
        {
            if (transfer)
                KeepWriting(path);
            path.Step(nullptr);
            tcp.Step();
        }
    };
    run(path.nowUs + ALONE_US - MEASURE_US, false);
    size_t from = tcp.Delivered();
    run(path.nowUs + MEASURE_US, false);
    const double alone = static_cast<double>(tcp.Delivered() - from) * US_PER_S / MEASURE_US;

    // The transfer connects while the flow goes on: its first delays hold the flow's queue.
    path.ends[SENDER].socket = utp_create_socket(path.ends[SENDER].context);
    utp_connect(path.ends[SENDER].socket, reinterpret_cast<const sockaddr*>(&path.ends[RECEIVER].address),
                sizeof path.ends[RECEIVER].address);
    run(path.nowUs + CONNECT_GIVE_UP_US, false, [&] { return path.ends[SENDER].connected; });
    ASSERT_TRUE(path.ends[SENDER].connected);
    run(path.nowUs + SETTLE_US, true);
    from = tcp.Delivered();
    const size_t transferFrom = path.ends[RECEIVER].received;
    run(path.nowUs + BESIDE_US, true);
    ASSERT_FALSE(path.ends[SENDER].failed);
    const double beside = static_cast<double>(tcp.Delivered() - from) * US_PER_S / BESIDE_US;
    const double transfer = static_cast<double>(path.ends[RECEIVER].received - transferFrom) * US_PER_S / BESIDE_US;
    RecordProperty("tcp_kept", std::to_string(beside / alone));
    RecordProperty("transfer_share", std::to_string(transfer / static_cast<double>(RATE)));
    EXPECT_GE(beside, MIN_KEPT * alone) << "TCP moved " << beside / 1e6 << " MB/s beside the transfer, "
                                         << alone / 1e6 << " alone";
    EXPECT_GE(transfer, MIN_TRANSFER_SHARE * static_cast<double>(RATE))
        << "the transfer moved " << transfer / 1e6 << " MB/s";
}
