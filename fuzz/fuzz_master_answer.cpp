// The client's reading of what the master server sends during the announce
// loop: any bytes of any length up to a whole UDP payload.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "DatagramClassify.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Protocol.h"

namespace
{

constexpr size_t MAX_DATAGRAM = 65536;
constexpr uint64_t OWN_SESSION = 0x0123456789ABCDEFull;

void CheckAnswer(const fuzz::Piece& d, uint64_t sessionId)
{
    const proto::MasterAnswer a = proto::ClassifyMasterAnswer(d.Data(), d.Size(), sessionId);
    switch (a.kind)
    {
    case proto::MasterAnswerKind::OBSOLETE:
    {
        FUZZ_CHECK(d.Size() == proto::OBSOLETE_PACKET_SIZE);
        uint8_t again[proto::OBSOLETE_PACKET_SIZE];
        proto::PackObsoletePacket(a.obsolete, again);
        FUZZ_CHECK(std::memcmp(again, d.Data(), sizeof again) == 0);
        break;
    }
    case proto::MasterAnswerKind::BAD_SIZE:
        FUZZ_CHECK(d.Size() != proto::OBSOLETE_PACKET_SIZE && d.Size() != proto::SESSION_PACKET_SIZE);
        break;
    case proto::MasterAnswerKind::PEER_INFO:
    case proto::MasterAnswerKind::BAD_MAGIC:
    case proto::MasterAnswerKind::BAD_SESSION:
    {
        FUZZ_CHECK(d.Size() == proto::SESSION_PACKET_SIZE);
        uint8_t again[proto::SESSION_PACKET_SIZE];
        proto::PackSessionPacket(a.peerInfo, again);
        FUZZ_CHECK(std::memcmp(again, d.Data(), sizeof again) == 0);
        const bool magic = a.peerInfo.magic == proto::PROTO_MAGIC;
        const bool session = a.peerInfo.sessionId == sessionId;
        FUZZ_CHECK((a.kind == proto::MasterAnswerKind::BAD_MAGIC) == !magic);
        FUZZ_CHECK((a.kind == proto::MasterAnswerKind::BAD_SESSION) == (magic && !session));
        FUZZ_CHECK((a.kind == proto::MasterAnswerKind::PEER_INFO) == (magic && session));
        break;
    }
    default:
        FUZZ_CHECK(!"unknown kind");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_DATAGRAM)
        return 0;
    const fuzz::Piece datagram(data, size);
    CheckAnswer(datagram, OWN_SESSION);
    // Also as the client whose session the datagram names, so that valid answers are reached.
    proto::SessionPacket named;
    if (proto::UnpackSessionPacket(data, size, named))
        CheckAnswer(datagram, named.sessionId);
    return 0;
}
