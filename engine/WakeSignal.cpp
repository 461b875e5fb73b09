#include "WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

WakeSignal::WakeSignal()
    : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

WakeSignal::~WakeSignal()
{
    if (m_fd >= 0)
        close(m_fd);
}

void WakeSignal::Signal()
{
    if (m_fd < 0)
        return;
    // A counter already at its limit is readable anyway: a failed write loses nothing.
    const uint64_t one = 1;
    (void)!write(m_fd, &one, sizeof one);
}

void WakeSignal::Clear()
{
    if (m_fd < 0)
        return;
    // One read takes the whole count and leaves the descriptor unreadable.
    uint64_t count = 0;
    (void)!read(m_fd, &count, sizeof count);
}
