// bench-watch: starts a receiving program and samples the size of the file it
// writes, so that every contender is timed on the same clock, from the
// receiver's start.
//
//   bench-watch --out FILE --size N [options] -- COMMAND [ARGS...]
//
//   --out FILE        the file the receiver writes (a missing file counts as empty; while
//                     it is missing, the receiving process's file without a name, or else
//                     Velmora's hidden file beside it, is sampled)
//   --size N          the size the file has when the transfer is complete
//   --log FILE        the child's standard output goes to FILE
//   --stdout FILE     the same, for a receiver that writes the received bytes there
//   --line TEXT       the transfer ends when a line equal to TEXT appears in --log
//                     (otherwise when the file has reached N bytes)
//   --hold-stdin      the child's standard input is a pipe that stays open and empty
//   --stop            stop the child (SIGTERM, then SIGKILL) once the transfer ended;
//                     otherwise wait for it to exit
//   --interval-ms MS  sampling interval (default 10)
//   --timeout-ms MS   give up after MS (default 120000)
//   --exit-wait-ms MS how long to wait for the child's exit after the end (default 15000)
//
// Prints one line, times in milliseconds from the child's start, -1 when not seen:
//   first-ms A full-ms B line-ms C exit-ms D longest-gap-ms E size S status ok|timeout|early-exit
// where longest-gap-ms is the longest time between the first byte and the last without the
// file growing. Exit status 0 when the transfer ended, 1 otherwise, 2 on bad arguments.

#include <fcntl.h>
#include <signal.h>
#include <dirent.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fstream>
#include <string>
#include <vector>
#include <thread>
#include <vector>

namespace
{

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXEC_FAILED = 127;
constexpr long DEFAULT_INTERVAL_MS = 10;
constexpr long DEFAULT_TIMEOUT_MS = 120000;
constexpr long DEFAULT_EXIT_WAIT_MS = 15000;
constexpr long KILL_GRACE_MS = 2000;
constexpr size_t LOG_CHUNK = 65536;

struct Options
{
    std::string out;
    uint64_t size = 0;
    bool haveSize = false;
    std::string log;
    bool logIsData = false;
    std::string line;
    bool holdStdin = false;
    bool stop = false;
    long intervalMs = DEFAULT_INTERVAL_MS;
    long timeoutMs = DEFAULT_TIMEOUT_MS;
    long exitWaitMs = DEFAULT_EXIT_WAIT_MS;
    std::vector<char*> command;
};

bool Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--")
        {
            for (int j = i + 1; j < argc; ++j)
                o.command.push_back(argv[j]);
            break;
        }
        const bool takesValue = a == "--out" || a == "--size" || a == "--log" || a == "--stdout" || a == "--line"
            || a == "--interval-ms" || a == "--timeout-ms" || a == "--exit-wait-ms";
        if (takesValue && i + 1 >= argc)
            return false;
        if (a == "--out")
            o.out = argv[++i];
        else if (a == "--size")
        {
            o.size = std::strtoull(argv[++i], nullptr, 10);
            o.haveSize = true;
        }
        else if (a == "--log")
            o.log = argv[++i];
        else if (a == "--stdout")
        {
            o.log = argv[++i];
            o.logIsData = true;
        }
        else if (a == "--line")
            o.line = argv[++i];
        else if (a == "--hold-stdin")
            o.holdStdin = true;
        else if (a == "--stop")
            o.stop = true;
        else if (a == "--interval-ms")
            o.intervalMs = std::atol(argv[++i]);
        else if (a == "--timeout-ms")
            o.timeoutMs = std::atol(argv[++i]);
        else if (a == "--exit-wait-ms")
            o.exitWaitMs = std::atol(argv[++i]);
        else
            return false;
    }
    if (o.out.empty() || !o.haveSize || o.command.empty() || o.intervalMs <= 0 || o.timeoutMs <= 0)
        return false;
    if (!o.line.empty() && (o.log.empty() || o.logIsData))
        return false;
    o.command.push_back(nullptr);
    return true;
}

uint64_t FileSize(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

// The processes started for the receiver: the child and all its descendants.
std::vector<pid_t> Descendants(pid_t root)
{
    std::vector<pid_t> all{root};
    for (size_t i = 0; i < all.size(); ++i)
    {
        const std::string tasks = "/proc/" + std::to_string(all[i]) + "/task";
        DIR* d = opendir(tasks.c_str());
        if (d == nullptr)
            continue;
        while (const dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream children(tasks + "/" + e->d_name + "/children");
            pid_t pid;
            while (children >> pid)
                all.push_back(pid);
        }
        closedir(d);
    }
    return all;
}

// Velmora writes into a file without a name in the target's folder where the file system
// allows it: its size is read through the receiving process's descriptor of it, which the
// system shows as "<folder>/#<number> (deleted)".
class UnnamedFile
{
public:
    UnnamedFile(pid_t root, const std::string& target) : m_root(root)
    {
        const size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
        char resolved[PATH_MAX];
        if (realpath(folder.c_str(), resolved) != nullptr)
            m_prefix = std::string(resolved) + "/#";
    }

    // The file's size; false when no such descriptor is open.
    bool Size(uint64_t& size)
    {
        struct stat st;
        if (m_descriptor.empty() || stat(m_descriptor.c_str(), &st) != 0)
        {
            m_descriptor = Find();
            if (m_descriptor.empty() || stat(m_descriptor.c_str(), &st) != 0)
                return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }

private:
    std::string Find() const
    {
        if (m_prefix.empty())
            return std::string();
        const std::string suffix = " (deleted)";
        for (const pid_t pid : Descendants(m_root))
        {
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            DIR* d = opendir(fds.c_str());
            if (d == nullptr)
                continue;
            std::string found;
            while (const dirent* e = readdir(d))
            {
                char link[PATH_MAX];
                const std::string path = fds + "/" + e->d_name;
                const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
                if (n <= 0)
                    continue;
                const std::string name(link, static_cast<size_t>(n));
                if (name.compare(0, m_prefix.size(), m_prefix) == 0 && name.size() > suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                {
                    found = path;
                    break;
                }
            }
            closedir(d);
            if (!found.empty())
                return found;
        }
        return std::string();
    }

    pid_t m_root;
    std::string m_prefix;
    std::string m_descriptor;
};

// The bytes written so far: Velmora writes into a file without a name, or where the file
// system has none a hidden file beside the target, ".<name>.<random>.part", and puts it under
// the target's name once it is whole.
uint64_t WrittenSize(const std::string& path, UnnamedFile& unnamed)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return static_cast<uint64_t>(st.st_size);
    uint64_t size = 0;
    if (unnamed.Size(size))
        return size;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    const std::string suffix = ".part";
    uint64_t largest = 0;
    if (DIR* d = opendir(folder.c_str()))
    {
        while (const dirent* e = readdir(d))
        {
            const std::string name = e->d_name;
            if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                largest = std::max(largest, FileSize(folder + "/" + name));
        }
        closedir(d);
    }
    return largest;
}

// Reads what the child added to its log and looks for a line equal to the text.
class LineWatch
{
public:
    LineWatch(std::string path, std::string text) : m_path(std::move(path)), m_text(std::move(text)) {}

    bool Seen()
    {
        if (m_seen)
            return true;
        const int fd = open(m_path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        std::vector<char> chunk(LOG_CHUNK);
        for (;;)
        {
            const ssize_t n = pread(fd, chunk.data(), chunk.size(), m_offset);
            if (n <= 0)
                break;
            m_offset += n;
            for (ssize_t i = 0; i < n; ++i)
            {
                if (chunk[static_cast<size_t>(i)] != '\n')
                {
                    m_partial.push_back(chunk[static_cast<size_t>(i)]);
                    continue;
                }
                if (m_partial == m_text)
                    m_seen = true;
                m_partial.clear();
            }
        }
        close(fd);
        return m_seen;
    }

private:
    std::string m_path;
    std::string m_text;
    off_t m_offset = 0;
    std::string m_partial;
    bool m_seen = false;
};

pid_t Launch(const Options& o, int& holdFd)
{
    int stdinPipe[2] = {-1, -1};
    if (o.holdStdin && pipe2(stdinPipe, O_CLOEXEC) != 0)
        return -1;
    // Emptied before the start, so that the first samples never see an old log.
    int logFd = -1;
    if (!o.log.empty())
    {
        logFd = open(o.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0)
            return -1;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        if (o.holdStdin)
            dup2(stdinPipe[0], STDIN_FILENO);
        if (logFd >= 0)
            dup2(logFd, STDOUT_FILENO);
        execvp(o.command[0], o.command.data());
        _exit(EXEC_FAILED);
    }
    if (logFd >= 0)
        close(logFd);
    if (o.holdStdin)
    {
        close(stdinPipe[0]);
        holdFd = stdinPipe[1];
    }
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!Parse(argc, argv, o))
    {
        std::fprintf(stderr, "usage: bench-watch --out FILE --size N [--log FILE | --stdout FILE] [--line TEXT] "
                             "[--hold-stdin] [--stop] [--interval-ms MS] [--timeout-ms MS] [--exit-wait-ms MS] "
                             "-- COMMAND [ARGS...]\n");
        return EXIT_USAGE;
    }
    // A stop of this program stops the child too (both stay in one process group).
    signal(SIGPIPE, SIG_IGN);

    using Clock = std::chrono::steady_clock;
    int holdFd = -1;
    const auto start = Clock::now();
    const pid_t child = Launch(o, holdFd);
    if (child < 0)
    {
        std::perror("bench-watch: start");
        return EXIT_FAILED;
    }
    auto elapsedMs = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };

    LineWatch lineWatch(o.log, o.line);
    UnnamedFile unnamed(child, o.out);
    long firstMs = -1, fullMs = -1, lineMs = -1, exitMs = -1, lastGrowthMs = -1, longestGapMs = 0;
    uint64_t lastSize = 0;
    bool childDone = false;
    const char* status = "timeout";

    auto sample = [&] {
        const long now = elapsedMs();
        // The line first: the receiver writes the whole file before it prints the line, so a
        // size read after the line was seen is the final one.
        const bool lineSeen = !o.line.empty() && lineWatch.Seen();
        const uint64_t size = o.logIsData ? FileSize(o.out) : WrittenSize(o.out, unnamed);
        if (size > lastSize)
        {
            if (firstMs < 0)
                firstMs = now;
            else if (now - lastGrowthMs > longestGapMs)
                longestGapMs = now - lastGrowthMs;
            lastGrowthMs = now;
            lastSize = size;
        }
        if (fullMs < 0 && size >= o.size)
            fullMs = now;
        if (lineMs < 0 && lineSeen)
            lineMs = now;
    };
    auto reap = [&](bool block) {
        if (childDone)
            return;
        int ws = 0;
        if (waitpid(child, &ws, block ? 0 : WNOHANG) == child)
        {
            childDone = true;
            exitMs = elapsedMs();
        }
    };

    while (elapsedMs() < o.timeoutMs)
    {
        sample();
        reap(false);
        const bool ended = o.line.empty() ? fullMs >= 0 : lineMs >= 0;
        if (ended)
        {
            status = "ok";
            break;
        }
        if (childDone)
        {
            sample();
            status = "early-exit";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    }

    // The child ends by itself, or is stopped.
    const bool stopNow = o.stop || std::strcmp(status, "ok") != 0;
    if (stopNow && !childDone)
        kill(child, SIGTERM);
    const long waitUntil = elapsedMs() + (stopNow ? KILL_GRACE_MS : o.exitWaitMs);
    while (!childDone && elapsedMs() < waitUntil)
    {
        reap(false);
        if (!childDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    }
    if (!childDone)
    {
        kill(child, SIGKILL);
        reap(true);
        exitMs = -1; // killed, not exited
    }
    if (holdFd >= 0)
        close(holdFd);

    std::printf("first-ms %ld full-ms %ld line-ms %ld exit-ms %ld longest-gap-ms %ld size %llu status %s\n", firstMs,
                fullMs, lineMs, exitMs, longestGapMs, static_cast<unsigned long long>(lastSize), status);
    return std::strcmp(status, "ok") == 0 ? EXIT_OK : EXIT_FAILED;
}
