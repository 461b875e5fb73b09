#pragma once

#include <cstdint>

#include <wx/file.h>
#include <wx/string.h>

// Opens the file to send for reading and takes its size, once, when the program starts: what
// is offered and sent comes from this open file. False for anything but a regular file that
// this process can read; never waits for another process (a FIFO without a writer).
bool OpenFileToSend(const wxString& path, wxFile& file, uint64_t& size);
