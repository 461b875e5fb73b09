#pragma once

#include <string>

#include <wx/file.h>
#include <wx/string.h>

// Where a received file is written: a new file beside the chosen one, in the same folder, put
// under the chosen name only when the whole file has arrived. Until then an existing file of
// that name stays as it was, and a transfer that fails or is given up leaves nothing behind.
//
// Created on the GUI thread when the person answers, handed to the network thread with the
// answer, and never used by both at once.
class SaveTarget
{
public:
    SaveTarget() = default;
    ~SaveTarget(); // discards a target that was not committed
    SaveTarget(const SaveTarget&) = delete;
    SaveTarget& operator=(const SaveTarget&) = delete;

    // Creates the new file beside path. Refused when the folder takes no new file, or when
    // path names something that is not a regular file this process may write (a folder, a
    // FIFO, a device, a read-only file). Never waits for another process.
    bool Open(const wxString& path);
    bool IsOpen() const { return m_file.IsOpened(); }

    // The file being written; received bytes go here.
    wxFile& File() { return m_file; }

    // Closes the written file and puts it under the chosen name, replacing a file there in one
    // step; false (and nothing left behind) when that fails.
    bool Commit();
    // Closes and removes the written file; the chosen name is left as it was.
    void Discard();

private:
    wxFile m_file;
    // In the file system's own encoding, with storage of their own.
    std::string m_path;      // the name the person chose
    std::string m_temporary; // the file written until the end
    bool m_replacing = false; // a file of the chosen name existed when the target was opened
};
