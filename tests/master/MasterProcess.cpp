/*
 * Wraps a ChildProcess that runs the master server on loopback with port 0, so the system picks
 * the port. Start launches the process, waits for the start-up line and reads the port that
 * follows the fixed prefix. GetAddress builds the loopback address from that port, so it is only
 * meaningful after Start succeeds. Until then m_port stays 0.
 */
#include "MasterProcess.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace testing_master
{

namespace
{

const char STARTUP_PREFIX[] = "velmora-master: listening on 127.0.0.1:";
constexpr int FIRST_SIGNAL_STATUS = 128; // ChildProcess reports a death by signal as 128 + signal

std::vector<std::string> Arguments(std::vector<std::string> extraArgs)
{
    std::vector<std::string> args{VELMORA_MASTER_PATH, "--bind", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

} // namespace

MasterProcess::MasterProcess(std::vector<std::string> extraArgs) : m_process(Arguments(std::move(extraArgs))) {}

bool MasterProcess::Start(std::string& error, std::chrono::milliseconds limit)
{
    if (!m_process.Start(error))
        return false;
    if (!m_process.WaitForLine(STARTUP_PREFIX, limit))
    {
        error = "no start-up line from the master server";
        return false;
    }
    for (const std::string& line : m_process.Lines())
    {
        if (line.rfind(STARTUP_PREFIX, 0) == 0)
        {
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + sizeof STARTUP_PREFIX - 1));
            break;
        }
    }
    if (m_port == 0)
    {
        error = "start-up line without a port";
        return false;
    }
    return true;
}

sockaddr_in MasterProcess::GetAddress() const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port);
    return a;
}

bool MasterProcess::WaitForLine(const std::string& text, std::chrono::milliseconds limit)
{
    return m_process.WaitForLine(text, limit);
}

bool MasterProcess::IsRunning()
{
    // A zero wait only polls. A negative status means no exit has been seen yet.
    return m_process.WaitForExit(std::chrono::milliseconds(0)) < 0;
}

int MasterProcess::Stop(int sig, std::chrono::milliseconds limit)
{
    m_process.Signal(sig);
    const int status = m_process.WaitForExit(limit);
    // Only a normal exit code in 0..127 is passed on. A death by signal, a timeout or an error all
    // become -1.
    return status >= 0 && status < FIRST_SIGNAL_STATUS ? status : -1;
}

} // namespace testing_master
