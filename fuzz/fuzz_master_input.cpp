// The master server's handling of arbitrary datagrams from a few sources,
// with time passing between them: it must never crash, its answers must be
// well formed, and its session table must stay within its bound.

#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "MasterServer.h"
#include "Protocol.h"

namespace
{

using master::Clock;

// Small enough for a short input to fill the table and make it evict.
constexpr size_t TABLE_CAPACITY = 4;

// Two clients behind one NAT (one address, two ports) and two of their own.
constexpr size_t SOURCE_COUNT = 4;
constexpr uint32_t SOURCE_ADDRESSES[SOURCE_COUNT] = {0xC6120001, 0xC6120001, 0xC6130002, 0xC6120003};
constexpr uint16_t SOURCE_PORTS[SOURCE_COUNT] = {40000, 40001, 40000, 1};

// Time that passes before a datagram: around the idle limit of the table.
constexpr std::chrono::seconds TIME_STEPS[] = {
    std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(1),
    std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(59), std::chrono::seconds(61)};

// Control byte of a datagram: the source in the low bits, the time step above them.
constexpr uint8_t SOURCE_MASK = 0x03;
constexpr int TIME_SHIFT = 2;
constexpr uint8_t TIME_MASK = 0x07;
// Setup byte: announcements below the client's version are obsolete.
constexpr uint8_t SETUP_OBSOLETE = 0x01;

sockaddr_in Source(size_t i)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(SOURCE_ADDRESSES[i]);
    a.sin_port = htons(SOURCE_PORTS[i]);
    return a;
}

bool IsSource(const proto::Endpoint& e)
{
    for (size_t i = 0; i < SOURCE_COUNT; ++i)
        if (e.addr == htonl(SOURCE_ADDRESSES[i]) && e.port == htons(SOURCE_PORTS[i]))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput in(data, size);
    master::Options options;
    const uint8_t setup = in.Byte();
    if (setup & SETUP_OBSOLETE)
    {
        options.minVersion = proto::PROTO_CLIENT_VERSION;
        options.latestVersion = proto::PROTO_CLIENT_VERSION + 1;
    }
    master::MasterServer server(options, TABLE_CAPACITY);
    Clock::time_point now{std::chrono::hours(1)};

    while (!in.Empty())
    {
        const uint8_t control = in.Byte();
        const sockaddr_in from = Source(control & SOURCE_MASK);
        now += TIME_STEPS[(control >> TIME_SHIFT) & TIME_MASK];
        const fuzz::Piece datagram = in.NextPiece();

        uint8_t out[master::MasterServer::MAX_ANSWER_SIZE];
        const size_t n = server.AnswerDatagram(datagram.Data(), datagram.Size(), from, now, out);
        FUZZ_CHECK(server.GetSessions().GetSize() <= server.GetSessions().GetCapacity());
        FUZZ_CHECK(server.GetSessions().GetCapacity() == TABLE_CAPACITY);

        proto::SessionPacket announce;
        const bool valid = proto::UnpackSessionPacket(datagram.Data(), datagram.Size(), announce) &&
                           announce.magic == proto::PROTO_MAGIC;
        if (!valid)
        {
            FUZZ_CHECK(n == 0);
            continue;
        }
        if (n == proto::OBSOLETE_PACKET_SIZE)
        {
            proto::ObsoletePacket obsolete;
            FUZZ_CHECK(proto::UnpackObsoletePacket(out, n, obsolete));
            FUZZ_CHECK(announce.version < options.minVersion);
            FUZZ_CHECK(obsolete.latestVersion == options.latestVersion);
        }
        else if (n == proto::SESSION_PACKET_SIZE)
        {
            proto::SessionPacket answer;
            FUZZ_CHECK(proto::UnpackSessionPacket(out, n, answer));
            FUZZ_CHECK(announce.version >= options.minVersion);
            FUZZ_CHECK(answer.magic == proto::PROTO_MAGIC);
            FUZZ_CHECK(answer.sessionId == announce.sessionId);
            FUZZ_CHECK(answer.version == announce.version);
            // The peer is another client that announced, never the announcer itself.
            FUZZ_CHECK(IsSource(answer.external));
            FUZZ_CHECK(!(answer.external == proto::Endpoint{from.sin_addr.s_addr, from.sin_port}));
        }
        else
        {
            FUZZ_CHECK(n == 0);
            FUZZ_CHECK(announce.version >= options.minVersion);
        }
    }
    return 0;
}
