#include "SaveTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>

#include "SecureRandom.h"

namespace
{

constexpr mode_t NEW_FILE_MODE = 0666; // narrowed by the umask, as any new file
constexpr mode_t PERMISSION_BITS = 0777;
constexpr int NAME_ATTEMPTS = 16;
// The written file is named ".<chosen name>.<random>.part", hidden beside the chosen one; the
// chosen name is shortened where the whole would be longer than a name may be.
const char* const TEMPORARY_PREFIX = ".";
const char* const TEMPORARY_SUFFIX = ".part";
constexpr size_t RANDOM_BYTES = 6;
constexpr size_t NAME_LIMIT = NAME_MAX;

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

} // namespace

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
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return false;

    struct stat existing;
    bool exists = false;
    if (!ExistingTargetWritable(target, exists, existing))
        return false;

    const size_t room = NAME_LIMIT - std::string(TEMPORARY_PREFIX).size() - 1 - 2 * RANDOM_BYTES -
                        std::string(TEMPORARY_SUFFIX).size();
    const std::string base = TEMPORARY_PREFIX + ShortenedName(name, room) + ".";
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt)
    {
        std::string random;
        if (!RandomHex(random))
            return false;
        const std::string temporary = folder + base + random + TEMPORARY_SUFFIX;
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, NEW_FILE_MODE);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (exists)
        {
            // The file that replaces another keeps its permissions, and its owner where this
            // process may give it.
            (void)fchmod(fd, existing.st_mode & PERMISSION_BITS);
            (void)fchown(fd, existing.st_uid, existing.st_gid);
        }
        m_file.Attach(fd);
        m_path = target;
        m_temporary = temporary;
        m_replacing = exists;
        return true;
    }
    return false;
}

bool SaveTarget::Commit()
{
    if (!m_file.IsOpened())
        return false;
    bool written;
    {
        wxLogNull quiet;
        // A file that replaces another is on the disk before the other goes, so that a crash
        // cannot leave the name with neither.
        written = (!m_replacing || fsync(m_file.fd()) == 0) && m_file.Close();
    }
    if (!written || rename(m_temporary.c_str(), m_path.c_str()) != 0)
    {
        Discard();
        return false;
    }
    m_temporary.clear();
    return true;
}

void SaveTarget::Discard()
{
    if (m_file.IsOpened())
    {
        wxLogNull quiet;
        m_file.Close();
    }
    if (!m_temporary.empty())
        (void)unlink(m_temporary.c_str());
    m_temporary.clear();
}
