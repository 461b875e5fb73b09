#pragma once

#include <wx/file.h>
#include <wx/string.h>

// Opens the receiving side's target for writing: created when missing, emptied when it is
// a regular file. Anything else (a FIFO, a device, a socket, a folder) is refused, and the
// open never waits for another process, so the network thread cannot block in it.
bool OpenSaveTarget(wxFile& file, const wxString& path);
