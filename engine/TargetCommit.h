#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "SaveTarget.h"
#include "WakeSignal.h"

// Commits a received file on a thread of its own: the syncs that put it on the disk can take
// long on a slow disk, and meanwhile the network thread goes on answering the peer. The network
// thread starts it, follows its state at every pass (it is woken when the commit ends), and may
// give it up, which takes effect unless the file already has its name.
class TargetCommit
{
public:
    enum class State
    {
        RUNNING,
        PLACED,   // the whole file is on the disk under the chosen name
        FAILED,   // nothing is left of the file
        GIVEN_UP, // given up before the file got its name: nothing is left of it
    };

    TargetCommit(std::unique_ptr<SaveTarget> target, WakeSignal& wake);
    ~TargetCommit(); // gives the commit up and waits for it
    TargetCommit(const TargetCommit&) = delete;
    TargetCommit& operator=(const TargetCommit&) = delete;

    State Current() const { return m_state.load(std::memory_order_acquire); }
    // Gives the commit up and waits for its thread: the state it ended in.
    State GiveUp();
    // Waits for the commit to end, without giving it up (tests).
    State Wait();

private:
    void Run();

    std::unique_ptr<SaveTarget> m_target; // the commit thread's alone until it ends
    WakeSignal& m_wake;
    std::atomic<bool> m_givenUp{false};
    std::atomic<State> m_state{State::RUNNING};
    std::thread m_thread;
};
