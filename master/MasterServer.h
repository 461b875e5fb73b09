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
#include "SessionTable.h"

namespace master
{

class MasterServer
{
public:
    explicit MasterServer(const Options& options);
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
