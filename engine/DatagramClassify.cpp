#include "DatagramClassify.h"

namespace proto
{

MasterAnswer ClassifyMasterAnswer(const uint8_t* data, size_t len, uint64_t sessionId)
{
    MasterAnswer answer;
    if (UnpackObsoletePacket(data, len, answer.obsolete))
    {
        answer.kind = MasterAnswerKind::OBSOLETE;
        return answer;
    }
    if (!UnpackSessionPacket(data, len, answer.peerInfo))
        answer.kind = MasterAnswerKind::BAD_SIZE;
    else if (answer.peerInfo.magic != PROTO_MAGIC)
        answer.kind = MasterAnswerKind::BAD_MAGIC;
    else if (answer.peerInfo.sessionId != sessionId)
        answer.kind = MasterAnswerKind::BAD_SESSION;
    else
        answer.kind = MasterAnswerKind::PEER_INFO;
    return answer;
}

PunchDatagram ClassifyPunchDatagram(const uint8_t* data, size_t len, uint64_t sessionId)
{
    PunchDatagram d;
    if (UnpackHello(data, len, d.hello))
    {
        if (d.hello.magic != PROTO_MAGIC)
            d.kind = PunchDatagramKind::HELLO_BAD_MAGIC;
        else if (d.hello.sessionId != sessionId)
            d.kind = PunchDatagramKind::HELLO_BAD_SESSION;
        else
            d.kind = PunchDatagramKind::HELLO_VALID;
    }
    else if (len == HELLO_ACK_SIZE)
    {
        d.kind = PunchDatagramKind::HELLO_ACK;
    }
    return d;
}

} // namespace proto
