#include "ReceiveWindow.h"

#include <algorithm>

ReceiveWindow::ReceiveWindow(int32_t kernelGranted)
    : m_floor(kernelGranted > 0 ? std::min(LARGEST, std::max(FALLBACK_FLOOR, kernelGranted / KERNEL_BUFFER_SHARE))
                                : FALLBACK_FLOOR)
{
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
    if (m_size < LARGEST && now - m_lastChange >= REGROW_AFTER)
    {
        m_size = static_cast<int32_t>(std::min<int64_t>(LARGEST, int64_t{m_size} * 2));
        m_lastChange = now;
    }
}
