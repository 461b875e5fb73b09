// One real engine against a scripted master server and scripted peers on
// loopback: stray and malformed datagrams while it announces and punches.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ByteOrder.h"
#include "ChildProcess.h"
#include "Protocol.h"
#include "UdpClient.h"

using namespace std::chrono_literals;
using testing_master::UdpClient;
using testsupport::ChildProcess;

namespace
{

constexpr uint64_t SESSION = 0x1122334455667788ull;
const std::string LOG = "NetThread::Entry: ";

sockaddr_in AddressOf(const proto::Endpoint& e)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = e.addr;
    a.sin_port = e.port;
    return a;
}

std::string Text(const proto::Endpoint& e)
{
    in_addr a;
    a.s_addr = e.addr;
    return std::string(inet_ntoa(a)) + ":" + std::to_string(ntohs(e.port));
}

class RendezvousTest : public ::testing::Test
{
protected:
    void StartEngine(std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {VELMORA_ENGINE_PEER_PATH, "--master",
                                         "127.0.0.1:" + std::to_string(ntohs(m_master.GetEndpoint().port)),
                                         "--session", std::to_string(SESSION), "--receive", "/tmp/velmora-unused",
                                         "--debug", "--timeout", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_engine = std::make_unique<ChildProcess>(argv);
        std::string error;
        ASSERT_TRUE(m_engine->Start(error)) << error;
    }

    // The next announcement the engine sends; its source is the internal address it carries.
    proto::SessionPacket NextAnnouncement()
    {
        proto::SessionPacket a;
        std::vector<uint8_t> d;
        for (int i = 0; i < 50; ++i)
        {
            if (m_master.Receive(d, 100) && proto::UnpackSessionPacket(d.data(), d.size(), a))
            {
                m_engineAddr = AddressOf(a.internal);
                return a;
            }
        }
        ADD_FAILURE() << "no announcement\n" << m_engine->Output();
        return a;
    }

    void ExpectLog(const std::string& line, std::chrono::milliseconds limit = 3s)
    {
        EXPECT_TRUE(m_engine->WaitForLine(LOG + line, limit)) << "missing: " << line << "\n" << m_engine->Output();
    }

    void SendSession(UdpClient& from, uint32_t magic, uint64_t session, const proto::Endpoint& in,
                     const proto::Endpoint& ex, size_t length = proto::SESSION_PACKET_SIZE)
    {
        proto::SessionPacket p;
        p.magic = magic;
        p.sessionId = session;
        p.internal = in;
        p.external = ex;
        std::vector<uint8_t> b(std::max(length, proto::SESSION_PACKET_SIZE));
        proto::PackSessionPacket(p, b.data());
        from.SendRaw(b.data(), length, m_engineAddr);
    }

    void SendHello(UdpClient& from, uint32_t magic, uint64_t session)
    {
        uint8_t b[proto::HELLO_SIZE];
        proto::PackHello({magic, session}, b);
        from.SendRaw(b, sizeof b, m_engineAddr);
    }

    // Datagrams of the given length that reach `c` within `ms`.
    int Count(UdpClient& c, size_t length, int ms, std::vector<uint8_t>* last = nullptr)
    {
        int n = 0;
        std::vector<uint8_t> d;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
        {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()).count());
            if (!c.Receive(d, std::max(1, left)))
                break;
            if (d.size() == length)
            {
                ++n;
                if (last != nullptr)
                    *last = d;
            }
        }
        return n;
    }

    // Forgets what the scripted peers have received so far.
    void Drain()
    {
        std::vector<uint8_t> d;
        for (UdpClient* c : {&m_peerInt, &m_peerExt, &m_stranger})
            while (c->Receive(d, 0))
            {
            }
    }

    UdpClient m_master, m_peerInt, m_peerExt, m_stranger;
    sockaddr_in m_engineAddr{};
    std::unique_ptr<ChildProcess> m_engine;
};

} // namespace

TEST_F(RendezvousTest, StrayAndMalformedDatagramsWhileAnnouncingAndPunching)
{
    StartEngine();
    const proto::SessionPacket a = NextAnnouncement();
    EXPECT_EQ(a.magic, proto::PROTO_MAGIC);
    EXPECT_EQ(a.sessionId, SESSION);
    EXPECT_EQ(a.version, proto::PROTO_CLIENT_VERSION);
    EXPECT_EQ(a.internal.addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(a.internal.port, 0);
    EXPECT_EQ(a.external, proto::Endpoint{});
    ExpectLog("INT: " + Text(a.internal));

    const proto::Endpoint pi = m_peerInt.GetEndpoint(), pe = m_peerExt.GetEndpoint();

    // A full answer from another source: dropped.
    SendSession(m_stranger, proto::PROTO_MAGIC, SESSION, pi, pe);
    ExpectLog("Got unexpected packet");

    // Malformed answers from the master server: each dropped, then announced again.
    const struct { uint32_t magic; uint64_t session; size_t length; const char* log; } rejected[] = {
        {proto::PROTO_MAGIC, SESSION, 27, "Packet has unexpected size"},
        {proto::PROTO_MAGIC, SESSION, 29, "Packet has unexpected size"},
        {0xBABB0045, SESSION, 28, "Packet has bad magic"},
        {proto::PROTO_MAGIC, SESSION + 1, 28, "Packet has invalid session id"},
    };
    for (const auto& r : rejected)
    {
        SendSession(m_master, r.magic, r.session, pi, pe, r.length);
        ExpectLog(r.log);
        EXPECT_EQ(NextAnnouncement().sessionId, SESSION) << "announced again after " << r.log;
    }

    SendSession(m_master, proto::PROTO_MAGIC, SESSION, pi, pe);
    ExpectLog("Got peer info");
    EXPECT_TRUE(m_engine->WaitForLine("INT: " + Text(pi), 1s));
    EXPECT_TRUE(m_engine->WaitForLine("EXT: " + Text(pe), 1s));

    // Greetings go to both addresses.
    std::vector<uint8_t> hello;
    ASSERT_GE(Count(m_peerInt, proto::HELLO_SIZE, 500, &hello), 1);
    proto::Hello h;
    ASSERT_TRUE(proto::UnpackHello(hello.data(), hello.size(), h));
    EXPECT_EQ(h.magic, proto::PROTO_MAGIC);
    EXPECT_EQ(h.sessionId, SESSION);
    EXPECT_GE(Count(m_peerExt, proto::HELLO_SIZE, 500), 1);

    // A valid HELLO from a third address is answered there, and punching goes on.
    SendHello(m_stranger, proto::PROTO_MAGIC, SESSION);
    std::vector<uint8_t> ack;
    ASSERT_EQ(Count(m_stranger, proto::HELLO_ACK_SIZE, 500, &ack), 1);
    proto::HelloAck ha;
    ASSERT_TRUE(proto::UnpackHelloAck(ack.data(), ack.size(), ha));
    EXPECT_EQ(ha.sessionId, SESSION);
    EXPECT_EQ(ha.source, m_stranger.GetEndpoint());

    // A HELLO with a foreign session or magic is not answered.
    SendHello(m_peerInt, proto::PROTO_MAGIC, 99);
    ExpectLog("Discarding packet, bad sessionId. Got 0000000000000099 expected " + std::to_string(SESSION));
    SendHello(m_peerInt, 0x12345678, SESSION);
    ExpectLog("Discarding packet, bad magic");
    EXPECT_EQ(Count(m_peerInt, proto::HELLO_ACK_SIZE, 300), 0);

    // An acknowledgement from an unknown address is ignored.
    const std::vector<uint8_t> garbage(proto::HELLO_ACK_SIZE, 0xEE);
    m_stranger.SendRaw(garbage.data(), garbage.size(), m_engineAddr);
    ExpectLog("Unknown remote address for HELLO_ACK");
    EXPECT_GE(Count(m_peerInt, proto::HELLO_SIZE, 300), 1) << "still punching";

    // One from a known address ends punching, whatever it holds.
    m_peerExt.SendRaw(garbage.data(), garbage.size(), m_engineAddr);
    ExpectLog("Got HELLO_ACK from peer");
    ExpectLog("Peer address is " + Text(pe));

    // The uTP phase opens a connection to that address.
    std::vector<uint8_t> d;
    bool connectRequest = false;
    for (int i = 0; i < 30 && !connectRequest; ++i)
        connectRequest = m_peerExt.Receive(d, 100) && proto::IsUtpConnectRequest(d.data(), d.size());
    EXPECT_TRUE(connectRequest);

    m_engine->Signal(SIGUSR1);
    ASSERT_EQ(m_engine->WaitForExit(10s), 0);
    ExpectLog("Signaled to exit", 0ms);
    EXPECT_FALSE(m_engine->LinesStartingWith("EXIT 0 ").empty()) << m_engine->Output();
}

TEST_F(RendezvousTest, ObsoleteAnswerCountsOnlyFromTheMasterServer)
{
    StartEngine();
    NextAnnouncement();
    const uint8_t obsolete[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}; // latest 0x00080000
    m_stranger.SendRaw(obsolete, sizeof obsolete, m_engineAddr);
    ExpectLog("Got unexpected packet");
    m_master.SendRaw(obsolete, sizeof obsolete, m_engineAddr);
    ASSERT_EQ(m_engine->WaitForExit(10s), 0) << m_engine->Output();
    EXPECT_EQ(m_engine->LinesStartingWith("OBSOLETE "), std::vector<std::string>{"OBSOLETE 00090000 00080000"});
    EXPECT_EQ(m_engine->LinesStartingWith("EXIT 0 ").size(), 1u);
}

TEST_F(RendezvousTest, StopIsSeenWhileAnnouncingAndWhilePunching)
{
    for (bool punching : {false, true})
    {
        SCOPED_TRACE(punching ? "punching" : "announcing");
        StartEngine();
        NextAnnouncement();
        if (punching)
        {
            SendSession(m_master, proto::PROTO_MAGIC, SESSION, m_peerInt.GetEndpoint(), m_peerExt.GetEndpoint());
            ExpectLog("Got peer info");
        }
        m_engine->Signal(SIGUSR1);
        ASSERT_EQ(m_engine->WaitForExit(10s), 0);
        ExpectLog("Control called us to exit", 0ms);
        const std::vector<std::string> exit = m_engine->LinesStartingWith("EXIT 0 stop-ms ");
        ASSERT_EQ(exit.size(), 1u) << m_engine->Output();
        // About two seconds while announcing, about 100 ms while punching.
        EXPECT_LT(std::stol(exit[0].substr(exit[0].rfind(' ') + 1)), punching ? 1000 : 2500);
    }
}

// The engine's diagnostic lines, without their prefix.
std::vector<std::string> EngineLog(const ChildProcess& p)
{
    std::vector<std::string> out;
    for (const std::string& l : p.LinesStartingWith(LOG))
        out.push_back(l.substr(LOG.size()));
    return out;
}

// A stop ends the engine's one-second wait for the master server at once, not when that wait
// times out: the engine's last words before it ends follow the announcement it waited after.
// (A wait that ran out logs that it did, and another announcement goes before the stop is seen.)
TEST_F(RendezvousTest, StopEndsTheWaitForTheMasterServerAtOnce)
{
    StartEngine();
    NextAnnouncement();
    m_engine->Signal(SIGUSR1);
    ASSERT_EQ(m_engine->WaitForExit(10s), 0) << m_engine->Output();
    const std::vector<std::string> log = EngineLog(*m_engine);
    ASSERT_GE(log.size(), 2u) << m_engine->Output();
    EXPECT_EQ(log.back(), "Control called us to exit");
    EXPECT_EQ(log[log.size() - 2], "Sending PROTO_SESSION_ANNOUNCE") << m_engine->Output();
}

// The pause after an answer the engine cannot use ends at a stop too. The stop comes as soon
// as the engine has logged the bad answer, with almost all of the one-second pause still ahead.
TEST_F(RendezvousTest, StopEndsThePauseAfterABadAnswerAtOnce)
{
    StartEngine();
    NextAnnouncement();
    SendSession(m_master, proto::PROTO_MAGIC ^ 1, SESSION, m_peerInt.GetEndpoint(), m_peerExt.GetEndpoint());
    ExpectLog("Packet has bad magic");
    m_engine->Signal(SIGUSR1);
    ASSERT_EQ(m_engine->WaitForExit(10s), 0) << m_engine->Output();
    ExpectLog("Control called us to exit", 0ms);
    const std::vector<std::string> exit = m_engine->LinesStartingWith("EXIT 0 stop-ms ");
    ASSERT_EQ(exit.size(), 1u) << m_engine->Output();
    // Far below the pause that a stop cannot end, however busy the machine.
    EXPECT_LT(std::stol(exit[0].substr(exit[0].rfind(' ') + 1)), 500);
}

TEST(SocketLayerFailure, EndsTheThreadWithMinusOne)
{
    if (geteuid() != 0 || std::system("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare -n";
    // In a network namespace of its own the engine has no route anywhere: nothing leaves the machine.
    const struct { const char* master; const char* error; } cases[] = {
        {"nonexistent.invalid:22999",
         "ERROR ERROR_MASTER_RESOLVE Unable to resolve master server hostname (nonexistent.invalid)"},
        {"198.18.0.1:22999", "ERROR ERROR_MASTER_CONNECT Unable to connect to master server hostname (198.18.0.1)"},
    };
    for (const auto& c : cases)
    {
        ChildProcess p({"unshare", "-n", VELMORA_ENGINE_PEER_PATH, "--master", c.master, "--session", "1",
                        "--receive", "/tmp/velmora-unused", "--timeout", "60"});
        std::string error;
        ASSERT_TRUE(p.Start(error)) << error;
        ASSERT_EQ(p.WaitForExit(60s), 0) << p.Output();
        EXPECT_EQ(p.LinesStartingWith("ERROR "), std::vector<std::string>{c.error}) << p.Output();
        const std::vector<std::string> exit = p.LinesStartingWith("EXIT ");
        ASSERT_EQ(exit.size(), 1u);
        EXPECT_EQ(exit[0].rfind("EXIT -1 ", 0), 0u) << exit[0];
    }
}

TEST_F(RendezvousTest, PunchingGivesUpWhenThePeerNeverAnswers)
{
    // The master server names two addresses that never answer (a peer whose network lets
    // nothing in, or a forged answer). The program's limit is NetThread::PUNCH_TIME_LIMIT;
    // the test shortens it.
    StartEngine({"--punch-limit", "1500"});
    NextAnnouncement();
    SendSession(m_master, proto::PROTO_MAGIC, SESSION, m_peerInt.GetEndpoint(), m_peerExt.GetEndpoint());
    ExpectLog("Got peer info");

    // Greetings keep their pace until the limit, then stop.
    EXPECT_GE(Count(m_peerInt, proto::HELLO_SIZE, 1000), 5);
    ASSERT_TRUE(m_engine->WaitForLine("ERROR ERROR_REMOTE_TIMEOUT ", 5s)) << m_engine->Output();
    EXPECT_EQ(m_engine->LinesStartingWith("ERROR "),
              std::vector<std::string>{"ERROR ERROR_REMOTE_TIMEOUT No answer from other client. "
                                       "The two networks may not allow a direct connection"});
    ExpectLog("No HELLO_ACK from peer in 1500 ms, giving up", 0ms);
    ASSERT_EQ(m_engine->WaitForExit(5s), 0) << m_engine->Output();
    EXPECT_EQ(m_engine->LinesStartingWith("EXIT 0 ").size(), 1u) << m_engine->Output();
    Drain();
    EXPECT_EQ(Count(m_peerInt, proto::HELLO_SIZE, 500) + Count(m_peerExt, proto::HELLO_SIZE, 100), 0)
        << "greetings after giving up";
}

// A punching pass that comes long after its greeting was due (the process held up) sends one
// round, and the next one a full interval later, not the missed rounds back to back.
TEST_F(RendezvousTest, LatePunchingPassSendsOneRound)
{
    constexpr int HELD_MS = 350;        // more than three greeting intervals
    constexpr int BACK_TO_BACK_MS = 50; // half the interval between greetings
    StartEngine({"--punch-limit", "10000"});
    NextAnnouncement();
    SendSession(m_master, proto::PROTO_MAGIC, SESSION, m_peerInt.GetEndpoint(), m_peerExt.GetEndpoint());
    ExpectLog("Got peer info");
    ASSERT_GE(Count(m_peerInt, proto::HELLO_SIZE, 300), 2) << m_engine->Output();
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        m_engine->Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(HELD_MS));
        Drain();
        m_engine->Signal(SIGCONT);
        std::vector<uint8_t> d;
        bool greeted = false;
        for (int i = 0; i < 10 && !greeted; ++i)
            greeted = m_peerInt.Receive(d, 100) && d.size() == proto::HELLO_SIZE;
        ASSERT_TRUE(greeted) << m_engine->Output();
        EXPECT_EQ(Count(m_peerInt, proto::HELLO_SIZE, BACK_TO_BACK_MS), 0) << "a second round at once";
        std::this_thread::sleep_for(300ms);
    }
    m_engine->Signal(SIGUSR1);
    ASSERT_EQ(m_engine->WaitForExit(10s), 0) << m_engine->Output();
}

TEST_F(RendezvousTest, BothOfThePeersAddressesMayConnect)
{
    // The peer fixed the other one of our addresses than we fixed of its: its connection
    // request comes from the address we did not fix, while we punch (held) or afterwards.
    // A third address gets no answer either way.
    for (bool held : {true, false})
    {
        SCOPED_TRACE(held ? "request held while punching" : "request after punching");
        StartEngine();
        NextAnnouncement();
        SendSession(m_master, proto::PROTO_MAGIC, SESSION, m_peerInt.GetEndpoint(), m_peerExt.GetEndpoint());
        ExpectLog("Got peer info");

        // A uTP connection request: type ST_SYN, version 1, a connection id, sequence 1.
        uint8_t syn[proto::UTP_HEADER_SIZE] = {proto::UTP_SYN_HEADER, 0, 0x12, held ? uint8_t(0x34) : uint8_t(0x35)};
        syn[17] = 1;
        const uint8_t ack[proto::HELLO_ACK_SIZE] = {};
        if (held)
            m_peerInt.SendRaw(syn, sizeof syn, m_engineAddr);
        m_peerExt.SendRaw(ack, sizeof ack, m_engineAddr);
        ExpectLog("Peer address is " + Text(m_peerExt.GetEndpoint()));
        m_stranger.SendRaw(syn, sizeof syn, m_engineAddr);
        if (!held)
            m_peerInt.SendRaw(syn, sizeof syn, m_engineAddr);

        // The library answers a request with a state packet (type ST_STATE, version 1).
        constexpr uint8_t UTP_STATE_HEADER = 0x21;
        std::vector<uint8_t> d;
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i)
            answered = m_peerInt.Receive(d, 100) && !d.empty() && d[0] == UTP_STATE_HEADER;
        EXPECT_TRUE(answered) << m_engine->Output();
        EXPECT_FALSE(m_stranger.Receive(d, 300)) << "a third address was answered";

        m_engine->Signal(SIGUSR1);
        ASSERT_EQ(m_engine->WaitForExit(10s), 0);
        Drain();
    }
}
