#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ContentHash.h"
#include "FileToSend.h"

// Whether the bytes read from the file being sent are still the file's. Every byte is hashed
// as it is read, in order. After the last read the file's stamp is compared with its stamp when
// it was opened: unchanged, nothing has written to the file since. Changed (it grew, or was
// written), the file's first bytes, as many as were read, are read again, a slice at a time,
// and must hash as the bytes read did: a file only appended to passes, one rewritten in place
// does not, whatever its size.
class SentFileCheck
{
public:
    enum class Verdict
    {
        READING,  // the file is still being read
        CHECKING, // read again, slice by slice
        SAME,     // the bytes read are the file's
        CHANGED,  // they are not, or the file can no longer be read to tell
    };

    SentFileCheck() = default;
    explicit SentFileCheck(const FileStamp& opened) : m_opened(opened) {}

    // Bytes read from the file, in order from its start.
    void Read(const uint8_t* data, size_t count) { m_read.Add(data, count); }
    // After the last read of the open file fd.
    Verdict Finish(int fd);
    // While checking: reads at most budget bytes of fd again.
    Verdict Continue(int fd, uint64_t budget);
    bool Checking() const { return m_verdict == Verdict::CHECKING; }

private:
    Verdict Decide(Verdict verdict);

    FileStamp m_opened;
    ContentHash m_read;
    ContentHash m_again;
    std::vector<uint8_t> m_buffer; // held only while checking
    Verdict m_verdict = Verdict::READING;
};
