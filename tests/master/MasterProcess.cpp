#include "MasterProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace testing_master
{

namespace
{

using SteadyClock = std::chrono::steady_clock;

const char STARTUP_PREFIX[] = "velmora-master: listening on 127.0.0.1:";
constexpr size_t READ_CHUNK = 4096;
constexpr auto EXIT_POLL_STEP = std::chrono::milliseconds(10);

} // namespace

MasterProcess::MasterProcess(std::vector<std::string> extraArgs)
    : m_args{VELMORA_MASTER_PATH, "--bind", "127.0.0.1", "--port", "0"}
{
    m_args.insert(m_args.end(), extraArgs.begin(), extraArgs.end());
}

MasterProcess::~MasterProcess()
{
    if (m_pid > 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0)
        close(m_stdout);
}

bool MasterProcess::Start(std::string& error, std::chrono::milliseconds limit)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    std::vector<char*> argv;
    for (auto& a : m_args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    m_stdout = fds[0];
    if (rc != 0)
    {
        m_pid = -1;
        error = std::string("posix_spawn: ") + std::strerror(rc);
        return false;
    }

    if (!WaitForLine(STARTUP_PREFIX, limit))
    {
        error = "no start-up line from the master server";
        return false;
    }
    for (const auto& line : m_lines)
    {
        const auto at = line.find(STARTUP_PREFIX);
        if (at == 0)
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
    const auto deadline = SteadyClock::now() + limit;
    size_t checked = 0;
    for (;;)
    {
        for (; checked < m_lines.size(); ++checked)
            if (m_lines[checked].find(text) != std::string::npos)
                return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || !ReadSome(left))
            return false;
    }
}

bool MasterProcess::ReadSome(std::chrono::milliseconds limit)
{
    if (m_stdout < 0)
        return false;
    pollfd pfd{m_stdout, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char chunk[READ_CHUNK];
    const ssize_t n = read(m_stdout, chunk, sizeof chunk);
    if (n <= 0)
        return false; // end of output
    m_pending.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while ((eol = m_pending.find('\n')) != std::string::npos)
    {
        m_lines.push_back(m_pending.substr(0, eol));
        m_pending.erase(0, eol + 1);
    }
    return true;
}

bool MasterProcess::IsRunning()
{
    if (m_pid <= 0)
        return false;
    return waitpid(m_pid, nullptr, WNOHANG) == 0;
}

int MasterProcess::Stop(int sig, std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, sig);
    const auto deadline = SteadyClock::now() + limit;
    int status = 0;
    for (;;)
    {
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            break;
        if (r < 0 || SteadyClock::now() >= deadline)
            return -1; // the destructor kills it
        std::this_thread::sleep_for(EXIT_POLL_STEP);
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testing_master
