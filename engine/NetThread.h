#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <wx/file.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "NetAppInterface.h"
#include "SocketBuffer.h"

// The transfer engine's one worker thread: it meets the peer through the
// master server, punches a path through both NATs and carries the file offer,
// the answer and the file over uTP on the same UDP socket. It reports only
// through the post operations of the application.
class NetThread : public wxThread
{
public:
    explicit NetThread(NetAppInterface& app);
    // Tests point the engine at a master server of their own; the program
    // always uses the built-in host and port.
    NetThread(NetAppInterface& app, const std::string& masterHost, uint16_t masterPort);
    ~NetThread() override;

    // GUI thread (and the engine itself): clears the running flag; never waits.
    void Stop();
    // GUI thread: the receiving user's answer to the offered file.
    void AcceptFile(const wxString& path);
    void DenyFile();

protected:
    ExitCode Entry() override;

private:
    bool ShouldRun() const;

    enum Decision : int32_t
    {
        DECISION_HANDLED = 0,
        DECISION_NONE = 1,
        DECISION_ACCEPT = 2,
        DECISION_DENY = 3,
    };

    std::atomic<int32_t> m_decision{DECISION_NONE};
    wxString m_saveFileName;
    NetAppInterface& m_app;
    std::atomic<bool> m_running{true};
    int m_socket = -1;
    SocketBuffer m_rxBuffer;
    SocketBuffer m_txBuffer;
    uint64_t m_fileSize = ~uint64_t(0);
    uint64_t m_bytesTransferred = 0;
    wxFile m_file;
    int32_t m_nextProgressTime = 0;

    std::string m_masterHost;
    uint16_t m_masterPort;
};
