// The master server's session table and command line, on their own.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "Options.h"
#include "SessionTable.h"

using namespace master;

namespace
{

// Builds distinct endpoints from one small number: the external port is port + 1, so Client(2,
// 1000) gets internal port 1000 and external port 1001, all in network byte order.
ClientInfo Client(uint32_t host, uint16_t port)
{
    ClientInfo c;
    c.internal = {htonl(0xC6120100 + host), htons(port)};       // 198.18.1.x
    c.external = {htonl(0xC6120000 + host), htons(port + 1)};   // 198.18.0.x
    return c;
}

// Tests count time only as offsets from this default time point.
const Clock::time_point T0{};

} // namespace

TEST(SessionTable, PairsTheFirstTwoClientsOnly)
{
    SessionTable table;
    const ClientInfo a = Client(2, 1000), b = Client(3, 2000), c = Client(4, 3000);

    EXPECT_EQ(table.Announce(7, a, T0).outcome, AnnounceOutcome::WAITING);
    EXPECT_EQ(table.Announce(7, a, T0).outcome, AnnounceOutcome::WAITING); // repeats do not pair a with itself

    AnnounceResult r = table.Announce(7, b, T0);
    EXPECT_EQ(r.outcome, AnnounceOutcome::PAIRED);
    EXPECT_TRUE(r.newlyPaired);
    EXPECT_EQ(r.peer.internal, a.internal);
    EXPECT_EQ(r.peer.external, a.external);

    // Announcing again after pairing repeats the pairing without marking it new, and a now learns
    // b.
    r = table.Announce(7, a, T0);
    EXPECT_EQ(r.outcome, AnnounceOutcome::PAIRED);
    EXPECT_FALSE(r.newlyPaired);
    EXPECT_EQ(r.peer.external, b.external);

    // Session 7 turns away a third client; c can still open session 8, and the table counts
    // sessions, two here.
    EXPECT_EQ(table.Announce(7, c, T0).outcome, AnnounceOutcome::SESSION_FULL);
    EXPECT_EQ(table.Announce(8, c, T0).outcome, AnnounceOutcome::WAITING);
    EXPECT_EQ(table.GetSize(), 2u);
}

TEST(SessionTable, SameAddressDifferentPortIsAnotherClient)
{
    SessionTable table;
    // b differs from a only in external port (1002 instead of 1001) and counts as a second client,
    // so it pairs.
    ClientInfo a = Client(2, 1000), b = a;
    b.external.port = htons(1002);
    table.Announce(1, a, T0);
    EXPECT_EQ(table.Announce(1, b, T0).outcome, AnnounceOutcome::PAIRED);
}

TEST(SessionTable, LatestInternalAddressCounts)
{
    SessionTable table;
    ClientInfo a = Client(2, 1000);
    const ClientInfo b = Client(3, 2000);
    table.Announce(1, a, T0);
    // Only the internal port changes; the next peer is told this newer endpoint.
    a.internal.port = htons(999);
    table.Announce(1, a, T0);
    EXPECT_EQ(table.Announce(1, b, T0).peer.internal, a.internal);
}

TEST(SessionTable, ForgetsSilentSessions)
{
    SessionTable table;
    const ClientInfo a = Client(2, 1000), b = Client(3, 2000);
    table.Announce(1, a, T0);
    // Session 2, heard at half the limit, outlives session 1: at exactly the limit both stay, and
    // one second later only session 2 is left.
    table.Announce(2, a, T0 + SESSION_IDLE_LIMIT / 2);
    table.Expire(T0 + SESSION_IDLE_LIMIT);
    EXPECT_EQ(table.GetSize(), 2u); // not silent for longer than the limit yet
    table.Expire(T0 + SESSION_IDLE_LIMIT + std::chrono::seconds(1));
    EXPECT_EQ(table.GetSize(), 1u);

    const auto later = T0 + SESSION_IDLE_LIMIT + std::chrono::seconds(2);
    EXPECT_EQ(table.Announce(1, b, later).outcome, AnnounceOutcome::WAITING); // a is gone
    EXPECT_EQ(table.Announce(2, b, later).outcome, AnnounceOutcome::PAIRED);
}

TEST(SessionTable, FloodEvictsLeastRecentlyHeardAndStaysBounded)
{
    constexpr size_t FLOOD = 200000;
    SessionTable table;
    const ClientInfo a = Client(2, 1000), b = Client(3, 2000), flooder = Client(9, 9000);
    // Both ids lie above the flood's ids 0 to 199999. EVICTED is heard once, and KEPT again at
    // every 1000th flood id. All announcements carry T0, so recency can only follow the order of
    // announcements.
    constexpr uint64_t KEPT = 1ull << 63, EVICTED = (1ull << 63) + 1;

    table.Announce(EVICTED, a, T0);
    table.Announce(KEPT, a, T0);
    for (size_t i = 0; i < FLOOD; ++i)
    {
        table.Announce(i, flooder, T0);
        if (i % 1000 == 0)
            table.Announce(KEPT, a, T0); // a waiting client keeps announcing
        ASSERT_LE(table.GetSize(), table.GetCapacity());
    }
    EXPECT_EQ(table.GetSize(), MAX_SESSIONS);
    EXPECT_EQ(table.Announce(KEPT, b, T0).outcome, AnnounceOutcome::PAIRED);
    // EVICTED was pushed out, so b opens a fresh session under that id.
    EXPECT_EQ(table.Announce(EVICTED, b, T0).outcome, AnnounceOutcome::WAITING);
}

TEST(MasterOptions, ParsesTheCommandLine)
{
    // Only RUN cases check the fields. Hex versions are read with or without 0x and in either
    // letter case, up to FFFFFFFF. Nine digits, a doubled or bare 0x, a port above 65535, a sign,
    // an empty value, a three-part address, a missing value or a stray argument fail.
    const struct
    {
        std::vector<std::string> args;
        ParseResult result;
        std::string bind;
        uint16_t port;
        uint32_t minVersion;
        uint32_t latestVersion;
    } cases[] = {
        {{}, ParseResult::RUN, "0.0.0.0", 22999, 0, 0x00090000},
        {{"--bind", "198.18.0.1", "--port", "0"}, ParseResult::RUN, "198.18.0.1", 0, 0, 0x00090000},
        {{"--min-version", "0x000A0000", "--latest-version", "000b0000"}, ParseResult::RUN, "0.0.0.0", 22999,
         0x000A0000, 0x000B0000},
        {{"--min-version", "FFFFFFFF"}, ParseResult::RUN, "0.0.0.0", 22999, 0xFFFFFFFF, 0x00090000},
        {{"--help"}, ParseResult::HELP, "", 0, 0, 0},
        {{"--port", "65536"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--port", "+1"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--port", ""}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--min-version", "0x0x10"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--min-version", "100000000"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--min-version", "0x"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--bind", "198.18.0"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"--latest-version"}, ParseResult::FAILED, "", 0, 0, 0},
        {{"extra"}, ParseResult::FAILED, "", 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        // argv points into storage, which lives for the iteration; data() gives the writable char*
        // that ParseOptions takes.
        std::vector<std::string> storage{"velmora-master"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        Options o;
        std::string error;
        SCOPED_TRACE(storage.size() > 1 ? storage[1] : "(none)");
        ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error), c.result);
        if (c.result == ParseResult::FAILED)
        {
            // Every failure must leave a message.
            EXPECT_FALSE(error.empty());
        }
        if (c.result != ParseResult::RUN)
            continue;
        EXPECT_EQ(o.bindAddress, c.bind);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.minVersion, c.minVersion);
        EXPECT_EQ(o.latestVersion, c.latestVersion);
    }
}
