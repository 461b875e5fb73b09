// The application built from the program's own sources, driven from inside:
// a scenario (named in VELMORA_HARNESS_SCENARIO) injects network events,
// moves the progress clock and presses the dialog's buttons, and checks what
// the dialog shows. The command line is the program's own. Prints PASS and
// ends with 0 when every check held.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/control.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include "Links.h"
#include "NetEventPayloads.h"
#include "NetEvents.h"
#include "ProgressClock.h"
#include "ProgressText.h"
#include "TransferDialog.h"
#include "XferApp.h"

namespace
{

bool g_failed = false;

void Check(bool ok, const wxString& what)
{
    if (!ok)
    {
        g_failed = true;
        std::fprintf(stderr, "FAIL: %s\n", static_cast<const char*>(what.utf8_str()));
    }
}

void CheckText(const wxString& actual, const wxString& expected, const char* what)
{
    Check(actual == expected, wxString::Format("%s: got \"%s\", expected \"%s\"", what, actual, expected));
}

std::atomic<int64_t> g_now{0};

int64_t HarnessClock()
{
    return g_now.load();
}

TransferDialog* FindDialog()
{
    for (wxWindow* w : wxTopLevelWindows)
        if (TransferDialog* d = dynamic_cast<TransferDialog*>(w))
            return d;
    return nullptr;
}

// The message boxes shown so far, as the toolkit's hook on modal dialogs
// reports them: caption and message of each.
class MessageBoxWatch : public wxModalDialogHook
{
public:
    int Enter(wxDialog* dialog) override
    {
        if (wxMessageDialog* d = dynamic_cast<wxMessageDialog*>(dialog))
            m_shown.push_back(d->GetCaption() + "|" + d->GetMessage());
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
    std::vector<wxString> m_shown;
};

MessageBoxWatch g_messageBoxes;

// Toolkit checks that fail while a scenario provokes a fault are counted,
// not shown in a dialog of their own.
int g_toolkitChecks = 0;

void CountToolkitCheck(const wxString&, int, const wxString&, const wxString&, const wxString&)
{
    ++g_toolkitChecks;
}

// Every thread created from now on asks for more stack than the address
// space holds, so creating it fails.
void MakeThreadCreationFail()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    constexpr size_t IMPOSSIBLE_STACK = size_t(1) << 50;
    pthread_attr_setstacksize(&attr, IMPOSSIBLE_STACK);
    const int rc = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    Check(rc == 0, "default thread attributes not set");
}

int g_expectedExit = 0;

// Records the network events as the application receives them, and keeps
// the engine's own status lines (it waits for a master server that is not
// there) away from the dialog.
struct Arrival
{
    int kind;
    wxString text;
    uint64_t count;
};

class NetEventRecorder : public wxEventFilter
{
public:
    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() != wxEVT_NULL)
            return Event_Skip;
        wxCommandEvent& cmd = static_cast<wxCommandEvent&>(event);
        Arrival a{event.GetId(), wxString(), 0};
        if (a.kind == NETEVT_STATUS)
        {
            NetStatusInfo* info = static_cast<NetStatusInfo*>(cmd.GetClientData());
            if (!info->m_text.StartsWith("harness:"))
            {
                delete info;
                return Event_Ignore;
            }
            a.text = info->m_text;
        }
        else if (a.kind == NETEVT_PROGRESS)
        {
            a.count = *static_cast<uint64_t*>(cmd.GetClientData());
        }
        m_arrivals.push_back(a);
        return Event_Skip;
    }

    std::vector<Arrival> m_arrivals;
};

NetEventRecorder g_recorder;

// A script of steps run from a 100 ms timer, which keeps ticking inside
// modal loops: an action runs once (and may block in a modal wait while the
// next steps go on), a wait is polled until it holds.
class Driver : public wxEvtHandler
{
public:
    Driver()
        : m_timer(this)
    {
        Bind(wxEVT_TIMER, &Driver::OnTick, this);
    }

    void Action(std::function<void()> fn)
    {
        m_steps.push_back({[fn]() { fn(); return true; }, true});
    }
    void Wait(std::function<bool()> fn, const char* what)
    {
        m_steps.push_back({[fn]() { return fn(); }, false});
        m_waitNames.push_back(what);
    }
    void Start()
    {
        m_timer.Start(TICK_MS);
    }

private:
    struct Step
    {
        std::function<bool()> fn;
        bool once;
    };

    static constexpr int TICK_MS = 100;
    static constexpr int MAX_TICKS = 450;

    void OnTick(wxTimerEvent&)
    {
        if (++m_ticks > MAX_TICKS)
        {
            Check(false, "scenario did not finish in time");
            std::fflush(stderr);
            std::_Exit(1);
        }
        if (m_next >= m_steps.size())
            return;
        Step step = m_steps[m_next];
        if (m_next != m_traced)
        {
            std::fprintf(stderr, "step %zu\n", m_next);
            m_traced = m_next;
        }
        if (step.once)
        {
            // The action may block in a modal wait; it runs outside this
            // timer's callback so that the ticks, and the next steps, go on.
            ++m_next;
            CallAfter([step]() { step.fn(); });
        }
        else if (step.fn())
        {
            ++m_next;
        }
    }

    wxTimer m_timer;
    std::vector<Step> m_steps;
    std::vector<const char*> m_waitNames;
    size_t m_next = 0;
    size_t m_traced = ~size_t(0);
    int m_ticks = 0;
};

void PressDialogButton(TransferDialog* dialog)
{
    wxWindow* button = dialog->FindWindow(wxID_CANCEL);
    wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// One refresh of the application's timer, delivered now.
void Tick(XferApp& app)
{
    static wxTimer timer;
    wxTimerEvent tick(timer);
    app.ProcessEvent(tick);
}

void Deliver(XferApp& app, int kind, void* payload)
{
    wxCommandEvent evt(wxEVT_NULL, kind);
    evt.SetClientData(payload);
    app.ProcessEvent(evt);
}

class HarnessApp : public XferApp
{
public:
    bool OnInit() override;
    int OnExit() override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

private:
    void ScenarioEvents();
    void ScenarioGauge();
    void ScenarioCancelThenFinish();
    void ScenarioClosedThenEvents();
    void ScenarioProgress4M();
    void ScenarioProgress2M();
    void ScenarioProgressEmpty();
    void ScenarioError();
    void ScenarioOffer();
    void ScenarioClipboardBusy();
    void ScenarioTimes();
    void ScenarioLongName();
    void ExpectShortened(const wxString& textBefore, const wxString& textAfter, const wxString& titleBefore,
                         const wxString& titleAfter);
    void ExpectTimes(const char* elapsed, const char* estimated, const char* remaining);
    bool CheckThreadFailure();

    // Checks the dialog's text, title and gauge.
    void Expect(const wxString& text, const wxString& title, int gauge);
    void FinishWhenModal(const wxString& text, const wxString& title);
    void CloseAtEnd();

    TransferDialog* m_dlg = nullptr;
    Driver m_driver;
    wxString m_scenario;
    bool m_finishedSeen = false;
    wxString m_finalTitle;
};

bool HarnessApp::OnInit()
{
    m_scenario = wxGetenv("VELMORA_HARNESS_SCENARIO");
    g_now = 10000;
    SetProgressClockSource(HarnessClock);
    wxEvtHandler::AddFilter(&g_recorder);
    g_messageBoxes.Register();
    if (m_scenario == "clipboard-busy")
    {
        // Someone else has the clipboard open: the program cannot open it.
        wxSetAssertHandler(CountToolkitCheck);
        Check(wxTheClipboard->Open(), "the harness could not open the clipboard");
    }
    if (!XferApp::OnInit())
        return m_scenario == "thread-fails" && CheckThreadFailure();

    m_dlg = FindDialog();
    Check(m_dlg != nullptr, "no progress dialog");
    if (!m_dlg)
        return false;
    // Before the main loop: the first text is still there.
    CheckText(m_dlg->GetMessage(), "Loading...", "first text");
    Check(m_dlg->GetSize().GetWidth() == 500, "dialog width");
    Check(!m_dlg->GetIcons().IsEmpty(), "dialog icon");

    if (m_scenario == "events")
        ScenarioEvents();
    else if (m_scenario == "gauge")
        ScenarioGauge();
    else if (m_scenario == "cancel-then-finish")
        ScenarioCancelThenFinish();
    else if (m_scenario == "closed-then-events")
        ScenarioClosedThenEvents();
    else if (m_scenario == "progress-4m")
        ScenarioProgress4M();
    else if (m_scenario == "progress-2m")
        ScenarioProgress2M();
    else if (m_scenario == "progress-empty")
        ScenarioProgressEmpty();
    else if (m_scenario == "error")
        ScenarioError();
    else if (m_scenario == "offer")
        ScenarioOffer();
    else if (m_scenario == "clipboard-busy")
        ScenarioClipboardBusy();
    else if (m_scenario == "times")
        ScenarioTimes();
    else if (m_scenario == "long-name")
        ScenarioLongName();
    else
        Check(false, "unknown scenario " + m_scenario);
    m_driver.Start();
    return true;
}

bool HarnessApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    const bool started = XferApp::OnCmdLineParsed(parser);
    if (m_scenario == "thread-fails")
        MakeThreadCreationFail();
    return started;
}

int HarnessApp::OnExit()
{
    const int rc = XferApp::OnExit();
    wxEvtHandler::RemoveFilter(&g_recorder);
    return rc;
}

void HarnessApp::Expect(const wxString& text, const wxString& title, int gauge)
{
    CheckText(m_dlg->GetMessage(), text, "text");
    CheckText(m_dlg->GetTitle(), title, "title");
    Check(m_dlg->GetValue() == gauge, wxString::Format("gauge %d, expected %d", m_dlg->GetValue(), gauge));
}

// Waits for the finished state, checks it, then presses "Close".
void HarnessApp::FinishWhenModal(const wxString& text, const wxString& title)
{
    m_driver.Wait([this]() { return m_dlg->IsModal(); }, "finished state");
    m_driver.Action([this, text, title]() {
        m_finishedSeen = true;
        Check(wxControl::RemoveMnemonics(m_dlg->FindWindow(wxID_CANCEL)->GetLabel()) == "Close", "button is not Close");
        Check(m_dlg->FindWindow(wxID_CANCEL)->IsEnabled(), "Close is disabled");
        Expect(text, title, GAUGE_MAXIMUM);
        // A tick in the finished state changes nothing and returns at once.
        Tick(*this);
        Check(m_dlg->IsModal(), "a tick ended the finished state");
        CheckText(m_dlg->GetMessage(), text, "text after a tick");
        PressDialogButton(m_dlg);
    });
}

void HarnessApp::CloseAtEnd()
{
    m_driver.Action([this]() { m_dlg->Close(); });
}

void HarnessApp::ScenarioEvents()
{
    const uint64_t big = (5ull << 30) + 7;
    m_driver.Action([this, big]() {
        std::thread poster([this, big]() {
            PostStatus("harness:1");
            PostStatus(wxString("harness:") + wxString('2'));
            PostStatus("harness:3");
            PostProgress(big);
        });
        poster.join();
    });
    m_driver.Wait([]() { return g_recorder.m_arrivals.size() >= 4; }, "four events");
    m_driver.Action([this, big]() {
        const std::vector<Arrival>& a = g_recorder.m_arrivals;
        Check(a.size() == 4, "not four events");
        Check(a[0].kind == NETEVT_STATUS && a[0].text == "harness:1", "first status");
        Check(a[1].kind == NETEVT_STATUS && a[1].text == "harness:2", "second status");
        Check(a[2].kind == NETEVT_STATUS && a[2].text == "harness:3", "third status");
        Check(a[3].kind == NETEVT_PROGRESS && a[3].count == big, "progress count not whole");
    });
    // Kinds outside the table change nothing and leave the client data alone.
    m_driver.Action([this]() {
        Deliver(*this, NETEVT_STATUS, new NetStatusInfo{"harness:before"});
        static const char sentinel[] = "not a payload";
        const wxString text = m_dlg->GetMessage(), title = m_dlg->GetTitle();
        const int gauge = m_dlg->GetValue();
        Deliver(*this, NETEVT_LAST + 1, const_cast<char*>(sentinel));
        Deliver(*this, -1, const_cast<char*>(sentinel));
        wxCommandEvent queued(wxEVT_NULL, NETEVT_LAST + 1);
        queued.SetClientData(const_cast<char*>(sentinel));
        AddPendingEvent(queued);
        Expect(text, title, gauge);
        CheckText(sentinel, "not a payload", "client data");
    });
    CloseAtEnd();
}

void HarnessApp::ScenarioGauge()
{
    m_driver.Action([this]() {
        UpdateProgress(-5, "harness:low");
        Check(m_dlg->GetValue() == 0, "-5 shown");
        UpdateProgress(GAUGE_MAXIMUM + 1, "harness:high");
        Check(m_dlg->GetValue() == 0, "1000001 shown");
        Check(!m_dlg->IsModal() && !m_dlg->IsAborted(), "-5 or 1000001 ended the run");
        UpdateProgress(GAUGE_MAXIMUM - 1, "harness:almost");
        Check(m_dlg->GetValue() == GAUGE_MAXIMUM - 1, "999999 not shown");
        Check(!m_dlg->IsModal(), "999999 finished the dialog");
        CheckText(wxControl::RemoveMnemonics(m_dlg->FindWindow(wxID_CANCEL)->GetLabel()), "Cancel", "button before the finish");
        // An empty text keeps the text shown, also at the maximum.
        UpdateProgress(GAUGE_MAXIMUM, wxEmptyString);
        // Back here only after "Close"; the program then ends.
        Check(m_finishedSeen, "1000000 did not wait in the finished state");
    });
    m_driver.Wait([this]() { return m_dlg->IsModal(); }, "finished state");
    m_driver.Action([this]() {
        m_finishedSeen = true;
        CheckText(m_dlg->GetMessage(), "harness:almost", "text at the maximum");
        Check(m_dlg->GetValue() == GAUGE_MAXIMUM, "gauge not full");
        // A second 1000000 while finished replaces the text and returns at once.
        UpdateProgress(GAUGE_MAXIMUM, "harness:again");
        CheckText(m_dlg->GetMessage(), "harness:again", "text of the second maximum");
        Check(m_dlg->IsModal(), "second maximum ended the wait");
        PressDialogButton(m_dlg);
    });
}

void HarnessApp::ScenarioCancelThenFinish()
{
    m_driver.Action([this]() {
        PressDialogButton(m_dlg);
        Check(m_dlg->IsAborted(), "Cancel not recorded");
        Check(!m_dlg->FindWindow(wxID_CANCEL)->IsEnabled(), "Cancel still enabled");
        // The completion comes before the next tick: the dialog finishes.
        Deliver(*this, NETEVT_COMPLETE, new NetEmptyInfo);
    });
    FinishWhenModal("File a.bin successfully sent\n", "Velmora: File a.bin successfully sent\n");
}

// The person closes the dialog while the engine is still at work: the window leaves at once,
// and what the engine reports before it ends opens no box, no save dialog and no window.
void HarnessApp::ScenarioClosedThenEvents()
{
    m_driver.Action([this]() {
        PressDialogButton(m_dlg);
        Tick(*this);
        Check(!m_dlg->IsShown(), "dialog still shown after Cancel");
        const size_t boxesBefore = g_messageBoxes.m_shown.size();
        Deliver(*this, NETEVT_ERROR, new NetErrorInfo{"ERROR_UTPSOCKET_UNKNOWN", "Connection lost during transmission"});
        Deliver(*this, NETEVT_FILE_OFFER, new FileOfferInfo{"f.bin", 10, 0});
        Deliver(*this, NETEVT_COMPLETE, new NetEmptyInfo);
        Check(g_messageBoxes.m_shown.size() == boxesBefore, "a message box opened after the dialog was closed");
        Check(!m_dlg->IsShown(), "dialog shown again after it was closed");
    });
}

void HarnessApp::ScenarioProgress4M()
{
    m_driver.Action([this]() {
        g_now = 12000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(524288));
        Expect("Sending file f.bin\n512 of 4096 kb (256 kb / sec)", "Velmora: Sending file f.bin (12%)", 125000);
        g_now = 14000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1048576));
        Expect("Sending file f.bin\n1024 of 4096 kb (256 kb / sec)", "Velmora: Sending file f.bin (25%)", 250000);
        g_now = 14500;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1572864));
        Expect("Sending file f.bin\n1536 of 4096 kb (1024 kb / sec)", "Velmora: Sending file f.bin (37%)", 375000);
        // No time passed: no rate, and no division by zero.
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(2097152));
        Expect("Sending file f.bin\n2048 of 4096 kb (0 kb / sec)", "Velmora: Sending file f.bin (50%)", 500000);
        // The refresh keeps the gauge and the text.
        Tick(*this);
        Expect("Sending file f.bin\n2048 of 4096 kb (0 kb / sec)", "Velmora: Sending file f.bin (50%)", 500000);
        Deliver(*this, NETEVT_ACCEPTED, new NetEmptyInfo);
        Expect("File was accepted by other client", "Velmora: Sending file f.bin (50%)", 500000);
        Deliver(*this, NETEVT_COMPLETE, new NetEmptyInfo);
    });
    FinishWhenModal("File f.bin successfully sent\n", "Velmora: File f.bin successfully sent\n");
}

// The text and the title around the name of the file sent: the name shortened
// in its middle, the text within the dialog's room, the title within 255
// characters; the dialog, grown for the text, lies on the screen.
void HarnessApp::ExpectShortened(const wxString& textBefore, const wxString& textAfter, const wxString& titleBefore,
                                 const wxString& titleAfter)
{
    const wxString name = GetFileName().GetFullName();
    const auto shortened = [&name](const wxString& shown, const wxString& before, const wxString& after) {
        if (!shown.StartsWith(before) || !shown.EndsWith(after))
            return false;
        const wxString inner = shown.Mid(before.length(), shown.length() - before.length() - after.length());
        const wxString head = inner.BeforeFirst(wxUniChar(0x2026)), tail = inner.AfterFirst(wxUniChar(0x2026));
        return !head.empty() && !tail.empty() && name.StartsWith(head) && name.EndsWith(tail);
    };
    const wxString text = m_dlg->GetMessage(), title = m_dlg->GetTitle();
    Check(shortened(text, textBefore, textAfter), "text: " + text);
    Check(m_dlg->MessageFits(text), "the text does not fit the dialog: " + text);
    Check(shortened(title, titleBefore, titleAfter) && title.length() <= 255, "title: " + title);
    const wxRect screen = wxDisplay(m_dlg).GetClientArea(), dialog = m_dlg->GetRect();
    Check(dialog.GetWidth() > 500 && screen.Contains(dialog),
          wxString::Format("dialog at %d,%d %dx%d on a screen of %dx%d", dialog.x, dialog.y, dialog.width,
                           dialog.height, screen.width, screen.height));
}

// A name of 246 characters, on a screen narrower than the dialog's place and
// its widest together.
void HarnessApp::ScenarioLongName()
{
    m_driver.Action([this]() {
        g_now = 12000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1));
        ExpectShortened("Sending file ", "\n0 of 0 kb (0 kb / sec)", "Velmora: Sending file ", " (50%)");
        Deliver(*this, NETEVT_COMPLETE, new NetEmptyInfo);
    });
    m_driver.Wait([this]() { return m_dlg->IsModal(); }, "finished state");
    m_driver.Action([this]() {
        m_finishedSeen = true;
        ExpectShortened("File ", " successfully sent\n", "Velmora: File ", " successfully sent\n");
        PressDialogButton(m_dlg);
    });
}

void HarnessApp::ScenarioProgress2M()
{
    m_driver.Action([this]() {
        g_now = 11000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1999998));
        Expect("Sending file g.bin\n1953 of 1953 kb (1953 kb / sec)", "Velmora: Sending file g.bin (99%)", 999999);
        Check(!m_dlg->IsModal(), "999999 finished the dialog");
        g_now = 12000;
        // 999999.5 goes up: the dialog finishes inside this reaction.
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1999999));
        CheckText(m_dlg->GetTitle(), "Velmora: Sending file g.bin (99%)", "title after the finish");
    });
    FinishWhenModal("Sending file g.bin\n1953 of 1953 kb (0 kb / sec)", "Velmora: Sending file g.bin (99%)");
}

void HarnessApp::ScenarioProgressEmpty()
{
    m_driver.Action([this]() {
        g_now = 12000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(0));
        Expect("Sending file e.bin\n0 of 0 kb (0 kb / sec)", "Velmora: Sending file e.bin (0%)", 0);
        Deliver(*this, NETEVT_DENIED, new NetEmptyInfo);
        Expect("File was denied by other client", "Velmora: Sending file e.bin (0%)", 0);
    });
    CloseAtEnd();
}

void HarnessApp::ScenarioError()
{
    // The error box is modal: the test script presses its OK.
    m_driver.Action([this]() {
        UpdateProgress(500000, "harness:half");
        PostError("ERROR_FILE_OPENWRITE", "Failed to open file for writing. Try another filename");
    });
    m_driver.Wait([this]() { return m_dlg->GetMessage().StartsWith("ERROR"); }, "error text");
    m_driver.Action([this]() {
        Expect("ERROR: Failed to open file for writing. Try another filename (ERROR_FILE_OPENWRITE)",
               "Velmora: Receive a file", 0);
        Tick(*this);
        Check(m_dlg->GetValue() == 0, "the refresh filled the gauge");
    });
    CloseAtEnd();
}

// The file dialog that is being shown modally, as the toolkit's hook on
// modal dialogs reports it.
class FileDialogWatch : public wxModalDialogHook
{
public:
    int Enter(wxDialog* dialog) override
    {
        if (wxFileDialog* d = dynamic_cast<wxFileDialog*>(dialog))
            m_current = d;
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override
    {
        if (dialog == m_current)
            m_current = nullptr;
    }
    wxFileDialog* m_current = nullptr;
};

FileDialogWatch g_fileDialogs;

wxFileDialog* FindFileDialog()
{
    return g_fileDialogs.m_current;
}

void HarnessApp::ScenarioOffer()
{
    g_fileDialogs.Register();
    // The peer offers a name with folders, a control character and a
    // right-to-left override that would show "evilexe.txt": only the bare
    // name without them is proposed. Cancelling refuses the file.
    m_driver.Action([this]() { PostFileOffer(wxString("../x/evil\x01") + wxString(L"\u202Etxt.exe"), 1000, 0); });
    m_driver.Wait([]() { return FindFileDialog() != nullptr; }, "save dialog");
    m_driver.Action([]() {
        wxFileDialog* d = FindFileDialog();
        CheckText(d->GetMessage(), "Velmora: Save file", "save dialog title");
        CheckText(d->GetFilename(), "eviltxt.exe", "proposed name");
        Check(d->HasFlag(wxFD_SAVE) && d->HasFlag(wxFD_OVERWRITE_PROMPT), "save dialog flags");
        d->EndModal(wxID_CANCEL);
    });
    m_driver.Wait([this]() { return m_dlg->GetMessage() == "File was denied"; }, "refusal shown");
    // Accepting under another name: later texts name the chosen file.
    m_driver.Action([this]() { PostFileOffer("a.txt", 4096, 0); });
    m_driver.Wait([]() { return FindFileDialog() != nullptr; }, "second save dialog");
    m_driver.Action([]() {
        wxFileDialog* d = FindFileDialog();
        CheckText(d->GetFilename(), "a.txt", "proposed name");
        d->SetPath(wxGetCwd() + "/b.txt");
        d->EndModal(wxID_OK);
    });
    m_driver.Wait([]() { return FindFileDialog() == nullptr; }, "save dialog closed");
    m_driver.Action([this]() {
        g_now = 12000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(2048));
        Expect("Receiving file b.txt\n2 of 4 kb (1 kb / sec)", "Velmora: Receiving file b.txt (50%)", 500000);
    });
    CloseAtEnd();
}

void HarnessApp::ExpectTimes(const char* elapsed, const char* estimated, const char* remaining)
{
    CheckText(m_dlg->GetTimeText(TransferDialog::ELAPSED_ROW), elapsed, "elapsed time");
    CheckText(m_dlg->GetTimeText(TransferDialog::ESTIMATED_ROW), estimated, "estimated time");
    CheckText(m_dlg->GetTimeText(TransferDialog::REMAINING_ROW), remaining, "remaining time");
}

// The time rows on the progress clock: elapsed counts from the dialog's
// opening, also while nothing flows; the estimate comes from the rate of the
// data alone; the finished dialog keeps the final elapsed time.
void HarnessApp::ScenarioTimes()
{
    ExpectTimes("0:00:00", "unknown", "unknown");
    m_driver.Action([this]() {
        g_now = 25000; // 15 s of meeting and of the receiver's save dialog
        Tick(*this);
        ExpectTimes("0:00:15", "unknown", "unknown");
        g_now = 26000; // 10% of 4 MiB
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(419430));
        ExpectTimes("0:00:16", "unknown", "unknown");
        g_now = 28000; // 20%: 5% a second, 16 s left
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(838861));
        ExpectTimes("0:00:18", "0:00:34", "0:00:16");
        g_now = 29000; // the refresh counts down between reports
        Tick(*this);
        ExpectTimes("0:00:19", "0:00:34", "0:00:15");
        g_now = 30000; // 30%: still 5% a second
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1258291));
        ExpectTimes("0:00:20", "0:00:34", "0:00:14");
        g_now = 33500;
        Deliver(*this, NETEVT_COMPLETE, new NetEmptyInfo);
    });
    m_driver.Wait([this]() { return m_dlg->IsModal(); }, "finished state");
    m_driver.Action([this]() {
        ExpectTimes("0:00:23", "0:00:23", "0:00:00");
        g_now = 60000; // a refresh in the finished state keeps the final times
        Tick(*this);
        ExpectTimes("0:00:23", "0:00:23", "0:00:00");
        Check(m_dlg->IsModal(), "a tick ended the finished state");
        PressDialogButton(m_dlg);
    });
}

// The network thread cannot be created: an error box, no progress dialog
// left, and the start fails (exit code -1). Returns false, the start's result.
bool HarnessApp::CheckThreadFailure()
{
    const std::vector<wxString>& boxes = g_messageBoxes.m_shown;
    Check(!boxes.empty(), "no message box");
    if (!boxes.empty())
        CheckText(boxes.back(), "Velmora: Error|ERROR: Unable to create the network thread (ERROR_THREAD_CREATE)",
                  "error box");
    TransferDialog* dialog = FindDialog();
    Check(dialog == nullptr || wxPendingDelete.Member(dialog), "the progress dialog stays");
    g_expectedExit = -1;
    return false;
}

// The clipboard cannot be opened: the box says that copying failed and
// shows the link itself, the file's name in it whole, or shortened in its
// middle when it is long; the transfer goes on.
void HarnessApp::ScenarioClipboardBusy()
{
    const wxString name = GetFileName().GetFullName();
    const wxString words = "Velmora: Send a file|Copying the Velmora link to the clipboard failed.\n\n"
                           "Please send this link to the intended receiver of the file:\n\n";
    const wxString noName = MakeTransferLink(EncodeCode(0), wxEmptyString); // "...&file=&"
    const std::vector<wxString>& boxes = g_messageBoxes.m_shown;
    Check(boxes.size() == 1, "not one message box");
    if (!boxes.empty() && name == "a.bin")
        CheckText(boxes.front(), words + MakeTransferLink(EncodeCode(0), name), "clipboard box");
    else if (!boxes.empty())
    {
        const wxString before = words + noName.BeforeLast('&');
        const wxString& box = boxes.front();
        const wxString shown = box.Mid(before.length(), box.length() - before.length() - 1);
        Check(box.StartsWith(before) && box.EndsWith("&") && shown.Contains(wxUniChar(0x2026)) &&
                  name.StartsWith(shown.BeforeFirst(wxUniChar(0x2026))) &&
                  name.EndsWith(shown.AfterFirst(wxUniChar(0x2026))),
              "clipboard box: " + box);
    }
    Check(g_toolkitChecks == 1, wxString::Format("%d toolkit checks failed, expected 1", g_toolkitChecks));
    wxTheClipboard->Close();
    m_driver.Action([this, name]() {
        g_now = 12000;
        Deliver(*this, NETEVT_PROGRESS, new uint64_t(1));
        if (name == "a.bin")
            Expect("Sending file a.bin\n0 of 0 kb (0 kb / sec)", "Velmora: Sending file a.bin (50%)", 500000);
        else
            ExpectShortened("Sending file ", "\n0 of 0 kb (0 kb / sec)", "Velmora: Sending file ", " (50%)");
    });
    CloseAtEnd();
}

} // namespace

int main(int argc, char** argv)
{
    HarnessApp* app = new HarnessApp;
    wxApp::SetInstance(app);
    const int rc = wxEntry(argc, argv);
    if (rc != g_expectedExit)
        std::fprintf(stderr, "FAIL: exit code %d, expected %d\n", rc, g_expectedExit);
    if (g_failed || rc != g_expectedExit)
        return 1;
    std::printf("PASS\n");
    return 0;
}
