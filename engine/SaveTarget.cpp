#include "SaveTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr mode_t NEW_FILE_MODE = 0666; // narrowed by the umask, as any new file
}

bool OpenSaveTarget(wxFile& file, const wxString& path)
{
    // Non-blocking, so that a FIFO without a reader fails at once instead of waiting for one;
    // not truncated yet, so that nothing but a regular file is touched.
    const int fd = open(path.fn_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, NEW_FILE_MODE);
    if (fd < 0)
        return false;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int flags = regular ? fcntl(fd, F_GETFL) : -1;
    if (!regular || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0)
    {
        close(fd);
        return false;
    }
    file.Attach(fd);
    return true;
}
