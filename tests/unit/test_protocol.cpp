/*
 * Checks the wire layout of the protocol's packets. Known values are packed and compared byte for
 * byte, then unpacked again. Each unpacker must refuse a buffer of the wrong length.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "Protocol.h"

using namespace proto;

TEST(Protocol, SessionPacketLayout)
{
    SessionPacket p;
    p.sessionId = 0x0102030405060708ull;
    p.version = PROTO_CLIENT_VERSION;
    // Address and port are given already in network order through htonl and htons, and the
    // expected bytes show the packer copies them unchanged: 40000 is 0x9C40.
    p.internal = {htonl(0xC6120001), htons(40000)}; // 198.18.0.1:40000
    p.external = {htonl(0xC6130002), htons(50001)};
    uint8_t b[SESSION_PACKET_SIZE];
    PackSessionPacket(p, b);
    const std::vector<uint8_t> expected = {
        0x44, 0x00, 0xBB, 0xBA,                         // magic, little-endian
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // sessionId, little-endian
        0x00, 0x00, 0x09, 0x00,                         // version
        198, 18, 0, 1, 0x9C, 0x40,                      // internal, network order
        198, 19, 0, 2, 0xC3, 0x51,                      // external, network order
    };
    // The whole packed buffer must equal the expected bytes, so any shift in a field's offset or
    // size fails here.
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), expected);

    SessionPacket q;
    ASSERT_TRUE(UnpackSessionPacket(b, sizeof b, q));
    EXPECT_EQ(q.magic, PROTO_MAGIC);
    EXPECT_EQ(q.sessionId, p.sessionId);
    EXPECT_EQ(q.internal, p.internal);
    EXPECT_EQ(q.external, p.external);
    // Only the exact size unpacks; one byte short or one byte long is refused.
    EXPECT_FALSE(UnpackSessionPacket(b, sizeof b - 1, q));
    EXPECT_FALSE(UnpackSessionPacket(b, sizeof b + 1, q));
}

TEST(Protocol, PunchingDatagramsAndObsoleteAnswer)
{
    uint8_t hello[HELLO_SIZE];
    PackHello({PROTO_MAGIC, 7}, hello);
    Hello h;
    ASSERT_TRUE(UnpackHello(hello, sizeof hello, h));
    EXPECT_EQ(h.sessionId, 7u);
    // The same bytes are refused when the length given is the acknowledgement's.
    EXPECT_FALSE(UnpackHello(hello, HELLO_ACK_SIZE, h));

    uint8_t ack[HELLO_ACK_SIZE];
    PackHelloAck({PROTO_MAGIC, 9, {htonl(0x7F000001), htons(1234)}}, ack);
    EXPECT_EQ(ack[12], 127);
    EXPECT_EQ(ack[16], 0x04);
    EXPECT_EQ(ack[17], 0xD2);
    HelloAck a;
    ASSERT_TRUE(UnpackHelloAck(ack, sizeof ack, a));
    EXPECT_EQ(a.source.port, htons(1234));

    uint8_t obs[OBSOLETE_PACKET_SIZE];
    PackObsoletePacket({0xFFFFFFFF, 0x000A0000}, obs);
    // In the expected layout, 0x000A0000 is stored little-endian in bytes 4 to 7, so its 0x0A
    // lands at offset 6.
    EXPECT_EQ(obs[6], 0x0A);
    ObsoletePacket o;
    ASSERT_TRUE(UnpackObsoletePacket(obs, sizeof obs, o));
    EXPECT_EQ(o.latestVersion, 0x000A0000u);
}

TEST(Protocol, MessageHeader)
{
    uint8_t b[MESSAGE_HEADER_SIZE];
    PackMessageHeader({PROTO_FILE_OFFER, 14 + 3}, b);
    // After one leading byte, the length 17 follows in bytes 1 to 4, little-endian.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{0, 17, 0, 0, 0}));
    MessageHeader h;
    // Four bytes are one short of a header and must be refused.
    EXPECT_FALSE(UnpackMessageHeader(b, 4, h));
    ASSERT_TRUE(UnpackMessageHeader(b, 5, h));
    EXPECT_EQ(h.length, 17u);
}
