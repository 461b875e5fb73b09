#pragma once

#include <cstdint>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/longlong.h>
#include <wx/timer.h>

#include "FileToSend.h"
#include "NetAppInterface.h"
#include "ShortName.h"

class NetThread;
class TransferDialog;
struct NetErrorInfo;
struct NetStatusInfo;
struct FileOfferInfo;
struct NetVersionInfo;

// The application object: start-up, the command line, the progress dialog,
// the one-second refresh and the handling of the network thread's events.
class XferApp : public wxApp, public NetAppInterface
{
public:
    XferApp();
    ~XferApp() override;

    bool OnInit() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // Session identifier and transfer code; they touch no member.
    // False when the system's generator fails: no identifier can be made.
    static bool GenerateSessionId(uint64_t& id);
    static wxString EncodeCode(uint64_t value);
    static bool DecodeCode(const wxString& code, uint64_t* out);

    // Engine-facing interface, called on the network thread.
    bool GetSendMode() const override { return m_sendMode; }
    uint64_t GetSessionId() const override { return m_sessionId; }
    const wxFileName& GetFileName() const override { return m_engineFileName; }
    void PostError(const wxString& code, const wxString& message) override;
    void PostProgress(uint64_t bytes) override;
    void PostComplete() override;
    void PostStatus(const wxString& text) override;
    void PostFileOffer(const wxString& name, uint64_t size, uint32_t reserved) override;
    void PostAccepted() override;
    void PostDenied() override;
    void PostObsolete(uint32_t ownVersion, uint32_t latestVersion) override;

    void UpdateProgress(int value, const wxString& message);
    void SetKeepAwake(bool on);

private:
    void OnNetEvent(wxCommandEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnDialogCancel(wxCommandEvent& event);
    void OnDialogClose(wxCloseEvent& event);
    void Refresh();
    void EndProgram();
    void OnExitTimer(wxTimerEvent& event);

    // Ending from outside the windows: a termination signal, the display gone (EndRequests.h).
    static void OnEndSignal(int signal);
    static void OnDisplayLost();
    void EndOnSignal(int signal);
    [[noreturn]] void EndNowOnSignal();
    void StopEngineAndWait();

    // The roads of the command line.
    bool ReceiveByUrl(const wxString& value);
    bool ReceiveByPrompt();
    bool SendFile(const wxString& filePath);
    void HandOutCode();
    // Shows why the start failed and ends it: the program ends with -1.
    bool FailStart(const wxString& code, const wxString& message);
    void ShowErrorBox(const wxString& errorMsg); // "Velmora: Error", over the progress dialog

    // The reactions to the network thread's events, one per kind.
    void OnNetError(const NetErrorInfo& info);
    void OnNetProgress(uint64_t bytes);
    void OnNetComplete();
    void OnNetStatus(const NetStatusInfo& info);
    void OnNetFileOffer(const FileOfferInfo& info);
    void OnNetAccepted();
    void OnNetDenied();
    void OnNetObsolete(const NetVersionInfo& info);
    // Whether a text fits the progress dialog's room for it.
    TextFits DialogRoom() const;

    NetThread* m_thread = nullptr;
    bool m_sendMode = false;
    bool m_sendCode = false;
    uint64_t m_sessionId = 0;
    wxFileName m_fileName;
    wxULongLong m_fileSize;
    // Sending side: the file to send, opened before any code is handed out, and its stamp
    // then; the network thread takes both over when it starts.
    wxFile m_fileToSend;
    FileStamp m_fileToSendStamp;
    bool m_failed = false; // an error has ended the transfer
    TransferDialog* m_dialog = nullptr;
    wxTimer m_timer;
    // Once the dialog is closed: looks for the engine's end this often.
    wxTimer m_exitTimer;
    static constexpr int EXIT_POLL_MS = 50;
    bool m_ending = false; // the dialog is closed: the program waits only for the engine's end
    bool m_engineStarted = false; // the network thread runs, or has run
    int m_endSignal = 0;          // the termination signal that is ending the program
    bool m_choosingTarget = false; // the save dialog is open
    int32_t m_progress = 0;
    uint64_t m_lastBytes = 0;
    bool m_nullSession = false;

    // A copy of the file to send whose strings share no storage with
    // m_fileName; made before the thread starts and read only by the thread.
    wxFileName m_engineFileName;

    // When the previous progress report was shown (from the start of the
    // thread until the first one), in milliseconds of the progress clock.
    int64_t m_lastReportTime = 0;

    wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(XferApp);
