// Keep-awake requests: one standing request at most, held as one logind
// inhibitor lock. A repeated request keeps the lock it already has; a
// withdrawal closes it.

#include "PowerManagement.h"

#include "LogindInhibitor.h"

#include <unistd.h>

#include <mutex>

namespace {

// The state before any request: nothing required, as after a withdrawal.
constexpr uint32_t INITIAL_EXECUTION_STATE = ES_CONTINUOUS;
constexpr uint32_t KNOWN_FLAGS = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED;
constexpr uint32_t AWAKE_FLAGS = ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED;
constexpr char INHIBIT_REASON[] = "Transferring a file";

struct ExecutionState
{
    std::mutex lock;
    uint32_t flags = INITIAL_EXECUTION_STATE;
    int inhibitorFd = -1;
};

ExecutionState& TheExecutionState()
{
    static ExecutionState state;
    return state;
}

} // namespace

uint32_t SetThreadExecutionState(uint32_t flags)
{
    // Only standing requests can be served: a one-off nudge of the idle
    // timer has no counterpart in logind, and other flags are not known here.
    if ((flags & ES_CONTINUOUS) == 0 || (flags & ~KNOWN_FLAGS) != 0)
        return 0;

    ExecutionState& state = TheExecutionState();
    std::lock_guard<std::mutex> guard(state.lock);

    const bool stayAwake = (flags & AWAKE_FLAGS) != 0;
    if (stayAwake && state.inhibitorFd < 0) {
        const int fd = TakeSleepInhibitor(INHIBIT_REASON);
        if (fd < 0)
            return 0;
        state.inhibitorFd = fd;
    } else if (!stayAwake && state.inhibitorFd >= 0) {
        close(state.inhibitorFd);
        state.inhibitorFd = -1;
    }

    const uint32_t previous = state.flags;
    state.flags = flags;
    return previous;
}
