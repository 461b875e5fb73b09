#pragma once

#include <cstdint>

#include <wx/file.h>
#include <wx/string.h>

// What an open file was at one moment: its size, and the times its content and its inode last
// changed, to the nanosecond. Every write to the file moves both times on; the change time is
// never set back but with the system clock.
struct FileStamp
{
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const FileStamp& other) const
    {
        return size == other.size && modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds && changedSeconds == other.changedSeconds &&
               changedNanoseconds == other.changedNanoseconds;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// Opens the file to send for reading and takes its stamp, once, when the program starts: what
// is offered and sent comes from this open file, and its size then is the size offered. False
// for anything but a regular file that this process can read; never waits for another process
// (a FIFO without a writer).
bool OpenFileToSend(const wxString& path, wxFile& file, FileStamp& stamp);

// The stamp of the open file fd now; false when it cannot be read.
bool TakeFileStamp(int fd, FileStamp& stamp);
