#pragma once

// A descriptor another thread can make readable, to end the engine's wait on its socket at once
// (an eventfd). Signal may be called from any thread, as often as it likes; the waiting thread
// takes what was signalled with Clear.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // The descriptor to wait on; -1 when the system gave none (the waits then only time out).
    int Fd() const { return m_fd; }
    void Signal();
    void Clear();

private:
    int m_fd;
};
