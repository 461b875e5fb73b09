#pragma once

// Runs the real velmora-master as a child process on 127.0.0.1 with a port
// that the system chooses, reads the chosen port from its start-up line and
// stops it with a signal. Usable by any test that needs a master server.

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace testing_master
{

class MasterProcess
{
public:
    // `extraArgs` are appended after "--bind 127.0.0.1 --port 0".
    explicit MasterProcess(std::vector<std::string> extraArgs = {});

    MasterProcess(const MasterProcess&) = delete;
    MasterProcess& operator=(const MasterProcess&) = delete;

    // Starts the server and waits (at most `limit`) for its start-up line.
    bool Start(std::string& error, std::chrono::milliseconds limit = std::chrono::seconds(10));

    uint16_t GetPort() const { return m_port; } // host order
    sockaddr_in GetAddress() const;

    // Reads the server's standard output until a line containing `text`
    // arrives (true) or `limit` has passed (false). Lines read are kept.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds limit);
    const std::vector<std::string>& GetLines() const { return m_process.Lines(); }

    bool IsRunning();

    // Sends `sig` and waits (at most `limit`) for the exit. Returns the exit
    // code, or -1 when the process did not exit normally in time.
    int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    testsupport::ChildProcess m_process; // killed by its destructor if still running
    uint16_t m_port = 0;
};

} // namespace testing_master
