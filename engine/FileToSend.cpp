#include "FileToSend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool OpenFileToSend(const wxString& path, wxFile& file, uint64_t& size)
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
    size = static_cast<uint64_t>(st.st_size);
    file.Attach(fd);
    return true;
}
