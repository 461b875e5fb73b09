#include "SaveTarget.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>

#include "DebugLog.h"
#include "SecureRandom.h"

namespace
{

constexpr mode_t NEW_FILE_MODE = 0666; // narrowed by the umask, as any new file
constexpr mode_t PRIVATE_MODE = 0600;  // the file while it is written: its owner's alone
constexpr mode_t PERMISSION_BITS = 0777;
constexpr int NAME_ATTEMPTS = 16;
// A hidden name is ".<chosen name>.<random>.part", beside the chosen one; the chosen name is
// shortened where the whole would be longer than a name may be.
const char* const TEMPORARY_PREFIX = ".";
const char* const TEMPORARY_SUFFIX = ".part";
constexpr size_t RANDOM_BYTES = 6;
constexpr size_t NAME_LIMIT = NAME_MAX;
// Write-behind: the disk's write starts for every step written, and what lies more than the
// limit behind the last byte written is waited for: at most the limit is ever unwritten, so the
// sync at the end is short, while a file within the limit arrives at the network's rate,
// whatever the disk's.
constexpr uint64_t WRITE_BEHIND_STEP = 8 * 1024 * 1024;
constexpr uint64_t WRITE_BEHIND_LIMIT = 256 * 1024 * 1024;
constexpr int OCTAL = 8;

std::atomic<bool> g_unnamedFilesAllowed{true};

// A path in the file system's own encoding; empty when it cannot be written in it.
std::string FileSystemBytes(const wxString& path)
{
    const wxCharBuffer bytes = path.fn_str();
    return bytes.data() != nullptr ? std::string(bytes.data(), bytes.length()) : std::string();
}

// The chosen name's first bytes, cut where no UTF-8 character is split.
std::string ShortenedName(const std::string& name, size_t limit)
{
    if (name.size() <= limit)
        return name;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

bool RandomHex(std::string& out)
{
    unsigned char bytes[RANDOM_BYTES];
    if (!FillSecureRandom(bytes, sizeof bytes))
        return false;
    char hex[2 * RANDOM_BYTES + 1];
    for (size_t i = 0; i < RANDOM_BYTES; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    out = hex;
    return true;
}

// An existing file of the chosen name must be a regular file this process could write, as it
// had to be when it was written in place. Opened without waiting, so that a FIFO without a
// reader cannot hold the caller, and without changing a byte.
bool ExistingTargetWritable(const std::string& path, bool& exists, struct stat& st)
{
    exists = false;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT;
    exists = true;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

// The process's umask, read without changing it (setting it to read it would change it for
// every other thread meanwhile); the usual 022 where the system does not tell.
mode_t CurrentUmask()
{
    constexpr mode_t USUAL_UMASK = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, OCTAL)) & PERMISSION_BITS;
    return USUAL_UMASK;
}

// The process may rename over and remove other users' files in a sticky folder.
bool MayOverrideOwners()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return geteuid() == 0;
    constexpr unsigned BITS = 32;
    return (data[CAP_FOWNER / BITS].effective & (1u << (CAP_FOWNER % BITS))) != 0;
}

// The file system has no files without a name.
bool NoUnnamedFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

} // namespace

void SaveTarget::SetUnnamedFilesAllowed(bool allowed)
{
    g_unnamedFilesAllowed.store(allowed);
}

SaveTarget::~SaveTarget()
{
    Discard();
}

bool SaveTarget::Open(const wxString& path)
{
    Discard();
    std::string target = FileSystemBytes(wxFileName(path).GetFullPath());
    if (target.empty())
        return false;
    // A link to a file is followed, as writing through it did: the file it names is replaced,
    // and the link stays.
    struct stat link;
    char resolved[PATH_MAX];
    if (lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && realpath(target.c_str(), resolved) != nullptr)
        target = resolved;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return false;

    struct stat existing;
    bool exists = false;
    if (!ExistingTargetWritable(target, exists, existing))
        return false;

    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat folderStat;
    if (folderFd < 0 || fstat(folderFd, &folderStat) != 0)
    {
        DebugLog("%s: The folder %s cannot be opened: %s\n", "SaveTarget::Open", folder.c_str(), std::strerror(errno));
        if (folderFd >= 0)
            close(folderFd);
        return false;
    }
    m_folder = folderFd;
    // In a sticky folder only the file's owner, the folder's owner or a privileged process may
    // replace a file: found now, not after the whole transfer.
    const uid_t self = geteuid();
    if (exists && (folderStat.st_mode & S_ISVTX) != 0 && existing.st_uid != self && folderStat.st_uid != self &&
        !MayOverrideOwners())
    {
        DebugLog("%s: The folder %s does not let this user replace %s, which belongs to another user\n",
                 "SaveTarget::Open", folder.c_str(), name.c_str());
        Discard();
        return false;
    }

    m_name = name;
    m_replacing = exists;
    if (exists)
    {
        // The file that replaces another keeps its permissions, and its owner and group where
        // this process may give them.
        m_owner = existing.st_uid;
        m_group = existing.st_gid;
        m_mode = existing.st_mode & PERMISSION_BITS;
    }
    else
        m_mode = NEW_FILE_MODE & ~CurrentUmask();

    const size_t room = NAME_LIMIT - std::string(TEMPORARY_PREFIX).size() - 1 - 2 * RANDOM_BYTES -
                        std::string(TEMPORARY_SUFFIX).size();
    m_hiddenBase = TEMPORARY_PREFIX + ShortenedName(name, room) + ".";

    if (g_unnamedFilesAllowed.load())
    {
        const int fd = openat(m_folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, PRIVATE_MODE);
        if (fd >= 0)
        {
            m_file.Attach(fd);
            m_unnamed = true;
            return true;
        }
        if (!NoUnnamedFiles(errno))
        {
            DebugLog("%s: The folder %s takes no new file: %s\n", "SaveTarget::Open", folder.c_str(), std::strerror(errno));
            Discard();
            return false;
        }
    }
    if (!CreateNamed(folder))
    {
        Discard();
        return false;
    }
    return true;
}

// The file written under a hidden name, where the file system has no files without a name.
bool SaveTarget::CreateNamed(const std::string& folder)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt)
    {
        std::string random;
        if (!RandomHex(random))
            return false;
        const std::string temporary = m_hiddenBase + random + TEMPORARY_SUFFIX;
        const int fd = openat(m_folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                              PRIVATE_MODE);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            DebugLog("%s: The folder %s takes no new file: %s\n", "SaveTarget::Open", folder.c_str(), std::strerror(errno));
            return false;
        }
        m_file.Attach(fd);
        m_temporary = temporary;
        return true;
    }
    return false;
}

void SaveTarget::WriteBehind(uint64_t written)
{
    if (!m_file.IsOpened() || written < m_startedWriting + WRITE_BEHIND_STEP)
        return;
    const int fd = m_file.fd();
    // Failures change nothing here: the sync at the end finds any fault of the disk.
    (void)sync_file_range(fd, static_cast<off_t>(m_startedWriting), static_cast<off_t>(written - m_startedWriting),
                          SYNC_FILE_RANGE_WRITE);
    m_startedWriting = written;
    if (written > m_waitedFor + WRITE_BEHIND_LIMIT)
    {
        const uint64_t upTo = written - WRITE_BEHIND_LIMIT;
        (void)sync_file_range(fd, static_cast<off_t>(m_waitedFor), static_cast<off_t>(upTo - m_waitedFor),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        m_waitedFor = upTo;
    }
}

bool SaveTarget::Sync()
{
    if (!m_file.IsOpened())
        return false;
    const int fd = m_file.fd();
    if (m_replacing)
    {
        // The owner only where this process may give it (a privileged one); the group wherever
        // this process belongs to it. The mode goes after, since a change of owner clears
        // set-id bits.
        if (fchown(fd, m_owner, m_group) != 0)
            (void)fchown(fd, static_cast<uid_t>(-1), m_group);
    }
    // The final mode only now: until the file is whole, nobody else may open it.
    if (fchmod(fd, m_mode) != 0 || fsync(fd) != 0)
    {
        Discard();
        return false;
    }
    return true;
}

// Gives the unnamed file the name given; false with errno as linkat left it.
bool SaveTarget::LinkUnder(const std::string& name)
{
    char own[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", m_file.fd());
    if (linkat(AT_FDCWD, own, m_folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, a privileged process can name the descriptor itself.
    if (errno == ENOENT && linkat(m_file.fd(), "", m_folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    return false;
}

bool SaveTarget::Place()
{
    if (!m_file.IsOpened())
        return false;
    if (m_unnamed)
    {
        // A new file takes the chosen name straight away; where a file of that name has come
        // meanwhile, it is replaced as any other.
        if (!m_replacing)
        {
            if (LinkUnder(m_name))
            {
                m_unnamed = false;
                return SyncFolder();
            }
            if (errno != EEXIST)
            {
                Discard();
                return false;
            }
        }
        for (int attempt = 0; attempt < NAME_ATTEMPTS && m_unnamed; ++attempt)
        {
            std::string random;
            if (!RandomHex(random))
                break;
            const std::string temporary = m_hiddenBase + random + TEMPORARY_SUFFIX;
            if (LinkUnder(temporary))
            {
                m_unnamed = false;
                m_temporary = temporary;
            }
            else if (errno != EEXIST)
                break;
        }
        if (m_unnamed)
        {
            Discard();
            return false;
        }
    }
    if (renameat(m_folder, m_temporary.c_str(), m_folder, m_name.c_str()) != 0)
    {
        Discard();
        return false;
    }
    m_temporary.clear();
    return SyncFolder();
}

// The folder's new entry on the disk; the file is in place whatever this says.
bool SaveTarget::SyncFolder()
{
    const bool synced = fsync(m_folder) == 0;
    Discard();
    return synced;
}

void SaveTarget::Discard()
{
    if (m_file.IsOpened())
    {
        wxLogNull quiet;
        m_file.Close();
    }
    if (!m_temporary.empty() && m_folder >= 0)
        (void)unlinkat(m_folder, m_temporary.c_str(), 0);
    m_temporary.clear();
    m_unnamed = false;
    if (m_folder >= 0)
        close(m_folder);
    m_folder = -1;
}
