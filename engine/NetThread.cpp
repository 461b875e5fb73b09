#include "NetThread.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "BuildSettings.h"
#include "EngineLog.h"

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

// A target that was opened and not completed is removed with the thread.
NetThread::~NetThread() = default;

bool NetThread::ShouldRun() const
{
    return m_running.load(std::memory_order_acquire);
}

void NetThread::Stop()
{
    m_stopRequested.store(true, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    m_wake.Signal();
}

bool NetThread::AcceptFile(const wxString& path)
{
    auto target = std::make_unique<SaveTarget>();
    if (!target->Open(path))
        return false;
    // The target is complete before the decision publishes it.
    m_acceptedTarget = std::move(target);
    m_decision.store(DECISION_ACCEPT, std::memory_order_release);
    m_wake.Signal();
    return true;
}

void NetThread::SetFileToSend(wxFile& file, const FileStamp& stamp)
{
    m_fileToSend.Attach(file.Detach());
    m_sizeToSend = stamp.size;
    m_sentCheck = SentFileCheck(stamp);
}

void NetThread::DenyFile()
{
    m_decision.store(DECISION_DENY, std::memory_order_release);
    m_wake.Signal();
}

wxThread::ExitCode NetThread::Entry()
{
    std::srand(static_cast<unsigned>(getpid() + std::time(nullptr)));

    m_sendMode = m_app.GetSendMode();
    m_sessionId = m_app.GetSessionId();

    auto exitCode = [](PhaseEnd end) {
        return reinterpret_cast<ExitCode>(end == PhaseEnd::FAILED ? EXIT_FAILED : EXIT_OK);
    };

    uint8_t announcement[proto::SESSION_PACKET_SIZE];
    PhaseEnd end = StartNetwork(announcement);
    if (end != PhaseEnd::NEXT)
        return exitCode(end);

    PeerInfo peer;
    end = Announce(announcement, peer);
    if (end != PhaseEnd::NEXT)
        return exitCode(end);

    sockaddr_in peerAddr;
    end = Punch(peer, peerAddr);
    if (end != PhaseEnd::NEXT)
        return exitCode(end);

    return exitCode(RunUtp(peerAddr));
}
