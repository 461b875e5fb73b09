#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/file.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "DatagramBatch.h"
#include "FileToSend.h"
#include "NetAppInterface.h"
#include "Protocol.h"
#include "ReceiveWindow.h"
#include "SaveTarget.h"
#include "SentFileCheck.h"
#include "SocketBuffer.h"
#include "TargetCommit.h"
#include "WakeSignal.h"

struct UTPSocket;
struct struct_utp_context;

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

    // GUI thread (and the engine itself): clears the running flag; never waits. It, and each
    // answer below, ends the engine's wait on its socket at once.
    void Stop();
    // GUI thread: the receiving user's answer to the offered file. Accepting opens the target
    // first, beside path; false when it cannot be opened, and then nothing is answered yet.
    bool AcceptFile(const wxString& path);
    void DenyFile();

    // Sending side, before the thread runs: the file to send, opened when the program started,
    // and its stamp then (its size then is the size offered). What is offered and sent comes
    // from this open file, whatever happens to its path afterwards; a transfer whose bytes were
    // changed in the file while they were read fails. The thread takes the descriptor over.
    void SetFileToSend(wxFile& file, const FileStamp& stamp);

    // How long the uTP phase waits before it gives the transfer up: for any datagram at all
    // from the peer (the library keeps an idle connection alive with one every 29 seconds),
    // and, on the receiving side, for the file offer.
    struct WaitLimits
    {
        std::chrono::milliseconds peerSilence;
        std::chrono::milliseconds offerWait;
    };
    static const WaitLimits DEFAULT_WAIT_LIMITS;
    // Tests shorten the waits; called before the thread runs.
    void SetWaitLimits(const WaitLimits& limits) { m_waitLimits = limits; }

    static constexpr intptr_t EXIT_OK = 0;
    static constexpr intptr_t EXIT_FAILED = -1;

    // Punching normally meets the peer within a few seconds; without an acknowledgement
    // from it within this time the engine gives up with ERROR_REMOTE_TIMEOUT.
    static constexpr std::chrono::seconds PUNCH_TIME_LIMIT{40};
    static_assert(PUNCH_TIME_LIMIT >= std::chrono::seconds(30) && PUNCH_TIME_LIMIT <= std::chrono::seconds(60),
                  "punching gives up after 30 to 60 seconds");
    // Tests shorten the limit to see it pass; the program keeps PUNCH_TIME_LIMIT. Call before Run.
    void SetPunchTimeLimit(std::chrono::milliseconds limit) { m_punchTimeLimit = limit; }

protected:
    ExitCode Entry() override;

private:
    friend class NetThreadProbe; // tests and fuzz targets drive the stream logic directly
    friend struct UtpHooks;      // the library's callbacks

    using utp_socket = UTPSocket;
    using utp_context = struct_utp_context;

    bool ShouldRun() const;
    // Waits for the socket, or until Stop or an answer wakes the thread: 1 the socket is
    // readable, 0 timed out or woken, -1 failed.
    int WaitForSocket(long microseconds);
    // Sleeps for the given time; Stop ends the sleep at once.
    void PauseUnlessStopped(std::chrono::milliseconds length);

    // Network start-up and announce loop: the bound socket and the peer's addresses.
    struct PeerInfo
    {
        sockaddr_in internal;
        sockaddr_in external;
    };
    enum class PhaseEnd
    {
        NEXT,    // go on to the next phase
        STOPPED, // ended with exit code 0
        FAILED,  // ended with exit code -1
    };
    PhaseEnd StartNetwork(uint8_t announcement[proto::SESSION_PACKET_SIZE]);
    PhaseEnd Announce(const uint8_t announcement[proto::SESSION_PACKET_SIZE], PeerInfo& peer);
    PhaseEnd Punch(const PeerInfo& peer, sockaddr_in& peerAddr);
    PhaseEnd RunUtp(const sockaddr_in& peerAddr);

    enum class PunchResult
    {
        PUNCHING,     // go on greeting
        ACKNOWLEDGED, // the peer's address is fixed
        TIMED_OUT,    // no acknowledgement within the time limit
    };
    PunchResult HandlePunchDatagram(const uint8_t* data, size_t len, const sockaddr_in& from, sockaddr_in& peerAddr);
    bool AnswerHello(const uint8_t* data, size_t len, const sockaddr_in& from);
    // Either of the two addresses the master server named for the peer: both are the peer.
    bool IsPeerAddress(const sockaddr_in& address) const;

    // uTP connection driver.
    struct Connection
    {
        utp_socket* socket;
        bool own;      // the connection this end opened: the only one it writes on
        bool closed;   // this end has asked the library to close it
        bool errored;  // the library has reported an error on it
        bool gotData;  // the peer has sent data or its end of stream on it
        bool stale;    // an accepted connection the peer has given up and is opening again
        // An accepted connection: the request it answered and where that came from. Only the
        // same request sent again (our answer was lost) replaces it.
        sockaddr_in requestFrom;
        proto::UtpConnectRequest request;
    };
    void SendTo(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen);
    void NotePeerConnection(const uint8_t* data, size_t len, const sockaddr_in& to);
    bool AllowIncoming(const sockaddr* from, socklen_t fromLen) const;
    void OnRead(utp_socket* socket, const uint8_t* data, size_t count);
    void OnStateChange(utp_socket* socket, int state);
    void OnError(utp_socket* socket, int error);
    void OnIncomingConnection(utp_socket* socket);
    Connection* FindConnection(utp_socket* socket);
    bool FromPeerStream(Connection* c);
    void CloseConnection(Connection& c);
    void CloseActive();
    void CloseAll();
    void DrainSocket();
    void FollowSocketDrops();
    void Linger();
    bool OrderlyEndUnacknowledged() const;
    void HandleDatagram(const uint8_t* data, size_t len, const sockaddr_in& from);
    bool ReplacesAccepted(const uint8_t* data, size_t len, const sockaddr_in& from);
    void ProcessUtp(const uint8_t* data, size_t len, const sockaddr_in& from);
    void RetryPendingConnect();
    void CheckWaits();
    void Abandon();
    void RefusePeer();

    // File offer and file stream.
    void SendFileOffer();
    void SendMore();
    bool CheckingSentFile() const;
    void ContinueSentFileCheck();
    void FlushMessages();
    void QueueMessage(proto::MessageType type);
    bool HandleMessages();
    bool HandleMessage(const proto::MessageHeader& header);
    void ReceiveFileData(const uint8_t* data, size_t count);
    bool FlushReceived();
    void PickUpDecision();
    void OnEndOfStream();
    void FollowCommit();
    bool EndCommit();
    void CompleteReceived();
    void CompleteIfReceived();
    bool ProgressDue() const;
    void ReportProgress();
    void FailTransfer(const wxString& code, const wxString& message);
    void DiscardTarget();
    void ResetPeer();

    enum Decision : int32_t
    {
        DECISION_HANDLED = 0,
        DECISION_NONE = 1,
        DECISION_ACCEPT = 2,
        DECISION_DENY = 3,
    };

    std::atomic<int32_t> m_decision{DECISION_NONE};
    // Opened by the GUI thread before it publishes the acceptance; the network thread takes it
    // over when it picks the acceptance up.
    std::unique_ptr<SaveTarget> m_acceptedTarget;
    NetAppInterface& m_app;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_stopRequested{false}; // Stop was called, not just the transfer's own end
    WakeSignal m_wake; // signalled after m_running or m_decision changed from the GUI thread
    int m_socket = -1;
    SocketBuffer m_rxBuffer;
    SocketBuffer m_txBuffer;
    uint64_t m_fileSize = ~uint64_t(0);
    uint64_t m_bytesTransferred = 0;
    uint64_t m_bytesRead = 0; // sending side: file bytes read so far
    // Sending side: the file to send, from the start until the receiving side accepts it; then
    // it moves to m_file, which is open only while the file is being sent.
    wxFile m_fileToSend;
    uint64_t m_sizeToSend = 0;
    wxFile m_file;
    // Sending side: whether the bytes read are still the file's; the last of them wait for it.
    SentFileCheck m_sentCheck;
    // Receiving side: the target, from the acceptance until the whole file has arrived; then
    // its commit, until the file is on the disk under its name (or the commit failed).
    std::unique_ptr<SaveTarget> m_target;
    std::unique_ptr<TargetCommit> m_commit;
    int64_t m_nextProgressTime = 0;
    utp_socket* m_utpSocket = nullptr; // the active socket: the connection this end opened

    const std::string m_masterHost;
    const uint16_t m_masterPort;
    bool m_sendMode = false;
    uint64_t m_sessionId = 0;
    utp_context* m_utpContext = nullptr;
    sockaddr_in m_serverAddr{};
    sockaddr_in m_peerAddr{};     // the address punching fixed: our own connection goes there
    PeerInfo m_peerAddresses{};   // both of the peer's addresses, either of which may connect
    std::chrono::milliseconds m_punchTimeLimit{PUNCH_TIME_LIMIT};
    std::vector<Connection> m_connections;
    utp_socket* m_peerStream = nullptr; // the peer's connection that brought its first bytes
    bool m_offerSent = false;
    bool m_offerReceived = false;
    bool m_answerReceived = false;
    bool m_answerSent = false;
    bool m_transferOver = false; // completed, refused or failed: later library errors add nothing
    // Sending side: the transfer completes only when the receiving side has the whole file.
    bool m_allHandedOver = false; // every file byte and the end of the stream are with the library
    bool m_ownFinAcked = false;   // the peer's library acknowledged them all
    bool m_peerEnded = false;     // the receiving side ended its stream after the whole file
    // Receiving side after a failure: its connections are dropped without an orderly end, and
    // the peer's further packets are answered with resets, so that no end looks like success.
    bool m_abandoned = false;
    bool m_refusing = false;
    // Receiving side: the whole file is written and closed, and our orderly end, the sending
    // side's proof of success, is on its way; even a stop waits a moment for it to be acknowledged.
    bool m_endSentInOrder = false;
    bool m_randomFailed = false; // the system's generator failed while the library drew from it
    WaitLimits m_waitLimits = DEFAULT_WAIT_LIMITS;
    std::chrono::steady_clock::time_point m_utpStarted{};
    std::chrono::steady_clock::time_point m_lastHeard{};
    int m_receiveBufferGranted = 0;
    ReceiveWindow m_receiveWindow;
    ReceiveWindow::Clock::time_point m_connectStarted{};
    bool m_utpShuttingDown = false;
    bool m_selfStopped = false; // the transfer's own end, not the application, cleared the flag
    // A connection request from the peer held back until the stale connection it replaces is gone.
    std::vector<uint8_t> m_pendingConnect;
    sockaddr_in m_pendingConnectFrom{};
    // The connection ids of the library's datagrams to the peer: a reset naming them ends the
    // peer's connections at once when the person gives the transfer up.
    struct PeerConnectionId
    {
        sockaddr_in address;
        uint16_t id;
    };
    std::vector<PeerConnectionId> m_peerConnectionIds;
    // The connection request the library is processing: a connection it accepts now answers it.
    sockaddr_in m_requestFrom{};
    proto::UtpConnectRequest m_request{};
    // File bytes read but not yet taken by the library, offered again at its next writable report.
    std::vector<uint8_t> m_sendStage;
    size_t m_sendStageStart = 0;
    size_t m_sendStageEnd = 0;
    // The library's outgoing datagrams, sent together before every wait; and the buffer
    // every receive lands in, large enough for a run of datagrams the kernel joined.
    DatagramBatch m_sendBatch{-1};
    std::vector<uint8_t> m_datagramBuffer;
    // Received file bytes not yet written to the target.
    std::vector<uint8_t> m_receiveStage;
};
