#pragma once

// What a received datagram is, decided from its bytes alone: the master
// server's answers during the announce loop and the datagrams that arrive
// while punching. No sockets, no logging: the network thread acts on the kind.

#include <cstddef>
#include <cstdint>

#include "Protocol.h"

namespace proto
{

enum class MasterAnswerKind
{
    OBSOLETE,    // PROTO_VERSION_OBSOLETE: this client is too old
    PEER_INFO,   // PROTO_SESSION_PEERINFO for our session
    BAD_SIZE,    // neither of the two sizes
    BAD_MAGIC,   // the size of a peer info, without the magic
    BAD_SESSION, // a peer info for another session
};

struct MasterAnswer
{
    MasterAnswerKind kind = MasterAnswerKind::BAD_SIZE;
    ObsoletePacket obsolete; // filled with OBSOLETE
    SessionPacket peerInfo;  // filled with PEER_INFO, BAD_MAGIC and BAD_SESSION
};

MasterAnswer ClassifyMasterAnswer(const uint8_t* data, size_t len, uint64_t sessionId);

enum class PunchDatagramKind
{
    HELLO_VALID,       // a greeting for our session: it is answered
    HELLO_BAD_MAGIC,   // the size of a greeting, without the magic
    HELLO_BAD_SESSION, // a greeting for another session
    HELLO_ACK,         // the size of an acknowledgement: its source decides, not its contents
    OTHER,             // anything else, uTP included
};

struct PunchDatagram
{
    PunchDatagramKind kind = PunchDatagramKind::OTHER;
    Hello hello; // filled with the three HELLO kinds
};

PunchDatagram ClassifyPunchDatagram(const uint8_t* data, size_t len, uint64_t sessionId);

inline bool IsHello(PunchDatagramKind kind)
{
    return kind == PunchDatagramKind::HELLO_VALID || kind == PunchDatagramKind::HELLO_BAD_MAGIC ||
           kind == PunchDatagramKind::HELLO_BAD_SESSION;
}

} // namespace proto
