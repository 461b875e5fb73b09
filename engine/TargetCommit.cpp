#include "TargetCommit.h"

TargetCommit::TargetCommit(std::unique_ptr<SaveTarget> target, WakeSignal& wake)
    : m_target(std::move(target)), m_wake(wake), m_thread([this] { Run(); })
{
}

TargetCommit::~TargetCommit()
{
    (void)GiveUp();
}

TargetCommit::State TargetCommit::GiveUp()
{
    m_givenUp.store(true, std::memory_order_release);
    if (m_thread.joinable())
        m_thread.join();
    return Current();
}

TargetCommit::State TargetCommit::Wait()
{
    if (m_thread.joinable())
        m_thread.join();
    return Current();
}

void TargetCommit::Run()
{
    State end = State::FAILED;
    // The bytes go to the disk first; the name only after, and only if the transfer still wants it.
    if (m_target->Sync())
    {
        if (m_givenUp.load(std::memory_order_acquire))
            end = State::GIVEN_UP;
        else if (m_target->Place())
            end = State::PLACED;
    }
    m_target.reset(); // removes what is left of a file that did not get its name
    m_state.store(end, std::memory_order_release);
    m_wake.Signal();
}
