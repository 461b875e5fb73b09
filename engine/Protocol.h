#pragma once

// The wire formats of Velmora, packed and unpacked in this one place:
// the master-server datagrams, the punching datagrams and the stream messages.
// Own integers are little-endian; addresses and ports stay in network order.

#include <cstddef>
#include <cstdint>

namespace proto
{

constexpr uint32_t PROTO_MAGIC = 0xBABB0044;
constexpr uint32_t PROTO_CLIENT_VERSION = 0x00090000;
constexpr uint16_t MASTER_SERVER_PORT = 22999;

constexpr size_t SESSION_PACKET_SIZE = 28; // PROTO_SESSION_ANNOUNCE and PROTO_SESSION_PEERINFO
constexpr size_t OBSOLETE_PACKET_SIZE = 8; // PROTO_VERSION_OBSOLETE
constexpr size_t HELLO_SIZE = 12;
constexpr size_t HELLO_ACK_SIZE = 18;

// An IPv4 address and UDP port, both in network byte order.
struct Endpoint
{
    uint32_t addr = 0;
    uint16_t port = 0;

    bool operator==(const Endpoint& o) const { return addr == o.addr && port == o.port; }
    bool operator!=(const Endpoint& o) const { return !(*this == o); }
};

// PROTO_SESSION_ANNOUNCE (client to master server) and PROTO_SESSION_PEERINFO
// (master server to client) share one 28-byte layout.
struct SessionPacket
{
    uint32_t magic = PROTO_MAGIC;
    uint64_t sessionId = 0;
    uint32_t version = 0;
    Endpoint internal; // the announcer's own / the peer's internal address
    Endpoint external; // zero in an announcement / the peer's external address
};

void PackSessionPacket(const SessionPacket& p, uint8_t out[SESSION_PACKET_SIZE]);
// Reads the fields of a datagram of exactly SESSION_PACKET_SIZE bytes; false for any other length.
bool UnpackSessionPacket(const uint8_t* buf, size_t len, SessionPacket& out);

struct ObsoletePacket
{
    uint32_t reserved = 0;
    uint32_t latestVersion = 0;
};

void PackObsoletePacket(const ObsoletePacket& p, uint8_t out[OBSOLETE_PACKET_SIZE]);
bool UnpackObsoletePacket(const uint8_t* buf, size_t len, ObsoletePacket& out);

struct Hello
{
    uint32_t magic = PROTO_MAGIC;
    uint64_t sessionId = 0;
};

void PackHello(const Hello& h, uint8_t out[HELLO_SIZE]);
bool UnpackHello(const uint8_t* buf, size_t len, Hello& out);

struct HelloAck
{
    uint32_t magic = PROTO_MAGIC;
    uint64_t sessionId = 0;
    Endpoint source; // the HELLO's source as the replier saw it
};

void PackHelloAck(const HelloAck& h, uint8_t out[HELLO_ACK_SIZE]);
bool UnpackHelloAck(const uint8_t* buf, size_t len, HelloAck& out);

// The engine looks into uTP datagrams only to recognise a connection request:
// a header of 20 bytes whose first byte is type ST_SYN (4) with version 1.
constexpr size_t UTP_HEADER_SIZE = 20;
constexpr uint8_t UTP_SYN_HEADER = 0x41;

inline bool IsUtpConnectRequest(const uint8_t* data, size_t len)
{
    return len >= UTP_HEADER_SIZE && data[0] == UTP_SYN_HEADER;
}

// What tells one connection request apart from another: the connection id the requester
// chose and the sequence number of its request. A request sent again because the answer
// was lost carries both unchanged.
struct UtpConnectRequest
{
    uint16_t connectionId = 0;
    uint16_t sequence = 0;

    bool operator==(const UtpConnectRequest& o) const
    {
        return connectionId == o.connectionId && sequence == o.sequence;
    }
};

// Reads a connection request's id and sequence number (big-endian in the uTP header);
// false for anything that is not a connection request.
bool UnpackUtpConnectRequest(const uint8_t* data, size_t len, UtpConnectRequest& out);

// The connection id of any uTP datagram of version 1; false for anything else. On the
// library's own datagrams it is the id under which the peer knows the connection (or, on a
// connection request, the one next to it, which the peer's library also accepts in a reset).
bool UnpackUtpConnectionId(const uint8_t* data, size_t len, uint16_t& id);

// A uTP reset (ST_RESET) for the connection the peer knows by this id: the peer's library
// ends that connection at once and reports it reset. Resets carry no sequence check, so the
// header's other fields are zero, as the library's own resets have them.
constexpr size_t UTP_RESET_SIZE = UTP_HEADER_SIZE;
void PackUtpReset(uint16_t connectionId, uint8_t out[UTP_RESET_SIZE]);

// Stream messages over uTP.
enum MessageType : uint8_t
{
    PROTO_FILE_OFFER = 0,
    PROTO_FILE_ACCEPT = 1,
    PROTO_FILE_DENY = 2,
};

constexpr uint32_t MESSAGE_HEADER_SIZE = 5;
constexpr uint32_t FILE_OFFER_FIXED_SIZE = MESSAGE_HEADER_SIZE + 8 + 1; // header, size, NUL

struct MessageHeader
{
    uint8_t type = 0;
    uint32_t length = 0; // total length, header included
};

void PackMessageHeader(const MessageHeader& h, uint8_t out[MESSAGE_HEADER_SIZE]);
// Reads a header from at least MESSAGE_HEADER_SIZE bytes; false when fewer are given.
bool UnpackMessageHeader(const uint8_t* buf, size_t len, MessageHeader& out);

} // namespace proto
