#include "TimeEstimate.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr int64_t MILLIS_PER_SECOND = 1000;
// The rate is taken over at least this much of the latest data.
constexpr int64_t RATE_WINDOW_MILLIS = 10000;
// Without a new value for this long nothing is known to flow.
constexpr int64_t STALL_MILLIS = 10000;
// Longer than any transfer is shown; keeps the conversion in range.
constexpr double LONGEST_REMAINING_SECONDS = 1e9;

} // namespace

TimeEstimate::TimeEstimate(int64_t startMillis, int32_t maximum)
    : m_start(startMillis),
      m_maximum(maximum)
{
}

void TimeEstimate::Record(int64_t nowMillis, int32_t value)
{
    if (m_finish >= 0)
        return;
    if (value >= m_maximum)
    {
        m_finish = nowMillis;
        m_samples.clear();
        return;
    }
    if (value <= 0 || (!m_samples.empty() && value < m_samples.back().m_value))
    {
        m_samples.clear();
        return;
    }
    if (!m_samples.empty() && (value == m_samples.back().m_value || nowMillis <= m_samples.back().m_millis))
        return;
    m_samples.push_back({nowMillis, value});
    // Keep the newest samples that span the window, and no older ones.
    while (m_samples.size() > 2 && m_samples[1].m_millis <= nowMillis - RATE_WINDOW_MILLIS)
        m_samples.pop_front();
}

TimeRows TimeEstimate::At(int64_t nowMillis) const
{
    const int64_t end = m_finish >= 0 ? m_finish : nowMillis;
    const int64_t elapsed = std::max<int64_t>(0, end - m_start) / MILLIS_PER_SECOND;
    if (m_finish >= 0)
        return {elapsed, elapsed, 0};
    if (m_samples.size() < 2 || nowMillis - m_samples.back().m_millis > STALL_MILLIS)
        return {elapsed, UNKNOWN_TIME, UNKNOWN_TIME};

    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    const double perMilli =
        static_cast<double>(last.m_value - first.m_value) / static_cast<double>(last.m_millis - first.m_millis);
    const double leftMillis = static_cast<double>(m_maximum - last.m_value) / perMilli -
                              static_cast<double>(nowMillis - last.m_millis);
    const double seconds = std::min(std::max(0.0, leftMillis) / MILLIS_PER_SECOND, LONGEST_REMAINING_SECONDS);
    const int64_t remaining = std::llround(seconds);
    return {elapsed, elapsed + remaining, remaining};
}
