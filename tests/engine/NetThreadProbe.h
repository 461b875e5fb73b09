#pragma once

// Drives the stream logic of a NetThread directly, without sockets or a
// running thread: tests and fuzz targets feed it peer bytes and answers.

#include <cstdint>
#include <string>
#include <vector>

#include "NetThread.h"

// A stand-in for the application that records what the engine posts.
class RecordingApp : public NetAppInterface
{
public:
    RecordingApp(bool send, const wxString& file = wxString()) : m_send(send), m_file(file) {}

    bool GetSendMode() const override { return m_send; }
    uint64_t GetSessionId() const override { return 0; }
    const wxFileName& GetFileName() const override { return m_file; }
    void PostError(const wxString& code, const wxString& message) override { Add("ERROR " + code + " " + message); }
    void PostProgress(uint64_t bytes) override { Add(wxString::Format("PROGRESS %llu", (unsigned long long)bytes)); }
    void PostComplete() override { Add("COMPLETE"); }
    void PostStatus(const wxString& text) override { Add("STATUS " + text); }
    void PostFileOffer(const wxString& name, uint64_t size, uint32_t reserved) override
    {
        Add(wxString::Format("OFFER %llu %u ", (unsigned long long)size, reserved) + name);
    }
    void PostAccepted() override { Add("ACCEPTED"); }
    void PostDenied() override { Add("DENIED"); }
    void PostObsolete(uint32_t own, uint32_t latest) override { Add(wxString::Format("OBSOLETE %08x %08x", own, latest)); }

    std::vector<std::string> events;

private:
    void Add(const wxString& e) { events.push_back(std::string(e.utf8_str())); }
    bool m_send;
    wxFileName m_file;
};

class NetThreadProbe
{
public:
    using Socket = NetThread::utp_socket;

    explicit NetThreadProbe(NetThread& t) : m_t(t) { m_t.m_sendMode = m_t.m_app.GetSendMode(); }

    // Peer bytes as the library would deliver them on a connection.
    void Deliver(const uint8_t* data, size_t count) { m_t.OnRead(nullptr, data, count); }
    void Deliver(const std::vector<uint8_t>& bytes) { Deliver(bytes.data(), bytes.size()); }
    // The end of the stream, and the commit of a whole received file it starts, waited for.
    void EndOfStream()
    {
        m_t.OnStateChange(nullptr, 3);
        if (m_t.m_commit)
        {
            m_t.m_commit->Wait();
            m_t.FollowCommit();
        }
    }
    void PickUpDecision() { m_t.PickUpDecision(); }
    void SendFileOffer() { m_t.SendFileOffer(); }
    void MarkOfferSent() { m_t.m_offerSent = true; }
    void AdoptIncoming(Socket* s) { m_t.OnIncomingConnection(s); }

    // What is waiting to be handed to the library.
    std::vector<uint8_t> PendingMessages() const
    {
        const SocketBuffer& b = m_t.m_txBuffer;
        return std::vector<uint8_t>(b.GetBuffer(), b.GetBuffer() + b.GetSize());
    }
    // The file being sent, or the target being written.
    bool FileOpen() const { return m_t.m_file.IsOpened() || m_t.m_target != nullptr || m_t.m_commit != nullptr; }
    uint64_t FileSize() const { return m_t.m_fileSize; }
    Socket* Active() const { return m_t.m_utpSocket; }
    void SetActive(Socket* s)
    {
        m_t.m_utpSocket = s;
        m_t.m_connections.push_back(NetThread::Connection{s, true, false, false, false, false, {}, {}});
    }

private:
    NetThread& m_t;
};
