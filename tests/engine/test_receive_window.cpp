// The advertised receive window: 1 MiB at first, then what the first round trip needs,
// whatever the kernel granted the socket; halved on every report of drops, never below its
// floor; doubled again after a second without drops.

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "ReceiveWindow.h"

namespace
{

using std::chrono::milliseconds;

constexpr int32_t DEFAULT_DESKTOP_GRANT = 425984; // twice rmem_max 212992

struct Case
{
    const char* name;
    int32_t granted;
    int32_t floor;
};

} // namespace

TEST(ReceiveWindow, GrowsWithTheRoundTripWhateverTheKernelGranted)
{
    struct RoundTrip
    {
        std::chrono::microseconds time;
        int32_t window;
    };
    const RoundTrip trips[] = {
        {std::chrono::microseconds(100), ReceiveWindow::FIRST}, // loopback
        {milliseconds(20), 2000000},
        {milliseconds(50), 5000000},
        {milliseconds(100), 10000000},
        {milliseconds(300), ReceiveWindow::LARGEST},
    };
    for (const RoundTrip& t : trips)
    {
        ReceiveWindow w(DEFAULT_DESKTOP_GRANT);
        EXPECT_EQ(w.Size(), ReceiveWindow::FIRST);
        w.OnRoundTrip(t.time);
        EXPECT_EQ(w.Size(), t.window) << t.time.count() << " us";
        EXPECT_EQ(w.Ceiling(), t.window) << t.time.count() << " us";
    }
}

TEST(ReceiveWindow, FloorFromTheKernelsGrant)
{
    const Case cases[] = {
        {"default desktop kernel", DEFAULT_DESKTOP_GRANT, DEFAULT_DESKTOP_GRANT / ReceiveWindow::KERNEL_BUFFER_SHARE},
        {"unknown", 0, ReceiveWindow::FALLBACK_FLOOR},
        {"tiny", 4096, ReceiveWindow::FALLBACK_FLOOR},
        {"huge", 1 << 30, ReceiveWindow::LARGEST},
    };
    for (const Case& c : cases)
    {
        ReceiveWindow w(c.granted);
        EXPECT_EQ(w.Floor(), c.floor) << c.name;
        EXPECT_EQ(w.Size(), std::max(c.floor, ReceiveWindow::FIRST)) << c.name;
    }
}

TEST(ReceiveWindow, HalvesOnDropsAndGrowsBackAfterAQuietSecond)
{
    ReceiveWindow w(DEFAULT_DESKTOP_GRANT);
    w.OnRoundTrip(milliseconds(200));
    const auto t0 = ReceiveWindow::Clock::time_point{} + std::chrono::hours(1);
    w.OnDropCount(7, t0); // drops before the first look do not count
    EXPECT_EQ(w.Size(), ReceiveWindow::LARGEST);

    w.OnDropCount(9, t0 + milliseconds(10));
    EXPECT_EQ(w.Size(), ReceiveWindow::MOST_IN_FLIGHT / 2);
    w.OnDropCount(9, t0 + milliseconds(500)); // no new drops, not yet a second
    EXPECT_EQ(w.Size(), ReceiveWindow::MOST_IN_FLIGHT / 2);
    for (int i = 0; i < 20; ++i)
        w.OnDropCount(10 + i, t0 + milliseconds(600 + i));
    EXPECT_EQ(w.Size(), w.Floor());

    w.OnDropCount(29, t0 + milliseconds(619 + 1000));
    EXPECT_EQ(w.Size(), 2 * w.Floor());
    auto t = t0 + milliseconds(1619);
    for (int i = 0; i < 10; ++i)
        w.OnDropCount(29, t += milliseconds(1000));
    EXPECT_EQ(w.Size(), ReceiveWindow::LARGEST);
}
