#include "SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool FillSecureRandom(void* bytes, size_t count)
{
    uint8_t* p = static_cast<uint8_t*>(bytes);
    size_t got = 0;
    while (got < count)
    {
        const ssize_t n = getrandom(p + got, count - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            return false;
    }
    return true;
}
