#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <wx/file.h>
#include <wx/string.h>

// Where a received file is written: a new file in the chosen one's folder, put under the chosen
// name only when the whole file has arrived and is on the disk. Until then an existing file of
// that name stays as it was, and a transfer that fails or is given up leaves nothing behind.
//
// Where the file system offers files without a name (O_TMPFILE), the file is written without
// one, so that not even a killed program or a power cut leaves anything visible; elsewhere it is
// a hidden ".NAME.RANDOM.part" beside the chosen one. Either is readable by its owner only
// until it is whole.
//
// Created on the GUI thread when the person answers, handed to the network thread with the
// answer, committed on a thread of its own (the syncs may take long), and never used by two
// threads at once.
class SaveTarget
{
public:
    SaveTarget() = default;
    ~SaveTarget(); // discards a target that was not committed
    SaveTarget(const SaveTarget&) = delete;
    SaveTarget& operator=(const SaveTarget&) = delete;

    // Creates the new file in path's folder. Refused when the folder takes no new file, when it
    // would refuse to let the file replace the one there (a sticky folder and another user's
    // file), or when path names something that is not a regular file this process may write (a
    // folder, a FIFO, a device, a read-only file). Never waits for another process.
    bool Open(const wxString& path);
    bool IsOpen() const { return m_file.IsOpened(); }
    // The file being written has no name (tests).
    bool IsUnnamed() const { return m_unnamed; }

    // The file being written; received bytes go here.
    wxFile& File() { return m_file; }
    // After each write: starts the disk's write of what has been written, and waits for older
    // writes, so that little unwritten data piles up and the last sync is short.
    void WriteBehind(uint64_t written); // written: the bytes written so far

    // Committing, in two steps so that a transfer given up in between leaves nothing. Sync
    // gives the file its final owner and mode and puts its bytes on the disk; Place then puts it
    // under the chosen name, replacing a file there in one step, and puts the folder's new
    // entry on the disk. Each false leaves nothing behind, except a Place that fails only in
    // the folder's sync: the file is in place then, but may not last.
    bool Sync();
    bool Place();
    // Both steps at once.
    bool Commit() { return Sync() && Place(); }
    // Closes and removes the written file; the chosen name is left as it was.
    void Discard();

    // Tests: act as on a file system without files without a name.
    static void SetUnnamedFilesAllowed(bool allowed);

private:
    bool CreateNamed(const std::string& folder);
    bool LinkUnder(const std::string& name);
    bool SyncFolder();

    wxFile m_file;
    int m_folder = -1; // the chosen folder, opened
    // In the file system's own encoding, with storage of their own.
    std::string m_name;       // the name the person chose, within the folder
    std::string m_hiddenBase; // ".NAME." of a hidden name
    std::string m_temporary;  // the hidden name the file has while written or placed; empty: none
    bool m_unnamed = false;   // written without a name
    bool m_replacing = false; // a file of the chosen name existed when the target was opened
    uid_t m_owner = 0;
    gid_t m_group = 0;
    mode_t m_mode = 0;        // the final mode
    uint64_t m_startedWriting = 0; // write-behind: written bytes handed to the disk so far
    uint64_t m_waitedFor = 0;      // write-behind: bytes known to be written
};
