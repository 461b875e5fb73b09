#pragma once

#include <wx/progdlg.h>

#include "TimeEstimate.h"

class wxStaticText;

// The progress dialog of a transfer: the toolkit's generic progress dialog
// with a flag that records whether the user has cancelled or closed it. Its
// time rows count from the dialog's opening and estimate from the rate at
// which the file's bytes flow now.
class TransferDialog : public wxProgressDialog
{
public:
    explicit TransferDialog(int maximum);

    bool IsAborted() const { return m_aborted; }

    using wxProgressDialog::Update;
    bool Update(int value, const wxString& newmsg = wxEmptyString, bool* skip = nullptr) override;

    enum TimeRow
    {
        ELAPSED_ROW,
        ESTIMATED_ROW,
        REMAINING_ROW,
        TIME_ROWS
    };
    // The text a time row shows.
    wxString GetTimeText(TimeRow row) const;
    // Brings the time rows up to now, and nothing else: without the toolkit's update.
    void RefreshTimes();

    // Whether every line of a message fits the room the dialog has for its
    // text: the dialog grows with a longer text only up to a width that
    // stays on the screen.
    bool MessageFits(const wxString& message) const;

private:
    void OnClose(wxCloseEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);

    wxStaticText* FindTimeValue(const wxString& rowLabel) const;
    wxStaticText* FindLabel(const wxString& text) const;
    void ShowTimes(const TimeRows& rows);

    bool m_aborted;
    TimeEstimate m_times;
    wxStaticText* m_timeValues[TIME_ROWS];
    wxStaticText* m_message; // the toolkit's text of the dialog
    int m_messageRoom;       // the widest a line of it may be, in pixels

    wxDECLARE_EVENT_TABLE();
};
