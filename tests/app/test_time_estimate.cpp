#include <gtest/gtest.h>

#include "TimeEstimate.h"

namespace
{

constexpr int32_t MAXIMUM = 1000000;
constexpr int64_t START = 50000;

struct Shown
{
    int64_t millis; // after START
    int32_t value;  // the gauge value shown from then on; -1: none, only a look at the rows
};

struct EstimateCase
{
    const char* what;
    std::vector<Shown> shown;
    int64_t atMillis; // after START
    TimeRows rows;
};

std::ostream& operator<<(std::ostream& out, const EstimateCase& c)
{
    return out << c.what;
}

class TimeEstimateTest : public ::testing::TestWithParam<EstimateCase>
{
};

TEST_P(TimeEstimateTest, Rows)
{
    const EstimateCase& c = GetParam();
    TimeEstimate estimate(START, MAXIMUM);
    for (const Shown& s : c.shown)
        if (s.value >= 0)
            estimate.Record(START + s.millis, s.value);
    const TimeRows rows = estimate.At(START + c.atMillis);
    EXPECT_EQ(rows.m_elapsed, c.rows.m_elapsed);
    EXPECT_EQ(rows.m_estimated, c.rows.m_estimated);
    EXPECT_EQ(rows.m_remaining, c.rows.m_remaining);
}

constexpr int64_t U = UNKNOWN_TIME;

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeEstimateTest,
    ::testing::Values(
        EstimateCase{"nothing shown yet", {}, 0, {0, U, U}},
        // 40 s of meeting and save dialog: elapsed counts, nothing is estimated
        EstimateCase{"waiting at 0", {{1000, 0}, {2000, 0}}, 40500, {40, U, U}},
        EstimateCase{"one report", {{40000, 100000}}, 41000, {41, U, U}},
        // 10% per 2 s after 40 s of waiting: 16 s left, not hours
        EstimateCase{"two reports", {{40000, 100000}, {42000, 200000}}, 42000, {42, 58, 16}},
        EstimateCase{"between reports it counts down", {{40000, 100000}, {42000, 200000}}, 45000, {45, 58, 13}},
        EstimateCase{"the same value again adds nothing",
                     {{40000, 100000}, {42000, 200000}, {43000, 200000}, {44000, 200000}}, 44000, {44, 58, 14}},
        // the rate follows the latest 10 s: 1% per s, then 5% per s
        EstimateCase{"the rate follows the data",
                     {{0, 10000}, {10000, 110000}, {20000, 210000}, {22000, 310000}, {24000, 410000},
                      {26000, 510000}, {28000, 610000}, {30000, 710000}, {32000, 810000}},
                     32000, {32, 36, 4}},
        EstimateCase{"past the estimate it shows 0 left", {{0, 100000}, {1000, 200000}}, 9000, {9, 9, 0}},
        EstimateCase{"a stall makes it unknown", {{0, 100000}, {1000, 200000}}, 11001, {11, U, U}},
        EstimateCase{"an error starts over", {{0, 100000}, {1000, 200000}, {2000, 0}}, 3000, {3, U, U}},
        EstimateCase{"a smaller value starts over", {{0, 100000}, {1000, 200000}, {2000, 150000}}, 3000, {3, U, U}},
        // the finished state keeps the final elapsed time
        EstimateCase{"finished", {{0, 100000}, {1000, 200000}, {7500, MAXIMUM}}, 60000, {7, 7, 0}},
        EstimateCase{"finished at once", {{3000, MAXIMUM}, {4000, 500000}}, 9000, {3, 3, 0}},
        EstimateCase{"a crawl is cut to 10^9 s", {{0, 1}, {10000000, 2}}, 10000000, {10000, 1000000000 + 10000, 1000000000}}));

} // namespace
