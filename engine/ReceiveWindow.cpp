#include "ReceiveWindow.h"

#include <algorithm>

ReceiveWindow::ReceiveWindow(int32_t kernelGranted)
    : m_floor(kernelGranted > 0 ? std::min(LARGEST, std::max(FALLBACK_FLOOR, kernelGranted / KERNEL_BUFFER_SHARE))
                                : FALLBACK_FLOOR),
      m_ceiling(std::max(m_floor, FIRST)),
      m_size(m_ceiling)
{
}

void ReceiveWindow::OnRoundTrip(std::chrono::microseconds roundTrip)
{
    constexpr int64_t US_PER_S = 1000000;
    const int64_t needed = roundTrip.count() * COVERED_BYTES_PER_SECOND / US_PER_S;
    const int32_t ceiling = static_cast<int32_t>(std::min<int64_t>(LARGEST, std::max<int64_t>(m_ceiling, needed)));
    if (m_size == m_ceiling)
        m_size = ceiling;
    m_ceiling = ceiling;
}

void ReceiveWindow::OnDropCount(uint32_t drops, Clock::time_point now)
{
    if (!m_dropsKnown)
    {
        // Drops before the first look belong to an earlier phase.
        m_dropsKnown = true;
        m_drops = drops;
        m_lastChange = now;
        return;
    }
    if (drops != m_drops)
    {
        m_drops = drops;
        m_size = std::max(m_floor, std::min(m_size, MOST_IN_FLIGHT) / 2);
        m_lastChange = now;
        return;
    }
    if (m_size < m_ceiling && now - m_lastChange >= REGROW_AFTER)
    {
        m_size = static_cast<int32_t>(std::min<int64_t>(m_ceiling, int64_t{m_size} * 2));
        m_lastChange = now;
    }
}
