// The real velmora-master process, spoken to over real UDP on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "MasterProcess.h"
#include "Protocol.h"
#include "UdpClient.h"

using namespace testing_master;

namespace
{

constexpr uint32_t OLD_VERSION = 0x00090000;
constexpr uint32_t MIN_VERSION = 0x000A0000;
constexpr uint32_t LATEST_VERSION = 0x000B0002;
// A session no test uses, reserved for the Syncer's own pair.
constexpr uint64_t SYNC_SESSION = 0x5959595959595959ull;
constexpr uint32_t SYNC_VERSION = 0x7FFFFFFF; // above every minimum the tests set
constexpr int NO_WAIT = 0;
constexpr int ANSWER_WAIT_MS = 5000;

// inet_pton gives the address in network order and htons converts the port, so the result compares
// equal to UdpClient::GetEndpoint values.
proto::Endpoint MakeEndpoint(const char* addr, uint16_t port)
{
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    return {a.s_addr, htons(port)};
}

// Two clients paired on their own session. Their round trip through the
// master server marks a point in its input: loopback delivers in order into
// the server's one queue, so everything sent before a Sync() has been handled
// (and answered, if at all) when Sync() returns.
class Syncer
{
public:
    explicit Syncer(const sockaddr_in& master)
        : m_master(master)
    {
        // b announces once without waiting for an answer. a then retries until the server pairs it
        // with b, which also proves the server is handling datagrams.
        proto::SessionPacket answer;
        m_b.Announce(m_master, SYNC_SESSION, m_b.GetEndpoint(), SYNC_VERSION);
        m_ready = m_a.AnnounceUntilPaired(m_master, SYNC_SESSION, m_a.GetEndpoint(), answer, SYNC_VERSION);
    }

    bool IsReady() const { return m_ready; }

    // a announces again on the already paired session. The answer coming back shows the server has
    // reached this datagram.
    bool Sync()
    {
        proto::SessionPacket answer;
        return m_a.AnnounceUntilPaired(m_master, SYNC_SESSION, m_a.GetEndpoint(), answer, SYNC_VERSION);
    }

private:
    sockaddr_in m_master;
    UdpClient m_a;
    UdpClient m_b;
    bool m_ready = false;
};

// StartMaster must run before anything else in a test. Calling it again replaces the earlier
// server and syncer, whose destructors end the old process.
class MasterServerTest : public ::testing::Test
{
protected:
    void StartMaster(std::vector<std::string> args = {})
    {
        m_master = std::make_unique<MasterProcess>(std::move(args));
        std::string error;
        // A failed ASSERT only returns from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_TRUE(m_master->Start(error)) << error;
        m_addr = m_master->GetAddress();
        m_syncer = std::make_unique<Syncer>(m_addr);
        ASSERT_TRUE(m_syncer->IsReady());
    }

    // True when `client` has nothing queued once the server has handled
    // everything sent so far.
    bool GotNothing(UdpClient& client)
    {
        std::vector<uint8_t> d;
        EXPECT_TRUE(m_syncer->Sync());
        // NO_WAIT looks only at what is already queued. After the sync, any answer the server
        // meant to send would already be there.
        return !client.Receive(d, NO_WAIT);
    }

    std::unique_ptr<MasterProcess> m_master;
    sockaddr_in m_addr{};
    std::unique_ptr<Syncer> m_syncer;
};

void ExpectPeerInfo(const proto::SessionPacket& answer, uint64_t sessionId, uint32_t version,
                    const proto::Endpoint& peerInternal, const proto::Endpoint& peerExternal)
{
    EXPECT_EQ(answer.magic, proto::PROTO_MAGIC);
    EXPECT_EQ(answer.sessionId, sessionId);
    EXPECT_EQ(answer.version, version);
    EXPECT_EQ(answer.internal, peerInternal);
    EXPECT_EQ(answer.external, peerExternal);
}

} // namespace

TEST_F(MasterServerTest, StartupLineNamesAddressAndChosenPort)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    ASSERT_FALSE(m_master->GetLines().empty());
    // The port must be non-zero with no leading zero, since port 0 was requested and the system
    // replaced it.
    EXPECT_TRUE(std::regex_match(m_master->GetLines().front(),
                                 std::regex(R"(velmora-master: listening on 127\.0\.0\.1:[1-9][0-9]*)")))
        << m_master->GetLines().front();
}

TEST_F(MasterServerTest, PairsTwoClientsWithEachOthersAddresses)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    // The last case uses the largest session id and two different versions. This shows that each
    // answer carries the version its receiver announced, not the peer's.
    const struct
    {
        uint64_t sessionId;
        uint32_t versionA;
        uint32_t versionB;
    } cases[] = {
        {0x0123456789ABCDEFull, proto::PROTO_CLIENT_VERSION, proto::PROTO_CLIENT_VERSION},
        {0, proto::PROTO_CLIENT_VERSION, proto::PROTO_CLIENT_VERSION}, // zero is a session like any other
        {UINT64_MAX, 0x00090001, 0x7FFFFFFF},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sessionId);
        UdpClient a, b;
        const proto::Endpoint intA = MakeEndpoint("198.18.1.2", 40001);
        const proto::Endpoint intB = MakeEndpoint("198.18.2.2", 40002);

        // a alone must get nothing, because an answer needs a second member.
        a.Announce(m_addr, c.sessionId, intA, c.versionA);
        EXPECT_TRUE(GotNothing(a)) << "a lone client must not be answered";

        std::vector<uint8_t> d;
        proto::SessionPacket answer;
        b.Announce(m_addr, c.sessionId, intB, c.versionB);
        ASSERT_TRUE(b.Receive(d, ANSWER_WAIT_MS));
        ASSERT_TRUE(proto::UnpackSessionPacket(d.data(), d.size(), answer)) << d.size();
        // b learns a's announced internal endpoint and a's external endpoint as the server saw it,
        // which is a's loopback address and port.
        ExpectPeerInfo(answer, c.sessionId, c.versionB, intA, a.GetEndpoint());

        // a gets its own answer only by announcing again, once the session has both members.
        a.Announce(m_addr, c.sessionId, intA, c.versionA);
        ASSERT_TRUE(a.Receive(d, ANSWER_WAIT_MS));
        ASSERT_TRUE(proto::UnpackSessionPacket(d.data(), d.size(), answer)) << d.size();
        ExpectPeerInfo(answer, c.sessionId, c.versionA, intB, b.GetEndpoint());

        // Sixteen lower-case hex digits with leading zeros, plus the NUL. For example, session 0
        // prints as sixteen zeros.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(c.sessionId));
        EXPECT_TRUE(m_master->WaitForLine(std::string("paired session ") + hex, std::chrono::seconds(5)));
    }
}

TEST_F(MasterServerTest, ThirdClientAndLoneSessionAreNeverPaired)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    const uint64_t session = 0x1111222233334444ull;
    const uint64_t lone = 0x1111222233334445ull;
    UdpClient a, b, c, alone;
    proto::SessionPacket answer;

    // a announces once and b retries until paired. The third client and the lone session come only
    // after the pair exists.
    a.Announce(m_addr, session, a.GetEndpoint());
    ASSERT_TRUE(b.AnnounceUntilPaired(m_addr, session, b.GetEndpoint(), answer));

    for (int round = 0; round < 3; ++round)
    {
        c.Announce(m_addr, session, c.GetEndpoint());
        alone.Announce(m_addr, lone, alone.GetEndpoint());
    }
    EXPECT_TRUE(GotNothing(c));
    EXPECT_TRUE(GotNothing(alone));

    // The pair is untouched by the intruder.
    ASSERT_TRUE(a.AnnounceUntilPaired(m_addr, session, a.GetEndpoint(), answer));
    EXPECT_EQ(answer.external, b.GetEndpoint());
}

TEST_F(MasterServerTest, MalformedAnnouncementsAreDropped)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    const uint64_t session = 0xA5A5A5A5A5A5A5A5ull;
    UdpClient a, b;
    // a waits in the session first. Any bad datagram taken as b's announcement would then produce
    // an answer to a or b.
    a.Announce(m_addr, session, a.GetEndpoint());
    ASSERT_TRUE(GotNothing(a));

    proto::SessionPacket p;
    p.sessionId = session;
    p.version = proto::PROTO_CLIENT_VERSION;
    p.internal = b.GetEndpoint();
    // Every bad datagram below is cut, padded or altered from this valid announcement by b for the
    // same session.
    std::vector<uint8_t> valid(proto::SESSION_PACKET_SIZE);
    proto::PackSessionPacket(p, valid.data());

    std::vector<std::vector<uint8_t>> bad;
    bad.push_back({});                                                     // empty
    bad.emplace_back(valid.begin(), valid.end() - 1);                      // one short
    bad.push_back(valid);
    bad.back().push_back(0);                                               // one long
    bad.push_back(valid);
    // Overwrites the first four bytes, little-endian, with a magic that differs only in its lowest
    // bit. The length stays correct.
    wire::PutLE32(bad.back().data(), proto::PROTO_MAGIC ^ 1);              // wrong magic
    // Prefixes of a valid packet cut to the sizes of other packet types, so that a matching length
    // alone does not get them taken as announcements.
    bad.emplace_back(valid.begin(), valid.begin() + proto::HELLO_SIZE);     // a HELLO
    bad.emplace_back(valid.begin(), valid.begin() + proto::OBSOLETE_PACKET_SIZE);
    bad.push_back(valid);
    bad.back().resize(65507, 0xEE);                                        // the largest UDP payload

    for (const auto& d : bad)
    {
        SCOPED_TRACE(d.size());
        b.SendRaw(d.data(), d.size(), m_addr);
        // Both clients are checked: a bad datagram must neither answer its sender nor complete a's
        // session.
        EXPECT_TRUE(GotNothing(b));
        EXPECT_TRUE(GotNothing(a));
    }

    proto::SessionPacket answer;
    // b still pairs with a, so a's waiting entry survived every bad datagram.
    ASSERT_TRUE(b.AnnounceUntilPaired(m_addr, session, b.GetEndpoint(), answer));
    EXPECT_EQ(answer.external, a.GetEndpoint());
}

TEST_F(MasterServerTest, OldVersionGetsObsoleteAnswer)
{
    const struct
    {
        const char* minText;
        const char* latestText;
    } forms[] = {
        {"0x000A0000", "0x000B0002"},
        {"000a0000", "000b0002"},
    };
    // The same versions written two ways, with the 0x prefix in upper case and without it in lower
    // case. The server is restarted for each form.
    for (const auto& f : forms)
    {
        SCOPED_TRACE(f.minText);
        ASSERT_NO_FATAL_FAILURE(StartMaster({"--min-version", f.minText, "--latest-version", f.latestText}));
        const uint64_t session = 0x0B5013E0ull;
        UdpClient oldA, oldB, newA, newB;
        std::vector<uint8_t> d;

        // Each old client must get an obsolete answer naming the latest version. If the second old
        // client joined the session instead, it would pair with the first.
        for (UdpClient* c : {&oldA, &oldB})
        {
            c->Announce(m_addr, session, c->GetEndpoint(), OLD_VERSION);
            ASSERT_TRUE(c->Receive(d, ANSWER_WAIT_MS));
            proto::ObsoletePacket obsolete;
            ASSERT_TRUE(proto::UnpackObsoletePacket(d.data(), d.size(), obsolete)) << d.size();
            EXPECT_EQ(obsolete.latestVersion, LATEST_VERSION);
        }

        // Old announcements joined no session: two current clients pair with each other.
        newA.Announce(m_addr, session, newA.GetEndpoint(), MIN_VERSION);
        newB.Announce(m_addr, session, newB.GetEndpoint(), MIN_VERSION);
        // newB's answer names newA, so neither old client occupies the session.
        ASSERT_TRUE(newB.Receive(d, ANSWER_WAIT_MS));
        proto::SessionPacket answer;
        ASSERT_TRUE(proto::UnpackSessionPacket(d.data(), d.size(), answer)) << d.size();
        EXPECT_EQ(answer.external, newA.GetEndpoint());
    }
}

TEST_F(MasterServerTest, FloodOfSessionsIsBoundedAndClientsStillPair)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    // A sync every 128 announcements keeps the flooder from overrunning the server's socket. Every
    // one of the 200000 announcements is therefore handled rather than dropped by the kernel.
    constexpr int FLOOD = 200000;
    constexpr int PER_SYNC = 128; // stays well inside the server's receive buffer
    const uint64_t early = 0xEA71EA71EA71EA71ull;
    UdpClient a, b, flooder;

    a.Announce(m_addr, early, a.GetEndpoint());
    ASSERT_TRUE(GotNothing(a));

    for (int i = 0; i < FLOOD; ++i)
    {
        // Each announcement uses a distinct session id, so each one needs its own table entry.
        flooder.Announce(m_addr, 0xF100D00000000000ull + static_cast<uint64_t>(i), flooder.GetEndpoint());
        if ((i + 1) % PER_SYNC == 0)
        {
            ASSERT_TRUE(m_syncer->Sync()) << "after " << i + 1 << " announcements";
        }
    }

    // The table is bounded: the early, silent session made way for the flood.
    b.Announce(m_addr, early, b.GetEndpoint());
    EXPECT_TRUE(GotNothing(b));

    // Two real clients still meet.
    proto::SessionPacket answer;
    // a announces again and now pairs with b, which took the freed session after a's entry was
    // dropped.
    ASSERT_TRUE(a.AnnounceUntilPaired(m_addr, early, a.GetEndpoint(), answer));
    EXPECT_EQ(answer.external, b.GetEndpoint());
    EXPECT_TRUE(m_master->IsRunning());
}

TEST_F(MasterServerTest, RandomDatagramsAreDroppedAndClientsStillPair)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    constexpr int DATAGRAMS = 1500;
    constexpr int PER_SYNC = 2; // two of the largest fill most of a default receive buffer
    constexpr size_t MAX_PAYLOAD = 65507;
    // The seed is printed through the trace, so a failing run can be repeated with the same
    // datagrams.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> lengthOf(0, MAX_PAYLOAD);
    std::uniform_int_distribution<int> byteOf(0, 255);
    UdpClient noise;
    std::vector<uint8_t> d;

    for (int i = 0; i < DATAGRAMS; ++i)
    {
        // Every fourth one is short, where the interesting lengths lie.
        const size_t length = (i % 4 == 0) ? lengthOf(rng) % (2 * proto::SESSION_PACKET_SIZE) : lengthOf(rng);
        d.resize(length);
        for (auto& byte : d)
            byte = static_cast<uint8_t>(byteOf(rng));
        noise.SendRaw(d.data(), d.size(), m_addr);
        if ((i + 1) % PER_SYNC == 0)
        {
            ASSERT_TRUE(m_syncer->Sync()) << "after " << i + 1 << " datagrams";
        }
    }
    // After all the noise, its sender must have received no answer at all.
    EXPECT_TRUE(GotNothing(noise));

    const uint64_t session = 0x7A7D0A7A7D0A7A7Dull;
    UdpClient a, b;
    proto::SessionPacket answer;
    // A fresh pair on a new session proves the server still works after the noise.
    a.Announce(m_addr, session, a.GetEndpoint());
    ASSERT_TRUE(b.AnnounceUntilPaired(m_addr, session, b.GetEndpoint(), answer));
    EXPECT_EQ(answer.external, a.GetEndpoint());
    EXPECT_TRUE(m_master->IsRunning());
}

class MasterShutdownTest : public ::testing::TestWithParam<int>
{
};

TEST_P(MasterShutdownTest, SignalEndsServerWithExitCodeZero)
{
    MasterProcess master;
    std::string error;
    ASSERT_TRUE(master.Start(error)) << error;
    {
        // Mid-session: one client waiting.
        UdpClient a;
        a.Announce(master.GetAddress(), 42, a.GetEndpoint());
    }
    // Stop yields 0 only for a normal exit with code 0 within its limit.
    EXPECT_EQ(master.Stop(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, MasterShutdownTest, ::testing::Values(SIGTERM, SIGINT));

TEST(MasterCommandLine, HelpAndBadOptions)
{
    const struct
    {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"--help"}, 0},
        {{"--port", "65536"}, 2},
        {{"--port", "-1"}, 2},
        {{"--bind", "localhost"}, 2},
        {{"--min-version", "0xg"}, 2},
        {{"--latest-version", "123456789"}, 2},
        {{"--port"}, 2},
        {{"--frobnicate"}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args.front());
        // Each argument is wrapped in single quotes so the shell passes it unchanged, and all
        // output is discarded.
        std::string command = VELMORA_MASTER_PATH;
        for (const auto& a : c.args)
            command += " '" + a + "'";
        command += " >/dev/null 2>&1";
        // system returns a wait status. WIFEXITED must hold before WEXITSTATUS has a meaning.
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
}
