#pragma once

#include <cstdint>

#include <wx/string.h>

#include "ShortName.h"

// What a progress report of the network thread shows: computed from the
// file's size, the running byte total, the total of the previous report and
// the time between the two reports. No toolkit window is touched here.
//
// Titles and texts hold at most 255 characters; a text also fits the room
// that `textFits` (when given) says the dialog has. Where the file's name
// does not fit, it is shortened in its middle, and the words around it stay.

constexpr int32_t GAUGE_MAXIMUM = 1000000;

struct ProgressReport
{
    int32_t m_gauge;   // done fraction times GAUGE_MAXIMUM, rounded; may exceed it
    int32_t m_percent; // done fraction times 100, truncated
    uint32_t m_rate;   // kilobytes per second since the previous report
    wxString m_text;
    wxString m_title;
};

ProgressReport MakeProgressReport(bool sendMode, const wxString& fullName, uint64_t fileSize,
                                  uint64_t bytes, uint64_t lastBytes, int64_t elapsedMillis,
                                  const TextFits& textFits = nullptr);

// The title and the text of a finished transfer.
wxString MakeCompletionTitle(bool sendMode, const wxString& fullName);
wxString MakeCompletionText(bool sendMode, const wxString& fullName, const TextFits& textFits = nullptr);

// "ERROR: " + message + " (" + code + ")"
wxString MakeErrorText(const wxString& code, const wxString& message);
