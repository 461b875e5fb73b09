#include "FileToSend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

FileStamp StampOf(const struct stat& st)
{
    FileStamp stamp;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    stamp.changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
    stamp.changedNanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec);
    return stamp;
}

} // namespace

bool OpenFileToSend(const wxString& path, wxFile& file, FileStamp& stamp)
{
    const wxCharBuffer bytes = path.fn_str();
    if (bytes.data() == nullptr)
        return false;
    const int fd = open(bytes.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int flags = regular ? fcntl(fd, F_GETFL) : -1;
    if (!regular || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        close(fd);
        return false;
    }
    stamp = StampOf(st);
    file.Attach(fd);
    return true;
}

bool TakeFileStamp(int fd, FileStamp& stamp)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    stamp = StampOf(st);
    return true;
}
