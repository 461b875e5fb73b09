#include "TransferDialog.h"

#include "ProgramIcon.h"

namespace
{

const int DIALOG_STYLE = wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_ESTIMATED_TIME |
                         wxPD_SMOOTH | wxPD_REMAINING_TIME;
const int DIALOG_WIDTH = 500;

} // namespace

wxBEGIN_EVENT_TABLE(TransferDialog, wxProgressDialog)
    EVT_CLOSE(TransferDialog::OnClose)
    EVT_BUTTON(wxID_CANCEL, TransferDialog::OnCancel)
wxEND_EVENT_TABLE()

TransferDialog::TransferDialog(int maximum)
    : wxProgressDialog("XFER", "STATUS", maximum, nullptr, DIALOG_STYLE),
      m_aborted(false)
{
    // The toolkit refits the dialog to a longer message; it never gets
    // narrower than this width.
    SetMinSize(wxSize(DIALOG_WIDTH, GetMinSize().GetHeight()));
    SetSize(wxSize(DIALOG_WIDTH, GetSize().GetHeight()));
    SetIcon(LoadProgramIcon());
}

bool TransferDialog::Update(int value, const wxString& newmsg, bool* skip)
{
    if (value == GetRange())
    {
        // A dialog cancelled but not yet ended still goes to its finished
        // state when the maximum arrives; the toolkit would refuse the update.
        if (m_state == Canceled)
            m_state = Continue;
        // Reaching the maximum keeps the text shown instead of the toolkit's
        // own closing word.
        if (newmsg.empty())
            return wxProgressDialog::Update(value, GetMessage(), skip);
    }
    return wxProgressDialog::Update(value, newmsg, skip);
}

void TransferDialog::OnClose(wxCloseEvent& event)
{
    event.Skip();
    m_aborted = true;
}

void TransferDialog::OnCancel(wxCommandEvent& event)
{
    event.Skip();
    m_aborted = true;
}
