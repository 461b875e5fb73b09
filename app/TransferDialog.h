#pragma once

#include <wx/progdlg.h>

// The progress dialog of a transfer: the toolkit's generic progress dialog
// with a flag that records whether the user has cancelled or closed it.
class TransferDialog : public wxProgressDialog
{
public:
    explicit TransferDialog(int maximum);

    bool IsAborted() const { return m_aborted; }

    using wxProgressDialog::Update;
    bool Update(int value, const wxString& newmsg = wxEmptyString, bool* skip = nullptr) override;

private:
    void OnClose(wxCloseEvent& event);
    void OnCancel(wxCommandEvent& event);

    bool m_aborted;

    wxDECLARE_EVENT_TABLE();
};
