#pragma once

// A child process for tests: spawned with its standard output and standard
// error on one pipe, read line by line with deadlines, and stopped for sure.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport
{

class ChildProcess
{
public:
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess(); // kills a child that still runs

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(std::string& error);

    // Reads output until a line containing `text` arrives (true) or `limit` passes (false).
    bool WaitForLine(const std::string& text, std::chrono::milliseconds limit);
    // Reads output until the child exits or `limit` passes; returns the exit status
    // (exit code, or 128 + signal), or -1 when it is still running.
    int WaitForExit(std::chrono::milliseconds limit);
    void Signal(int sig);
    // Waits until the child is stopped by a signal (true) or `limit` passes (false).
    bool WaitForStop(std::chrono::milliseconds limit) const;

    const std::vector<std::string>& Lines() const { return m_lines; }
    // All lines that start with `prefix`, in order.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
    std::string Output() const; // every line read, joined, for failure messages

private:
    bool ReadSome(std::chrono::milliseconds limit);

    std::vector<std::string> m_argv;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

// The value of an environment variable, or `fallback`.
std::string EnvOr(const char* name, const std::string& fallback);

} // namespace testsupport
