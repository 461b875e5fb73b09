#include "Protocol.h"

#include <cstring>

#include "ByteOrder.h"

namespace proto
{

using namespace wire;

namespace
{
constexpr size_t UTP_TYPE_OFFSET = 0;
constexpr uint8_t UTP_VERSION = 1;
constexpr uint8_t UTP_VERSION_MASK = 0x0F;
constexpr unsigned UTP_TYPE_SHIFT = 4;
constexpr uint8_t UTP_TYPE_RESET = 3;
constexpr size_t UTP_CONNECTION_ID_OFFSET = 2;
constexpr size_t UTP_SEQUENCE_OFFSET = 16;
static_assert(UTP_SEQUENCE_OFFSET + 2 <= UTP_HEADER_SIZE, "both fields lie in the header");
} // namespace

void PackSessionPacket(const SessionPacket& p, uint8_t out[SESSION_PACKET_SIZE])
{
    PutLE32(out + 0, p.magic);
    PutLE64(out + 4, p.sessionId);
    PutLE32(out + 12, p.version);
    PutNet32(out + 16, p.internal.addr);
    PutNet16(out + 20, p.internal.port);
    PutNet32(out + 22, p.external.addr);
    PutNet16(out + 26, p.external.port);
}

bool UnpackSessionPacket(const uint8_t* buf, size_t len, SessionPacket& out)
{
    if (len != SESSION_PACKET_SIZE)
        return false;
    out.magic = GetLE32(buf + 0);
    out.sessionId = GetLE64(buf + 4);
    out.version = GetLE32(buf + 12);
    out.internal.addr = GetNet32(buf + 16);
    out.internal.port = GetNet16(buf + 20);
    out.external.addr = GetNet32(buf + 22);
    out.external.port = GetNet16(buf + 26);
    return true;
}

void PackObsoletePacket(const ObsoletePacket& p, uint8_t out[OBSOLETE_PACKET_SIZE])
{
    PutLE32(out + 0, p.reserved);
    PutLE32(out + 4, p.latestVersion);
}

bool UnpackObsoletePacket(const uint8_t* buf, size_t len, ObsoletePacket& out)
{
    if (len != OBSOLETE_PACKET_SIZE)
        return false;
    out.reserved = GetLE32(buf + 0);
    out.latestVersion = GetLE32(buf + 4);
    return true;
}

void PackHello(const Hello& h, uint8_t out[HELLO_SIZE])
{
    PutLE32(out + 0, h.magic);
    PutLE64(out + 4, h.sessionId);
}

bool UnpackHello(const uint8_t* buf, size_t len, Hello& out)
{
    if (len != HELLO_SIZE)
        return false;
    out.magic = GetLE32(buf + 0);
    out.sessionId = GetLE64(buf + 4);
    return true;
}

void PackHelloAck(const HelloAck& h, uint8_t out[HELLO_ACK_SIZE])
{
    PutLE32(out + 0, h.magic);
    PutLE64(out + 4, h.sessionId);
    PutNet32(out + 12, h.source.addr);
    PutNet16(out + 16, h.source.port);
}

bool UnpackHelloAck(const uint8_t* buf, size_t len, HelloAck& out)
{
    if (len != HELLO_ACK_SIZE)
        return false;
    out.magic = GetLE32(buf + 0);
    out.sessionId = GetLE64(buf + 4);
    out.source.addr = GetNet32(buf + 12);
    out.source.port = GetNet16(buf + 16);
    return true;
}

bool UnpackUtpConnectRequest(const uint8_t* data, size_t len, UtpConnectRequest& out)
{
    if (!IsUtpConnectRequest(data, len))
        return false;
    out.connectionId = GetBE16(data + UTP_CONNECTION_ID_OFFSET);
    out.sequence = GetBE16(data + UTP_SEQUENCE_OFFSET);
    return true;
}

bool UnpackUtpConnectionId(const uint8_t* data, size_t len, uint16_t& id)
{
    if (len < UTP_HEADER_SIZE || (GetU8(data + UTP_TYPE_OFFSET) & UTP_VERSION_MASK) != UTP_VERSION)
        return false;
    id = GetBE16(data + UTP_CONNECTION_ID_OFFSET);
    return true;
}

void PackUtpReset(uint16_t connectionId, uint8_t out[UTP_RESET_SIZE])
{
    std::memset(out, 0, UTP_RESET_SIZE);
    PutU8(out + UTP_TYPE_OFFSET, static_cast<uint8_t>(UTP_TYPE_RESET << UTP_TYPE_SHIFT | UTP_VERSION));
    PutBE16(out + UTP_CONNECTION_ID_OFFSET, connectionId);
}

void PackMessageHeader(const MessageHeader& h, uint8_t out[MESSAGE_HEADER_SIZE])
{
    PutU8(out + 0, h.type);
    PutLE32(out + 1, h.length);
}

bool UnpackMessageHeader(const uint8_t* buf, size_t len, MessageHeader& out)
{
    if (len < MESSAGE_HEADER_SIZE)
        return false;
    out.type = GetU8(buf + 0);
    out.length = GetLE32(buf + 1);
    return true;
}

} // namespace proto
