// What arrives while punching: greetings, acknowledgements, uTP connection
// requests and anything else. A valid greeting is answered the way the
// network thread answers it, and the answer must carry the greeting's source.

#include <arpa/inet.h>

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
constexpr uint32_t SOURCE_ADDRESS = 0xC6120007; // 198.18.0.7
constexpr uint16_t SOURCE_PORT = 40000;

void CheckDatagram(const fuzz::Piece& d, uint64_t sessionId)
{
    const proto::PunchDatagram p = proto::ClassifyPunchDatagram(d.Data(), d.Size(), sessionId);
    const bool utp = proto::IsUtpConnectRequest(d.Data(), d.Size());
    if (proto::IsHello(p.kind))
    {
        FUZZ_CHECK(d.Size() == proto::HELLO_SIZE);
        FUZZ_CHECK(!utp);
        uint8_t again[proto::HELLO_SIZE];
        proto::PackHello(p.hello, again);
        FUZZ_CHECK(std::memcmp(again, d.Data(), sizeof again) == 0);
        const bool magic = p.hello.magic == proto::PROTO_MAGIC;
        FUZZ_CHECK((p.kind == proto::PunchDatagramKind::HELLO_BAD_MAGIC) == !magic);
        FUZZ_CHECK((p.kind == proto::PunchDatagramKind::HELLO_VALID) == (magic && p.hello.sessionId == sessionId));
    }
    else if (p.kind == proto::PunchDatagramKind::HELLO_ACK)
    {
        FUZZ_CHECK(d.Size() == proto::HELLO_ACK_SIZE);
        FUZZ_CHECK(!utp); // an acknowledgement is never taken for a connection request
    }
    else
    {
        FUZZ_CHECK(p.kind == proto::PunchDatagramKind::OTHER);
        FUZZ_CHECK(d.Size() != proto::HELLO_SIZE && d.Size() != proto::HELLO_ACK_SIZE);
    }

    if (p.kind != proto::PunchDatagramKind::HELLO_VALID)
        return;
    // The answer to a valid greeting, as the network thread builds it.
    proto::HelloAck ack;
    ack.sessionId = sessionId;
    ack.source = {htonl(SOURCE_ADDRESS), htons(SOURCE_PORT)};
    uint8_t out[proto::HELLO_ACK_SIZE];
    proto::PackHelloAck(ack, out);
    const fuzz::Piece answer(out, sizeof out);
    FUZZ_CHECK(proto::ClassifyPunchDatagram(answer.Data(), answer.Size(), sessionId).kind ==
               proto::PunchDatagramKind::HELLO_ACK);
    proto::HelloAck read;
    FUZZ_CHECK(proto::UnpackHelloAck(answer.Data(), answer.Size(), read));
    FUZZ_CHECK(read.magic == proto::PROTO_MAGIC && read.sessionId == sessionId && read.source == ack.source);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_DATAGRAM)
        return 0;
    const fuzz::Piece datagram(data, size);
    CheckDatagram(datagram, OWN_SESSION);
    // Also as the client whose session the greeting names, so that valid greetings are reached.
    proto::Hello named;
    if (proto::UnpackHello(data, size, named))
        CheckDatagram(datagram, named.sessionId);
    return 0;
}
