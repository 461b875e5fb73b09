#include "NetThread.h"

#include "BuildSettings.h"
#include "Protocol.h"

namespace
{
constexpr uint32_t STREAM_BUFFER_SIZE = 65536;
}

NetThread::NetThread(NetAppInterface& app)
    : NetThread(app, VELMORA_MASTER_HOST, proto::MASTER_SERVER_PORT)
{
}

NetThread::NetThread(NetAppInterface& app, const std::string& masterHost, uint16_t masterPort)
    : wxThread(wxTHREAD_JOINABLE),
      m_app(app),
      m_rxBuffer(STREAM_BUFFER_SIZE),
      m_txBuffer(STREAM_BUFFER_SIZE),
      m_masterHost(masterHost),
      m_masterPort(masterPort)
{
}

NetThread::~NetThread()
{
    if (m_file.IsOpened())
        m_file.Close();
}

bool NetThread::ShouldRun() const
{
    return m_running.load(std::memory_order_acquire);
}

void NetThread::Stop()
{
    m_running.store(false, std::memory_order_release);
}

void NetThread::AcceptFile(const wxString& path)
{
    // The path is complete before the decision publishes it.
    m_saveFileName = wxString(path.wc_str());
    m_decision.store(DECISION_ACCEPT, std::memory_order_release);
}

void NetThread::DenyFile()
{
    m_decision.store(DECISION_DENY, std::memory_order_release);
}

wxThread::ExitCode NetThread::Entry()
{
    m_app.PostStatus("Initializing network...");
    return static_cast<ExitCode>(nullptr);
}
