#pragma once

// The master server's socket and loop: it reads announcements, keeps them in
// the session table and answers each announcement whose session holds two
// clients with the other client's addresses.

#include <netinet/in.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"
#include "Protocol.h"
#include "SessionTable.h"

namespace master
{

class MasterServer
{
public:
    // A smaller session table than the server's own serves tests and fuzzing.
    explicit MasterServer(const Options& options, size_t sessionCapacity = MAX_SESSIONS);
    ~MasterServer();

    MasterServer(const MasterServer&) = delete;
    MasterServer& operator=(const MasterServer&) = delete;

    // Creates and binds the socket; false with `error` filled on failure.
    bool Open(std::string& error);

    // The address and port actually bound (the port the system chose for port 0).
    std::string GetBoundText() const;

    // Serves until ShutdownRequested() turns true; `waitMask` is the signal
    // mask to wait with. Returns false when the socket fails.
    bool Run(const sigset_t& waitMask);

    // The longest answer the server ever sends.
    static constexpr size_t MAX_ANSWER_SIZE = proto::SESSION_PACKET_SIZE;

    // Handles one datagram from `from` heard at `now`: updates the session
    // table and fills `out` with the answer. Returns the answer's length, 0
    // when nothing is to be sent. Touches no socket.
    size_t AnswerDatagram(const uint8_t* data, size_t length, const sockaddr_in& from, Clock::time_point now,
                          uint8_t (&out)[MAX_ANSWER_SIZE]);

    const SessionTable& GetSessions() const { return m_sessions; }

private:
    void ReceiveBatch();
    void HandleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from);
    void SendTo(const uint8_t* data, size_t length, const sockaddr_in& to);
    void LogPairing(uint64_t sessionId, const ClientInfo& a, const ClientInfo& b);

    Options m_options;
    int m_socket = -1;
    sockaddr_in m_bound{};
    std::vector<uint8_t> m_buffer; // one datagram
    SessionTable m_sessions;
};

} // namespace master
