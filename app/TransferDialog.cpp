#include "TransferDialog.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/time.h>
#include <wx/tokenzr.h>
#include <wx/wupdlock.h>

#include "ProgramIcon.h"
#include "ProgressClock.h"

namespace
{

const int DIALOG_STYLE = wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_ESTIMATED_TIME |
                         wxPD_SMOOTH | wxPD_REMAINING_TIME;
const int DIALOG_WIDTH = 500;
// The widest the dialog grows for a longer text, where the screen's work
// area is wider still.
const int DIALOG_MAX_WIDTH = 800;
const char* const FIRST_MESSAGE = "STATUS";

} // namespace

wxBEGIN_EVENT_TABLE(TransferDialog, wxProgressDialog)
    EVT_CLOSE(TransferDialog::OnClose)
    EVT_BUTTON(wxID_CANCEL, TransferDialog::OnCancel)
    EVT_SIZE(TransferDialog::OnSize)
wxEND_EVENT_TABLE()

TransferDialog::TransferDialog(int maximum)
    : wxProgressDialog("XFER", FIRST_MESSAGE, maximum, nullptr, DIALOG_STYLE),
      m_aborted(false),
      m_times(ProgressClockMillis(), maximum),
      m_message(FindLabel(FIRST_MESSAGE)),
      m_messageRoom(0)
{
    // The toolkit refits the dialog to a longer message; it never gets
    // narrower than this width, nor wider than the screen holds.
    const wxRect workArea = wxDisplay(this).GetClientArea();
    const int maxWidth = std::max(DIALOG_WIDTH, std::min(DIALOG_MAX_WIDTH, workArea.GetWidth()));
    SetMinSize(wxSize(DIALOG_WIDTH, GetMinSize().GetHeight()));
    SetMaxSize(wxSize(maxWidth, wxDefaultCoord));
    SetSize(wxSize(DIALOG_WIDTH, GetSize().GetHeight()));
    SetIcon(LoadProgramIcon());
    // The text keeps the same margin on its right as on its left.
    if (m_message)
        m_messageRoom = maxWidth - (GetSize().GetWidth() - GetClientSize().GetWidth()) -
                        2 * m_message->GetPosition().x;

    m_timeValues[ELAPSED_ROW] = FindTimeValue(GetElapsedLabel());
    m_timeValues[ESTIMATED_ROW] = FindTimeValue(GetEstimatedLabel());
    m_timeValues[REMAINING_ROW] = FindTimeValue(GetRemainingLabel());
}

// Each time row is a label followed by the text that shows its value.
wxStaticText* TransferDialog::FindTimeValue(const wxString& rowLabel) const
{
    const wxWindowList& children = GetChildren();
    for (auto it = children.begin(); it != children.end(); ++it)
    {
        const wxStaticText* label = dynamic_cast<const wxStaticText*>(*it);
        if (!label || label->GetLabel() != rowLabel)
            continue;
        auto next = it;
        ++next;
        return next == children.end() ? nullptr : dynamic_cast<wxStaticText*>(*next);
    }
    return nullptr;
}

wxStaticText* TransferDialog::FindLabel(const wxString& text) const
{
    for (wxWindow* child : GetChildren())
        if (wxStaticText* label = dynamic_cast<wxStaticText*>(child); label && label->GetLabel() == text)
            return label;
    return nullptr;
}

bool TransferDialog::MessageFits(const wxString& message) const
{
    if (!m_message)
        return true;
    wxStringTokenizer lines(message, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens())
        if (m_message->GetTextExtent(lines.GetNextToken()).GetWidth() > m_messageRoom)
            return false;
    return true;
}

wxString TransferDialog::GetTimeText(TimeRow row) const
{
    return m_timeValues[row] ? m_timeValues[row]->GetLabel() : wxString();
}

void TransferDialog::ShowTimes(const TimeRows& rows)
{
    const int64_t values[TIME_ROWS] = {rows.m_elapsed, rows.m_estimated, rows.m_remaining};
    for (int row = 0; row < TIME_ROWS; ++row)
    {
        if (!m_timeValues[row])
            continue;
        // "unknown" is what the toolkit's rows say before they are first set.
        const wxString text = values[row] == UNKNOWN_TIME
                                  ? wxGetTranslation("unknown")
                                  : GetFormattedTime(static_cast<unsigned long>(values[row]));
        if (text != m_timeValues[row]->GetLabel())
            m_timeValues[row]->SetLabel(text);
    }
}

void TransferDialog::RefreshTimes()
{
    ShowTimes(m_times.At(ProgressClockMillis()));
}

bool TransferDialog::Update(int value, const wxString& newmsg, bool* skip)
{
    const int64_t now = ProgressClockMillis();
    m_times.Record(now, value);
    const TimeRows rows = m_times.At(now);

    if (value == GetRange())
    {
        // A dialog cancelled but not yet ended still goes to its finished
        // state when the maximum arrives; the toolkit would refuse the update.
        if (m_state == Canceled)
            m_state = Continue;
        // At the maximum the toolkit writes the rows itself, all from the
        // time since its start: that start is put back so that it writes the
        // final elapsed time, which the finished dialog keeps.
        m_timeStart = static_cast<unsigned long>(wxGetCurrentTime() - rows.m_elapsed);
        m_break = 0;
        ShowTimes(rows);
        // Reaching the maximum keeps the text shown instead of the toolkit's
        // own closing word.
        const bool goOn = wxProgressDialog::Update(value, newmsg.empty() ? GetMessage() : newmsg, skip);
        ShowTimes(m_times.At(ProgressClockMillis()));
        return goOn;
    }

    // Below the maximum the toolkit writes rows of its own, counted from its
    // start; they are replaced before the dialog is drawn again.
    wxWindowUpdateLocker noDrawing(this);
    const bool goOn = wxProgressDialog::Update(value, newmsg, skip);
    ShowTimes(rows);
    return goOn;
}

// The dialog grows to the right for a longer text; where it would reach
// beyond the screen's work area, it moves back onto it.
void TransferDialog::OnSize(wxSizeEvent& event)
{
    event.Skip();
    const wxRect area = wxDisplay(this).GetClientArea();
    const wxRect rect = GetRect();
    wxPoint onScreen = rect.GetPosition();
    if (rect.GetRight() > area.GetRight())
        onScreen.x = std::max(area.GetLeft(), area.GetRight() + 1 - rect.GetWidth());
    if (rect.GetBottom() > area.GetBottom())
        onScreen.y = std::max(area.GetTop(), area.GetBottom() + 1 - rect.GetHeight());
    if (onScreen != rect.GetPosition())
        Move(onScreen);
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
