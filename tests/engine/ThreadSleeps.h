#pragma once

// How often a thread of this process has gone to sleep (its voluntary context switches, as the
// kernel counts them): each wait that blocks counts one, whatever ends it. The engine's thread is
// found as the one thread a start added to the process.

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace threadsleeps
{

inline std::set<pid_t> ThreadIds()
{
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task"))
    {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(dir);
    }
    return ids;
}

// The thread in after that is not in before; -1 unless there is exactly one.
inline pid_t AddedThread(const std::set<pid_t>& before, const std::set<pid_t>& after)
{
    pid_t added = -1;
    for (pid_t id : after)
        if (before.count(id) == 0)
        {
            if (added != -1)
                return -1;
            added = id;
        }
    return added;
}

// The thread's count of sleeps; -1 when it cannot be read (the thread has ended).
inline long long Sleeps(pid_t thread)
{
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    static const char KEY[] = "voluntary_ctxt_switches:";
    long long count = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, KEY, sizeof KEY - 1) == 0)
        {
            count = std::atoll(line + sizeof KEY - 1);
            break;
        }
    std::fclose(f);
    return count;
}

} // namespace threadsleeps
