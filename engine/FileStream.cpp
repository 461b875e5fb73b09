// The file offer and the file stream over the uTP connection: the offer and
// the answer as messages, then the file's bytes, unframed, until the sender
// ends the stream.

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <utp.h>

#include "ByteOrder.h"
#include "EngineLog.h"
#include "NetThread.h"
#include "SaveTarget.h"
#include "TransferErrors.h"

namespace
{

constexpr uint64_t MAX_WRITE_CHUNK = 1073741824; // 1 GiB: the most ever offered in one write
constexpr size_t SEND_STAGE_SIZE = 524288;
constexpr uint32_t FILE_SIZE_FIELD = 8;
constexpr size_t RECEIVE_STAGE_SIZE = 262144;
// The file sent is read again, when it changed while it was read, at most this much per pass of
// the loop, so that the connection is served in between.
constexpr uint64_t SENT_CHECK_SLICE = 4194304;

constexpr const char* READ_CODE = "ERROR_FILE_READ";
constexpr const char* READ_TEXT = "Unable to read the file being sent. It may have changed or been removed";

using transfer_error::LOST_CODE;
using transfer_error::LOST_TEXT;
using transfer_error::WRITE_CODE;
using transfer_error::WRITE_TEXT;

} // namespace

void NetThread::QueueMessage(proto::MessageType type)
{
    uint8_t header[proto::MESSAGE_HEADER_SIZE];
    proto::PackMessageHeader({type, proto::MESSAGE_HEADER_SIZE}, header);
    m_txBuffer.Append(header, sizeof header);
}

void NetThread::FlushMessages()
{
    if (m_utpSocket == nullptr || m_txBuffer.GetSize() == 0)
        return;
    const ssize_t taken = utp_write(m_utpSocket, m_txBuffer.GetBuffer(), m_txBuffer.GetSize());
    if (taken > 0)
        m_txBuffer.Consume(static_cast<uint32_t>(taken));
}

void NetThread::SendFileOffer()
{
    m_offerSent = true;
    // The file was opened when the program started; without it there is nothing to offer.
    if (!m_fileToSend.IsOpened())
    {
        FailTransfer("ERROR_FILE_OPENREAD", "Unable to open file for reading. Try another file");
        return;
    }
    const wxString fullName = m_app.GetFileName().GetFullName(); // the UTF-8 buffer refers to this string
    const wxScopedCharBuffer name = fullName.utf8_str();
    const uint32_t nameLength = static_cast<uint32_t>(name.length());
    const uint32_t total = proto::FILE_OFFER_FIXED_SIZE + nameLength;
    if (total > m_txBuffer.GetSpaceLeft())
    {
        FailTransfer("ERROR_FILE_OPENREAD", "Unable to open file for reading. Try another file");
        return;
    }

    uint8_t* header = m_txBuffer.GetWritePointer();
    m_txBuffer.Append(nullptr, proto::MESSAGE_HEADER_SIZE);
    uint8_t sizeField[FILE_SIZE_FIELD];
    wire::PutLE64(sizeField, m_sizeToSend);
    m_txBuffer.Append(sizeField, sizeof sizeField);
    m_txBuffer.Append(reinterpret_cast<const uint8_t*>(name.data()), nameLength);
    const uint8_t nul = 0;
    m_txBuffer.Append(&nul, 1);
    proto::PackMessageHeader({proto::PROTO_FILE_OFFER, total}, header);

    m_fileSize = m_sizeToSend;
    FlushMessages();
}

void NetThread::SendMore()
{
    // The last bytes read wait until the file is known to still hold what was read.
    if (CheckingSentFile())
        return;
    bool moved = false;
    while (m_file.IsOpened())
    {
        if (m_sendStageStart == m_sendStageEnd)
        {
            const uint64_t remaining = m_fileSize - m_bytesRead;
            if (remaining == 0)
            {
                if (moved)
                    ReportProgress();
                // Everything has been handed to the library. The transfer completes once the
                // peer's library has acknowledged it all and the receiving side has ended its
                // stream, which it does only after writing and closing the whole file.
                m_allHandedOver = true;
                m_file.Close();
                CloseActive();
                return;
            }
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>({remaining, MAX_WRITE_CHUNK, SEND_STAGE_SIZE}));
            m_sendStage.resize(SEND_STAGE_SIZE);
            size_t got = 0;
            {
                wxLogNull quiet;
                while (got < want)
                {
                    const ssize_t n = m_file.Read(m_sendStage.data() + got, want - got);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
            }
            if (got < want)
            {
                // The file shrank or cannot be read: the receiving side must not see a completion.
                FailTransfer(READ_CODE, READ_TEXT);
                return;
            }
            m_sentCheck.Read(m_sendStage.data(), got);
            m_bytesRead += got;
            m_sendStageStart = 0;
            m_sendStageEnd = got;
            if (m_bytesRead == m_fileSize)
            {
                // The last read. Before its bytes go, and with them the end of the file, the
                // bytes read must still be the file's: the receiving side that gets the whole
                // file takes it for a success.
                const SentFileCheck::Verdict verdict = m_sentCheck.Finish(m_file.fd());
                if (verdict == SentFileCheck::Verdict::CHECKING)
                {
                    ENGINE_LOG("%s: The file changed while it was read; reading it again\n");
                    break;
                }
                if (verdict == SentFileCheck::Verdict::CHANGED)
                {
                    FailTransfer(READ_CODE, READ_TEXT);
                    return;
                }
            }
        }

        if (m_utpSocket == nullptr)
            return;
        const ssize_t taken = utp_write(m_utpSocket, m_sendStage.data() + m_sendStageStart,
                                        m_sendStageEnd - m_sendStageStart);
        if (taken <= 0)
            break; // the window is full: the library reports the socket writable later
        m_sendStageStart += static_cast<size_t>(taken);
        m_bytesTransferred += static_cast<uint64_t>(taken);
        moved = true;
        if (m_sendStageStart < m_sendStageEnd)
            break;
    }
    if (moved)
        ReportProgress();
}

bool NetThread::CheckingSentFile() const
{
    return m_sendMode && m_sentCheck.Checking() && m_file.IsOpened() && !m_transferOver;
}

// Reads a slice of the changed file again; once all bytes read are compared, the last of them
// go, or the transfer fails as for a file that shrank.
void NetThread::ContinueSentFileCheck()
{
    if (!CheckingSentFile())
        return;
    switch (m_sentCheck.Continue(m_file.fd(), SENT_CHECK_SLICE))
    {
    case SentFileCheck::Verdict::SAME:
        ENGINE_LOG("%s: The bytes read are still the file's\n");
        SendMore();
        break;
    case SentFileCheck::Verdict::CHANGED:
        ENGINE_LOG("%s: The bytes read are no longer the file's\n");
        FailTransfer(READ_CODE, READ_TEXT);
        break;
    default:
        break;
    }
}

void NetThread::OnRead(utp_socket* socket, const uint8_t* data, size_t count)
{
    Connection* c = FindConnection(socket);
    if (!FromPeerStream(c))
        return;
    if (c != nullptr)
        c->gotData = true;
    if (m_transferOver)
        return;

    if (!m_sendMode && m_target)
    {
        ReceiveFileData(data, count);
        return;
    }

    if (count > m_rxBuffer.GetSpaceLeft())
    {
        FailTransfer(LOST_CODE, LOST_TEXT);
        return;
    }
    m_rxBuffer.Append(data, static_cast<uint32_t>(count));
    if (!HandleMessages())
        FailTransfer(LOST_CODE, LOST_TEXT);
}

// Handles every complete message held; false when the peer broke the format.
bool NetThread::HandleMessages()
{
    while (!m_transferOver)
    {
        proto::MessageHeader header;
        if (!proto::UnpackMessageHeader(m_rxBuffer.GetBuffer(), m_rxBuffer.GetSize(), header))
            return true;
        if (header.length < proto::MESSAGE_HEADER_SIZE || header.length > m_rxBuffer.GetCapacity())
            return false;
        if (m_rxBuffer.GetSize() < header.length)
            return true;
        if (!HandleMessage(header))
            return false;
        // Received file bytes that follow the answer are the file's, not messages.
        if (!m_sendMode && m_target)
            return true;
    }
    return true;
}

bool NetThread::HandleMessage(const proto::MessageHeader& header)
{
    const uint8_t* message = m_rxBuffer.GetBuffer();
    switch (header.type)
    {
    case proto::PROTO_FILE_OFFER:
    {
        if (m_sendMode || header.length < proto::FILE_OFFER_FIXED_SIZE)
            return false;
        const uint8_t* name = message + proto::MESSAGE_HEADER_SIZE + FILE_SIZE_FIELD;
        const uint8_t* end = message + header.length;
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(name, 0, static_cast<size_t>(end - name)));
        if (nul == nullptr)
            return false;
        const uint64_t size = wire::GetLE64(message + proto::MESSAGE_HEADER_SIZE);
        // Bytes that are not valid UTF-8 give an empty name.
        const wxString fileName = wxString::FromUTF8(reinterpret_cast<const char*>(name), static_cast<size_t>(nul - name));
        const bool first = !m_offerReceived;
        m_rxBuffer.Consume(header.length);
        if (first)
        {
            // One offer per transfer: a repeated one changes nothing.
            m_offerReceived = true;
            m_fileSize = size;
            m_app.PostFileOffer(fileName, size, 0);
        }
        return true;
    }

    case proto::PROTO_FILE_ACCEPT:
    case proto::PROTO_FILE_DENY:
    {
        if (!m_sendMode || header.length != proto::MESSAGE_HEADER_SIZE || !m_offerSent)
            return false;
        m_rxBuffer.Consume(header.length);
        if (m_answerReceived)
            return true; // a repeated answer changes nothing
        m_answerReceived = true;
        if (header.type == proto::PROTO_FILE_DENY)
        {
            m_app.PostDenied();
            m_transferOver = true;
            return true;
        }
        m_app.PostAccepted();
        if (!m_fileToSend.IsOpened())
        {
            FailTransfer("ERROR_FILE_OPENREAD", "Unable to open file for reading. Try another file");
            return true;
        }
        // The file opened at the start, whatever its path names by now.
        m_file.Attach(m_fileToSend.Detach());
        SendMore();
        return true;
    }

    default:
        return false;
    }
}

// Received file bytes are collected and written in large pieces: one write per datagram
// would cost more than everything else the receiving side does.
void NetThread::ReceiveFileData(const uint8_t* data, size_t count)
{
    // Nothing beyond the offered size is written.
    const uint64_t room = m_fileSize - (m_bytesTransferred + m_receiveStage.size());
    const bool overrun = count > room;
    if (overrun)
        count = static_cast<size_t>(room);
    if (m_receiveStage.size() + count > RECEIVE_STAGE_SIZE && !FlushReceived())
    {
        FailTransfer(WRITE_CODE, WRITE_TEXT);
        return;
    }
    m_receiveStage.insert(m_receiveStage.end(), data, data + count);
    // Written when the stage is full, and before every progress report, so that a slow
    // transfer's report counts what arrived.
    if ((m_receiveStage.size() >= RECEIVE_STAGE_SIZE || ProgressDue()) && !FlushReceived())
    {
        FailTransfer(WRITE_CODE, WRITE_TEXT);
        return;
    }
    ReportProgress();
    if (overrun)
        FailTransfer("ERROR_FILE_OVERRUN", "The other client sent more data than the size of the file it offered");
}

// Writes what has been collected; false when the target took less than all of it.
bool NetThread::FlushReceived()
{
    if (m_receiveStage.empty() || !m_target)
        return true;
    size_t done = 0;
    {
        wxLogNull quiet;
        while (done < m_receiveStage.size())
        {
            const size_t n = m_target->File().Write(m_receiveStage.data() + done, m_receiveStage.size() - done);
            if (n == 0)
                break;
            done += n;
            m_bytesTransferred += n;
        }
    }
    const bool complete = done == m_receiveStage.size();
    m_receiveStage.clear();
    if (complete)
        m_target->WriteBehind(m_bytesTransferred);
    return complete;
}

void NetThread::PickUpDecision()
{
    const int32_t decision = m_decision.load(std::memory_order_acquire);
    if (decision != DECISION_ACCEPT && decision != DECISION_DENY)
        return;
    m_decision.store(DECISION_HANDLED, std::memory_order_relaxed);
    // Taken over in any case: a target that goes nowhere is removed here.
    std::unique_ptr<SaveTarget> target = std::move(m_acceptedTarget);
    // An answer that comes after the transfer has ended, without an offer, or after the
    // offer was answered already, goes nowhere.
    if (!m_offerReceived || m_transferOver || m_answerSent)
        return;
    m_answerSent = true;

    if (decision == DECISION_DENY || !target || !target->IsOpen())
    {
        QueueMessage(proto::PROTO_FILE_DENY);
        FlushMessages();
        m_transferOver = true;
        return;
    }

    // The target is open before the acceptance goes: the sender never hears an acceptance
    // for a target that cannot be written.
    m_target = std::move(target);
    QueueMessage(proto::PROTO_FILE_ACCEPT);
    FlushMessages();
}

// The receiving side ends its own stream in order only after the whole file is written, on
// the disk and under its name: for the sending side that end is the receiver's success. The
// syncs run on a thread of their own while this thread goes on answering the peer.
void NetThread::OnEndOfStream()
{
    if (m_transferOver)
    {
        CloseAll();
        return;
    }
    if (m_commit)
        return; // the file has arrived already
    if (!m_target)
    {
        // The sending side gave up before its file came (its file could not be opened, or it
        // met a receiving side like itself).
        FailTransfer(LOST_CODE, LOST_TEXT);
        return;
    }
    if (!FlushReceived())
    {
        FailTransfer(WRITE_CODE, WRITE_TEXT);
        return;
    }
    const wxFileOffset position = m_target->File().Tell();
    if (position < 0 || static_cast<uint64_t>(position) != m_fileSize)
    {
        FailTransfer("ERROR_FILE_UNDERRUN", "Unexpected end of transmission before complete file as received");
        return;
    }
    m_commit = std::make_unique<TargetCommit>(std::move(m_target), m_wake);
}

// At every pass of the loop: a commit that has ended ends the transfer.
void NetThread::FollowCommit()
{
    if (!m_commit || m_commit->Current() == TargetCommit::State::RUNNING)
        return;
    if (!EndCommit())
        FailTransfer(WRITE_CODE, WRITE_TEXT);
}

// Waits for the commit (giving it up unless the file has its name already); true when the file
// is in place, which completes the transfer.
bool NetThread::EndCommit()
{
    const TargetCommit::State end = m_commit->GiveUp();
    m_commit.reset();
    if (end != TargetCommit::State::PLACED)
        return false;
    CompleteReceived();
    return true;
}

void NetThread::CompleteReceived()
{
    m_transferOver = true;
    m_endSentInOrder = true;
    m_app.PostComplete();
    CloseAll();
    // Connections that went while the file was committed leave none to end the thread.
    if (m_connections.empty())
    {
        m_selfStopped = true;
        m_running.store(false, std::memory_order_release);
    }
}

// Sending side: complete once the receiving side has the whole file.
void NetThread::CompleteIfReceived()
{
    if (m_transferOver || !m_ownFinAcked || !m_peerEnded)
        return;
    m_transferOver = true;
    m_app.PostComplete();
    CloseAll();
    m_selfStopped = true;
    m_running.store(false, std::memory_order_release);
}

// Reports are paced by the wall clock in whole seconds. It is read for every delivery, so
// it is read the cheap way: the local time's conversion costs a look at the time zone.
bool NetThread::ProgressDue() const
{
    return std::time(nullptr) > m_nextProgressTime;
}

void NetThread::ReportProgress()
{
    if (ProgressDue())
    {
        m_app.PostProgress(m_bytesTransferred);
        m_nextProgressTime = static_cast<int64_t>(std::time(nullptr)) + 1;
    }
}

void NetThread::FailTransfer(const wxString& code, const wxString& message)
{
    // A file that got its name while the transfer failed has arrived whole: that is its end.
    if (m_commit && EndCommit())
        return;
    m_transferOver = true;
    ENGINE_LOG("%s: The transfer failed: %s\n", static_cast<const char*>(code.utf8_str()));
    if (m_file.IsOpened())
        m_file.Close();
    // What arrived of a file that did not arrive whole is not kept: the chosen name stays as
    // it was.
    DiscardTarget();
    m_app.PostError(code, message);
    if (m_sendMode)
        CloseAll(); // the receiving side sees the stream end early
    else
        Abandon();
}

void NetThread::DiscardTarget()
{
    if (m_commit)
        (void)m_commit->GiveUp();
    m_commit.reset();
    m_receiveStage.clear();
    m_target.reset();
}
