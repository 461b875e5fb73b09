/*
 * Spawns a test's child program with standard output and standard error sharing one pipe, collects
 * what it writes as lines, and waits under deadlines for a line, for exit or for a stop. Start
 * must come first: it sets m_pid and m_out, which every other method checks. ReadSome is the only
 * place output is read. It splits the byte stream into m_lines, keeps an unfinished tail in
 * m_pending and closes m_out at end of file. WaitForExit reaps the child and caches its status in
 * m_status, which the destructor, Signal and WaitForStop read to leave an exited child alone.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace testsupport
{

namespace
{
using Clock = std::chrono::steady_clock;
// Bytes taken per read call; the buffer of this size lives on the stack of ReadSome.
constexpr size_t READ_CHUNK = 65536;
constexpr auto KILL_WAIT = std::chrono::seconds(5);
} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) : m_argv(std::move(argv)) {}

ChildProcess::~ChildProcess()
{
    // Only a child that was started and not yet reaped is killed, and waitpid then collects it so
    // no zombie is left.
    if (m_pid > 0 && m_status < 0)
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

bool ChildProcess::Start(std::string& error)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the spawned program; the dup2 copies on
    // descriptors 1 and 2 do not carry the flag, so the child ends up holding only those.
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& a : m_argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so read returns 0 once the child's copies close; that end of
    // file is what stops WaitForLine and WaitForExit.
    close(fds[1]);
    m_out = fds[0];
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc); m_pid is
    // reset so the destructor and Signal never kill a pid that does not exist.
    if (rc != 0)
    {
        m_pid = -1;
        error = std::string("cannot start ") + m_argv[0] + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

bool ChildProcess::ReadSome(std::chrono::milliseconds limit)
{
    if (m_out < 0)
        return false;
    pollfd p{m_out, POLLIN, 0};
    // A timeout or poll error returns false and changes nothing; the callers recheck their
    // deadline and call again.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char buf[READ_CHUNK];
    const ssize_t n = read(m_out, buf, sizeof buf);
    // End of file and read errors both close the pipe, and a last line with no newline is still
    // moved into m_lines so it can be searched.
    if (n <= 0)
    {
        close(m_out);
        m_out = -1;
        if (!m_pending.empty())
        {
            m_lines.push_back(m_pending);
            m_pending.clear();
        }
        return false;
    }
    m_pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Example: m_pending "ab\ncd" gives the line "ab" and leaves "cd" waiting for its newline.
    while ((nl = m_pending.find('\n')) != std::string::npos)
    {
        m_lines.push_back(m_pending.substr(0, nl));
        m_pending.erase(0, nl + 1);
    }
    return true;
}

bool ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Lines read before this call are searched too, and `checked` keeps each line from being
    // searched twice across reads.
    size_t checked = 0;
    for (;;)
    {
        for (; checked < m_lines.size(); ++checked)
            if (m_lines[checked].find(text) != std::string::npos)
                return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A closed pipe ends the wait with false at once, even when time remains.
        if (left.count() <= 0 || m_out < 0)
            return false;
        ReadSome(left);
    }
}

int ChildProcess::WaitForExit(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Output is drained before reaping, until end of file or the deadline.
    while (m_out >= 0 && Clock::now() < deadline)
        ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // A cached status avoids calling waitpid again on a pid that has already been reaped.
    if (m_status >= 0)
        return m_status;
    for (;;)
    {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            // Example: a child killed by SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        // Without WNOHANG this would block past the deadline; instead it polls every 10 ms and
        // returns -1 while the child still runs.
        if (Clock::now() >= deadline)
            return -1;
        usleep(10000);
    }
}

void ChildProcess::Signal(int sig)
{
    // No signal is sent once the child is reaped, since its pid may then belong to another
    // process.
    if (m_pid > 0 && m_status < 0)
        kill(m_pid, sig);
}

bool ChildProcess::WaitForStop(std::chrono::milliseconds limit) const
{
    constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string statPath = "/proc/" + std::to_string(m_pid) + "/stat";
    while (m_pid > 0 && m_status < 0)
    {
        // The state follows the command name in parentheses: "T" is stopped by a signal.
        std::ifstream stat(statPath);
        std::string line;
        std::getline(stat, line);
        // The last ')' is used because the command name itself may contain ')'. In "1234 (a b) T 1
        // ..." the state 'T' sits two characters after it. An unreadable file leaves the line
        // empty and the loop keeps polling.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T')
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // Reached only when the child was never started or has already been reaped.
    return false;
}

std::vector<std::string> ChildProcess::LinesStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const std::string& l : m_lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

std::string ChildProcess::Output() const
{
    std::string all;
    for (const std::string& l : m_lines)
        all += l + "\n";
    // The unfinished tail is added without a newline.
    return all + m_pending;
}

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    // A variable that is set but empty gives the empty string, not the fallback.
    return v != nullptr ? v : fallback;
}

} // namespace testsupport
