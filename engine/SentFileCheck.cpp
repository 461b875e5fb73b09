#include "SentFileCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace
{

constexpr size_t READ_AGAIN_PIECE = 131072;
static_assert(sizeof(off_t) >= 8, "files of 4 GiB and more are read again at their own offsets");

} // namespace

SentFileCheck::Verdict SentFileCheck::Finish(int fd)
{
    FileStamp now;
    if (!TakeFileStamp(fd, now))
        return Decide(Verdict::CHANGED);
    if (now == m_opened)
        return Decide(Verdict::SAME);
    m_again = ContentHash();
    m_buffer.resize(READ_AGAIN_PIECE);
    m_verdict = Verdict::CHECKING;
    return m_verdict;
}

SentFileCheck::Verdict SentFileCheck::Continue(int fd, uint64_t budget)
{
    if (m_verdict != Verdict::CHECKING)
        return m_verdict;
    while (m_again.Length() < m_read.Length())
    {
        if (budget == 0)
            return m_verdict;
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>({m_read.Length() - m_again.Length(), budget, m_buffer.size()}));
        const ssize_t got = pread(fd, m_buffer.data(), want, static_cast<off_t>(m_again.Length()));
        if (got < 0 && errno == EINTR)
            continue;
        // Shorter now than what was read, or unreadable: the bytes read cannot be shown to be its.
        if (got <= 0)
            return Decide(Verdict::CHANGED);
        m_again.Add(m_buffer.data(), static_cast<size_t>(got));
        budget -= static_cast<uint64_t>(got);
    }
    return Decide(m_again.Value() == m_read.Value() ? Verdict::SAME : Verdict::CHANGED);
}

SentFileCheck::Verdict SentFileCheck::Decide(Verdict verdict)
{
    m_verdict = verdict;
    std::vector<uint8_t>().swap(m_buffer);
    return m_verdict;
}
