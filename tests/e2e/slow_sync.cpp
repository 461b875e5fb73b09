// Preloaded into a receiving program: a disk that takes long to sync. Every fsync and fdatasync
// of a regular file in the folder VELMORA_SLOW_SYNC_DIR is held VELMORA_SLOW_SYNC_SECONDS
// before it runs; each says so on standard error. Other descriptors are synced at once.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using SyncCall = int (*)(int);

SyncCall Next(const char* name)
{
    return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
}

void HoldIfSlow(int fd, const char* call)
{
    const char* folder = std::getenv("VELMORA_SLOW_SYNC_DIR");
    const char* seconds = std::getenv("VELMORA_SLOW_SYNC_SECONDS");
    struct stat st;
    if (folder == nullptr || seconds == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    const std::string prefix = std::string(folder) + "/";
    if (std::strncmp(path, prefix.c_str(), prefix.size()) != 0)
        return;
    std::fprintf(stderr, "slow_sync: %s of %s held %s s\n", call, path, seconds);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
}

} // namespace

extern "C" int fsync(int fd)
{
    static const SyncCall next = Next("fsync");
    HoldIfSlow(fd, "fsync");
    return next(fd);
}

extern "C" int fdatasync(int fd)
{
    static const SyncCall next = Next("fdatasync");
    HoldIfSlow(fd, "fdatasync");
    return next(fd);
}
