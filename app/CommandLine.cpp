// The command line: the switch table and the start of a transfer on one of
// the four roads (link, file, typed code, file selector).

#include "XferApp.h"

#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/textdlg.h>

#include "DebugLog.h"
#include "FileToSend.h"
#include "Links.h"
#include "NameOnScreen.h"
#include "ProgressText.h"
#include "UrlCode.h"

namespace
{

const wxCmdLineEntryDesc SWITCH_TABLE[] = {
    {wxCMD_LINE_SWITCH, "verbose", nullptr, "", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "url", nullptr, "Receive file by URL", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "file", nullptr, "Send file by path", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "debug", nullptr, "Display debug console", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "nullsession", nullptr, "Use sessionId 0", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "sendcode", nullptr, "Use a send code instead of an URL", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "prompt", nullptr, "Prompt for URL to receive file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_STRING, 0},
};

const char* const INVALID_URL_CODE_TEXT =
    "The Velmora code supplied is invalid. Ask the sender of the file to try sending it again.";
const char* const INVALID_URL_CODE_CAPTION = "Velmora: Invalid code";

const char* const PROMPT_TEXT =
    "Please enter a Velmora code for the file to receive (Sample 'EFF-V5S-GLM-H5H-30C')\n"
    "Correct upper and lower casing is not necessary.";
const char* const RECEIVE_CAPTION = "Velmora: Receive a file";
const char* const INVALID_PROMPT_CODE_TEXT =
    "The specified Velmora code is invalid.\n"
    "Velmora codes are always 19 characters long and contains only english alphabetical and "
    "numerical characters in five groups of three characters separated by hyphens('-').\n\n"
    "Do you wish to try to enter it again?";

const char* const SELECT_FILE_TITLE = "Velmora: Select file to send";
const char* const SEND_CAPTION = "Velmora: Send a file";
const char* const OPEN_READ_CODE = "ERROR_FILE_OPENREAD";
const char* const OPEN_READ_TEXT = "Unable to open file for reading. Try another file";
const char* const NO_RANDOM_TEXT =
    "No transfer code could be made: the system's random number generator failed.";

const char* const CODE_COPIED_TEXT =
    "An Velmora code has been copied to the clipboard\n\n"
    "Please send the code to the intended receiver of the file and ask him or her to:\n"
    "1) Start 'Velmora - Receive File by Code' from the start menu\n"
    "2) When asked for the code enter it exactly as written\n\n"
    "The receiver of the file must have Velmora installed. If unsure about this start "
    "'Velmora - Send a file as URL' instead\n\n"
    "Tip: You can use CTRL + V to paste the Velmora code";
const char* const LINK_COPIED_TEXT =
    "The Velmora link has been copied to the clipboard\n"
    "Please send the Velmora link to the intended receiver of the file\n\n"
    "Tip: You can use CTRL + V to paste the link";
// When the clipboard cannot be opened or does not take the text, the box
// shows the code or link itself so that it can be passed on by hand.
const char* const CODE_NOT_COPIED_FORMAT =
    "Copying the Velmora code to the clipboard failed.\n\n"
    "Please send this code to the intended receiver of the file and ask him or her to "
    "enter it exactly as written:\n\n%s";
const char* const LINK_NOT_COPIED_FORMAT =
    "Copying the Velmora link to the clipboard failed.\n\n"
    "Please send this link to the intended receiver of the file:\n\n%s";
// The widest the file's name is shown in that link, in pixels.
const int LINK_NAME_WIDTH = 480;

} // namespace

void XferApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    // Only "-" starts a switch, every name is given with one dash, and the
    // toolkit's own entries are not added.
    parser.SetSwitchChars("-");
    parser.DisableLongOptions();
    parser.SetDesc(SWITCH_TABLE);
}

bool XferApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxApp::OnCmdLineParsed(parser); // "verbose"

    if (parser.Found("nullsession"))
        m_nullSession = true;
    if (parser.Found("sendcode"))
        m_sendCode = true;
    if (parser.Found("debug"))
        SetDebugLogEnabled(true);

    wxString value;
    bool started;
    if (parser.Found("url", &value))
    {
        m_sendMode = false;
        started = ReceiveByUrl(value);
    }
    else if (parser.Found("file", &value))
    {
        m_sendMode = true;
        started = SendFile(value);
    }
    else if (parser.Found("prompt"))
    {
        m_sendMode = false;
        started = ReceiveByPrompt();
    }
    else
    {
        m_sendMode = true;
        const wxString filePath = wxFileSelector(SELECT_FILE_TITLE, wxEmptyString, wxEmptyString, wxEmptyString,
                                                 wxFileSelectorDefaultWildcardStr,
                                                 wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        started = !filePath.empty() && SendFile(filePath);
    }

    if (!started)
        return false;
    // The system stays awake while the transfer runs.
    SetKeepAwake(true);
    return true;
}

bool XferApp::ReceiveByUrl(const wxString& value)
{
    wxString url = CutCodeFromUrl(value);
    url.MakeUpper();
    if (DecodeCode(url, &m_sessionId))
        return true;
    wxMessageBox(INVALID_URL_CODE_TEXT, INVALID_URL_CODE_CAPTION, wxOK | wxICON_ERROR);
    return false;
}

bool XferApp::ReceiveByPrompt()
{
    for (;;)
    {
        wxString url = wxGetTextFromUser(PROMPT_TEXT, RECEIVE_CAPTION, wxEmptyString, nullptr,
                                         wxDefaultCoord, wxDefaultCoord, true);
        if (url.empty())
            return false;
        // Not trimmed: blanks around a code make it invalid.
        url.MakeUpper();
        if (DecodeCode(url, &m_sessionId))
            return true;
        if (wxMessageBox(INVALID_PROMPT_CODE_TEXT, RECEIVE_CAPTION, wxYES_NO | wxICON_ERROR) != wxYES)
            return false;
    }
}

bool XferApp::SendFile(const wxString& filePath)
{
    m_fileName = wxFileName(filePath);
    m_fileName.MakeAbsolute();
    if (!m_fileName.FileExists())
        return false;
    // Opened now, before the person passes a code on: what is offered and sent is this
    // file, whatever its path names later.
    if (!OpenFileToSend(m_fileName.GetFullPath(), m_fileToSend, m_fileToSendStamp))
    {
        ShowErrorBox(MakeErrorText(OPEN_READ_CODE, OPEN_READ_TEXT));
        return false;
    }
    m_fileSize = m_fileToSendStamp.size;

    m_sessionId = 0;
    if (!m_nullSession && !GenerateSessionId(m_sessionId))
    {
        wxMessageBox(NO_RANDOM_TEXT, SEND_CAPTION, wxOK | wxICON_ERROR);
        return false;
    }
    HandOutCode();
    return true;
}

void XferApp::HandOutCode()
{
    const wxString code = EncodeCode(m_sessionId);
    const wxString text = m_sendCode ? code : MakeTransferLink(code, m_fileName.GetFullName());

    const bool opened = wxTheClipboard->Open();
    const bool copied = opened && wxTheClipboard->SetData(new wxTextDataObject(text));
    if (copied)
        wxMessageBox(m_sendCode ? CODE_COPIED_TEXT : LINK_COPIED_TEXT, SEND_CAPTION, wxOK | wxICON_INFORMATION);
    else if (m_sendCode)
        wxMessageBox(wxString::Format(CODE_NOT_COPIED_FORMAT, text), SEND_CAPTION, wxOK | wxICON_WARNING);
    else
    {
        // A long name in the link shown is shortened, so that the box stays on the screen;
        // the code in it is whole.
        const wxString shownName = NameWithin(m_fileName.GetFullName(),
                                              wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT), LINK_NAME_WIDTH);
        wxMessageBox(wxString::Format(LINK_NOT_COPIED_FORMAT, MakeTransferLink(code, shownName)), SEND_CAPTION,
                     wxOK | wxICON_WARNING);
    }
    if (opened)
        wxTheClipboard->Close();
}
