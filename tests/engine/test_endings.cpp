// How transfers end, with two real engines on loopback: every end is told
// truthfully and within bounds, whatever the peer or the target does.

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>


#include <algorithm>
#include <fstream>
#include <random>

#include "EngineFixture.h"
#include "FolderContent.h"

using namespace enginetest;
using testsupport::ChildProcess;

namespace
{

constexpr auto TRANSFER_LIMIT = std::chrono::seconds(150);
// The shortened waits the engines get here; the defaults are checked on their own.
const std::string SILENCE_MS = "3000";
const std::string OFFER_WAIT_MS = "3000";
const std::string LOST = "ERROR ERROR_UTPSOCKET_UNKNOWN Connection lost during transmission";
// The engine peer's last line: "EXIT <code> stop-ms <ms from Stop to the thread's end>".
const std::string STOP_MS = "stop-ms ";
// The application's stop ends the thread within this, unless an orderly end awaits its
// acknowledgement.
constexpr long STOP_LIMIT_MS = 1000;

class EndingTest : public EngineTest
{
protected:
    static std::vector<std::string> Errors(const ChildProcess& p)
    {
        std::vector<std::string> out;
        for (const std::string& e : Events(p))
            if (e.rfind("ERROR ", 0) == 0)
                out.push_back(e);
        return out;
    }

    static size_t Count(const ChildProcess& p, const std::string& event)
    {
        const std::vector<std::string> events = Events(p);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    // Both sides end well, each completed once without an error, and the file arrived whole.
    void ExpectBothComplete(ChildProcess& sender, ChildProcess& receiver, const std::string& in, const std::string& out)
    {
        ASSERT_EQ(receiver.WaitForExit(TRANSFER_LIMIT), 0) << receiver.Output();
        ASSERT_EQ(sender.WaitForExit(TRANSFER_LIMIT), 0) << sender.Output();
        EXPECT_EQ(Errors(receiver), std::vector<std::string>{}) << receiver.Output();
        EXPECT_EQ(Errors(sender), std::vector<std::string>{}) << sender.Output();
        EXPECT_EQ(Count(receiver, "COMPLETE"), 1u);
        EXPECT_EQ(Count(sender, "COMPLETE"), 1u);
        EXPECT_TRUE(SameContent(in, out));
    }
};

// A uTP connection request (type ST_SYN, version 1) with the given connection id and sequence
// number, sent to `toPort` on loopback as if it came from `from`, an address of the peer,
// through a raw socket bound to the claimed source address.
bool SendForgedSyn(const sockaddr_in& from, uint16_t toPort, uint16_t connectionId = 0x5a17, uint16_t sequence = 1)
{
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (s < 0)
        return false;
    sockaddr_in source = from;
    source.sin_port = 0;
    if (bind(s, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
    {
        close(s);
        return false;
    }
    uint8_t datagram[sizeof(udphdr) + 20] = {};
    udphdr* udp = reinterpret_cast<udphdr*>(datagram);
    udp->source = from.sin_port;
    udp->dest = htons(toPort);
    udp->len = htons(sizeof datagram);
    udp->check = 0; // no checksum
    uint8_t* syn = datagram + sizeof(udphdr);
    syn[0] = 0x41;
    syn[2] = static_cast<uint8_t>(connectionId >> 8);
    syn[3] = static_cast<uint8_t>(connectionId);
    syn[16] = static_cast<uint8_t>(sequence >> 8);
    syn[17] = static_cast<uint8_t>(sequence);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(s, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to)
                      == static_cast<ssize_t>(sizeof datagram);
    close(s);
    return sent;
}

bool SendForgedSyn(uint16_t fromPort, uint16_t toPort)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(fromPort);
    return SendForgedSyn(from, toPort);
}

// The peer's two addresses as the master server named them to `p` (its lines "INT: a.b.c.d:port"
// and "EXT: a.b.c.d:port"; the peer must run with --debug).
std::vector<sockaddr_in> NamedPeerAddresses(const ChildProcess& p)
{
    std::vector<sockaddr_in> out;
    for (const char* prefix : {"INT: ", "EXT: "})
        for (const std::string& l : p.LinesStartingWith(prefix))
        {
            const size_t colon = l.rfind(':');
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (colon == std::string::npos || inet_pton(AF_INET, l.substr(5, colon - 5).c_str(), &a.sin_addr) != 1)
                continue;
            a.sin_port = htons(static_cast<uint16_t>(std::stoi(l.substr(colon + 1))));
            out.push_back(a);
            break;
        }
    return out;
}

} // namespace

// A side that disappears without a word (killed, or its program closed) is noticed by the
// other within the silence limit, whatever the other waits for.
TEST_F(EndingTest, VanishedPeerIsNoticedWithinTheSilenceLimit)
{
    struct Case
    {
        const char* name;
        bool killSender;          // otherwise the receiver goes
        const char* waitFor;      // the line of the side that goes after which it goes
        int answerAfterMs;
    };
    const Case cases[] = {
        {"sender gone while the receiver is in its save dialog", true, "OFFER ", 60000},
        {"sender gone while the file flows", true, "PROGRESS ", 0},
        {"receiver gone while in its save dialog", false, "OFFER ", 60000},
        {"receiver gone while the file flows", false, "PROGRESS ", 0},
    };
    int session = 600;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string in = TempPath("in"), out = TempPath("out");
        WriteRandomFile(in, 200000000);
        // The receiver replaces a file of its own.
        const std::string old = "the receiver's own file";
        std::ofstream(out) << old;
        ++session;
        auto sender = StartPeer(session, {"--send", in, "--silence-limit", SILENCE_MS});
        auto receiver = StartPeer(session, {"--receive", out, "--silence-limit", SILENCE_MS, "--answer-after",
                                            std::to_string(c.answerAfterMs)});
        ChildProcess& gone = c.killSender ? *sender : *receiver;
        ChildProcess& left = c.killSender ? *receiver : *sender;
        ASSERT_TRUE(receiver->WaitForLine(c.waitFor, 30s)) << receiver->Output();
        gone.Signal(SIGKILL);
        ASSERT_EQ(left.WaitForExit(60s), 0) << left.Output();
        EXPECT_EQ(Errors(left), std::vector<std::string>{LOST}) << left.Output();
        EXPECT_EQ(Count(left, "COMPLETE"), 0u) << left.Output();
        if (c.killSender)
        {
            // The receiver's file stays as it was, and nothing is left beside it.
            EXPECT_EQ(Content(out), old);
            EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"in", "out"}));
        }
        unlink(in.c_str());
        unlink(out.c_str());
    }
}

// A person who gives the transfer up (Cancel, or closing the program) is heard by the other
// side at once, not after its silence limit, and no part of the file is left.
TEST_F(EndingTest, GivingUpIsHeardAtOnce)
{
    struct Case
    {
        const char* name;
        bool senderGivesUp;  // otherwise the receiver does
        const char* waitFor; // the receiver's line after which it happens
        int answerAfterMs;
    };
    const Case cases[] = {
        {"sender gives up while the file flows", true, "PROGRESS ", 0},
        {"receiver gives up while the file flows", false, "PROGRESS ", 0},
        {"sender gives up while the receiver decides", true, "OFFER ", 60000},
    };
    int session = 640;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string in = TempPath("in"), out = TempPath("out");
        WriteRandomFile(in, 200000000);
        ++session;
        // The default silence limit: without a word from the side that gives up, the other
        // would wait a minute.
        auto sender = StartPeer(session, {"--send", in, "--times", "--stop-after-end", "200"});
        auto receiver = StartPeer(session, {"--receive", out, "--times", "--stop-after-end", "200", "--answer-after",
                                            std::to_string(c.answerAfterMs)});
        ChildProcess& quitter = c.senderGivesUp ? *sender : *receiver;
        ChildProcess& left = c.senderGivesUp ? *receiver : *sender;
        ASSERT_TRUE(receiver->WaitForLine(c.waitFor, 30s)) << receiver->Output();
        const auto gaveUp = std::chrono::steady_clock::now();
        quitter.Signal(SIGUSR1); // the application's stop
        ASSERT_EQ(left.WaitForExit(30s), 0) << left.Output();
        ASSERT_EQ(quitter.WaitForExit(30s), 0) << quitter.Output();
        EXPECT_EQ(Errors(left), std::vector<std::string>{LOST}) << left.Output();
        EXPECT_EQ(Count(left, "COMPLETE"), 0u);
        const std::vector<std::string> told = left.LinesStartingWith("AT ");
        const auto error = std::find_if(told.begin(), told.end(), [](const std::string& l) {
            return l.find(" ERROR ") != std::string::npos;
        });
        ASSERT_NE(error, told.end()) << left.Output();
        const long errorMs = std::stol(error->substr(3));
        const long gaveUpMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(gaveUp.time_since_epoch()).count());
        EXPECT_LT(errorMs - gaveUpMs, 2000) << "the other side's error came late";
        EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"in"}) << "a part of the file was left";
        unlink(in.c_str());
    }
}

// The whole file has arrived and the receiver's disk takes long to sync it. The receiver's
// person giving up then leaves nothing (the file never gets its name) and the sender is told;
// the sender giving up then takes nothing away from the receiver, whose file is whole.
TEST_F(EndingTest, GivingUpWhileTheReceivedFileIsSynced)
{
    constexpr int SYNC_SECONDS = 6;
    struct Case
    {
        const char* name;
        bool senderGivesUp;
    };
    const Case cases[] = {
        {"receiver gives up", false},
        {"sender gives up", true},
    };
    int session = 660;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string in = TempPath("in"), out = TempPath("out");
        WriteRandomFile(in, 3000000);
        ++session;
        auto sender = StartPeer(session, {"--send", in, "--times", "--stop-after-end", "200"});
        // The receiver's syncs of files in this folder are held (tests/e2e/slow_sync.cpp).
        setenv("LD_PRELOAD", VELMORA_SLOW_SYNC_PATH, 1);
        setenv("VELMORA_SLOW_SYNC_DIR", m_dir.c_str(), 1);
        setenv("VELMORA_SLOW_SYNC_SECONDS", std::to_string(SYNC_SECONDS).c_str(), 1);
        auto receiver = StartPeer(session, {"--receive", out, "--times", "--stop-after-end", "200"});
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(receiver->WaitForLine("slow_sync: ", 30s)) << receiver->Output();
        (c.senderGivesUp ? *sender : *receiver).Signal(SIGUSR1); // the application's stop
        ASSERT_EQ(receiver->WaitForExit(30s), 0) << receiver->Output();
        ASSERT_EQ(sender->WaitForExit(30s), 0) << sender->Output();
        EXPECT_EQ(Count(*sender, "COMPLETE"), 0u) << sender->Output();
        if (c.senderGivesUp)
        {
            EXPECT_EQ(Errors(*receiver), std::vector<std::string>{}) << receiver->Output();
            EXPECT_EQ(Count(*receiver, "COMPLETE"), 1u) << receiver->Output();
            EXPECT_TRUE(SameContent(in, out));
            unlink(out.c_str());
        }
        else
        {
            EXPECT_EQ(Errors(*sender), std::vector<std::string>{LOST}) << sender->Output();
            EXPECT_EQ(Count(*receiver, "COMPLETE"), 0u) << receiver->Output();
        }
        EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"in"}) << "something beside the sent file";
        unlink(in.c_str());
    }
}

// The sender has no file to offer (the program refuses one it cannot open before it starts;
// an engine without one must still end): the receiver is told, instead of waiting for an
// offer for ever.
TEST_F(EndingTest, SenderThatGivesUpBeforeItsOfferIsNoticed)
{
    auto sender = StartPeer(611, {"--send", TempPath("no-such-file")});
    auto receiver = StartPeer(611, {"--receive", TempPath("out"), "--timeout", "60"});
    ASSERT_EQ(receiver->WaitForExit(90s), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(30s), 0) << sender->Output();
    EXPECT_EQ(Errors(*sender), std::vector<std::string>{
        "ERROR ERROR_FILE_OPENREAD Unable to open file for reading. Try another file"});
    EXPECT_EQ(Errors(*receiver), std::vector<std::string>{LOST}) << receiver->Output();
    EXPECT_EQ(Count(*receiver, "OFFER "), 0u);
}

// Two receivers, or two senders, with the same code: every side ends in an error.
TEST_F(EndingTest, MispairedSidesEndInAnError)
{
    const std::string in = TempPath("in");
    WriteRandomFile(in, 5000);
    for (bool senders : {false, true})
    {
        SCOPED_TRACE(senders ? "two senders" : "two receivers");
        const uint64_t session = senders ? 621 : 622;
        std::vector<std::string> a = senders ? std::vector<std::string>{"--send", in}
                                             : std::vector<std::string>{"--receive", TempPath("a")};
        std::vector<std::string> b = senders ? std::vector<std::string>{"--send", in}
                                             : std::vector<std::string>{"--receive", TempPath("b")};
        for (auto* o : {&a, &b})
            o->insert(o->end(), {"--offer-wait", OFFER_WAIT_MS, "--timeout", "60"});
        auto first = StartPeer(session, a);
        auto second = StartPeer(session, b);
        for (ChildProcess* p : {first.get(), second.get()})
        {
            ASSERT_EQ(p->WaitForExit(90s), 0) << p->Output();
            EXPECT_EQ(Errors(*p), std::vector<std::string>{LOST}) << p->Output();
            EXPECT_EQ(Count(*p, "COMPLETE"), 0u);
        }
    }
}

// A receiver that stays in its save dialog longer than the silence limit still gets the file:
// the library's keep-alives (every 29 s) flow meanwhile.
TEST_F(EndingTest, ReceiverLongInTheSaveDialogStillGetsTheFile)
{
    const std::string in = TempPath("in"), out = TempPath("out");
    WriteRandomFile(in, 100000);
    const std::string silence = "35000";
    auto sender = StartPeer(631, {"--send", in, "--silence-limit", silence});
    auto receiver = StartPeer(631, {"--receive", out, "--silence-limit", silence, "--answer-after", "45000"});
    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
    EXPECT_EQ(Count(*receiver, "COMPLETE"), 1u) << receiver->Output();
    EXPECT_EQ(Count(*sender, "COMPLETE"), 1u) << sender->Output();
    EXPECT_TRUE(SameContent(in, out));
}

// A forged connection request that names the peer's address, in the middle of a transfer,
// makes a connection the real peer refuses: that ends only the forged connection.
TEST_F(EndingTest, ForgedConnectionRequestFromThePeerLeavesTheTransferRunning)
{
    const std::string in = TempPath("in"), out = TempPath("out");
    WriteRandomFile(in, 150000000);
    auto sender = StartPeer(641, {"--send", in});
    auto receiver = StartPeer(641, {"--receive", out});
    ASSERT_TRUE(receiver->WaitForLine("PROGRESS ", 30s)) << receiver->Output();
    ASSERT_TRUE(sender->WaitForLine("NetThread::Entry: INT: ", 5s)) << sender->Output();
    const uint16_t senderPort = BoundPort(*sender), receiverPort = BoundPort(*receiver);
    ASSERT_NE(senderPort, 0) << sender->Output();
    ASSERT_NE(receiverPort, 0) << receiver->Output();
    ASSERT_TRUE(SendForgedSyn(senderPort, receiverPort));
    ASSERT_TRUE(SendForgedSyn(receiverPort, senderPort));

    ExpectBothComplete(*sender, *receiver, in, out);
}

// Bursts of forged connection requests (random connection ids) naming either of the peer's
// addresses, while the receiving person is still in the save dialog: the connections the
// peer uses are left alone, and the file arrives whole once the person accepts.
TEST_F(EndingTest, ForgedConnectionRequestsWhileTheReceiverDecidesLeaveTheTransferRunning)
{
    constexpr int FORGED_PER_ADDRESS = 40;
    const std::string in = TempPath("in");
    WriteRandomFile(in, 3000000);
    int session = 670;
    for (bool atSender : {true, false})
    {
        SCOPED_TRACE(atSender ? "forged at the sender" : "forged at the receiver");
        const std::string out = TempPath(atSender ? "out-s" : "out-r");
        ++session;
        auto sender = StartPeer(session, {"--send", in, "--timeout", "60"});
        auto receiver = StartPeer(session, {"--receive", out, "--answer-after", "2500", "--timeout", "60"});
        ASSERT_TRUE(receiver->WaitForLine("OFFER ", 30s)) << receiver->Output();
        ChildProcess& target = atSender ? *sender : *receiver;
        ChildProcess& claimed = atSender ? *receiver : *sender;
        ASSERT_TRUE(claimed.WaitForLine("EXT: ", 5s)) << claimed.Output();
        // The addresses the target's peer was named are those the target was told as its own
        // peer's: the target knows the claimed side by them.
        ASSERT_TRUE(target.WaitForLine("EXT: ", 5s)) << target.Output();
        const std::vector<sockaddr_in> claimedAddresses = NamedPeerAddresses(target);
        ASSERT_EQ(claimedAddresses.size(), 2u) << target.Output();
        const uint16_t targetPort = BoundPort(target);
        ASSERT_NE(targetPort, 0) << target.Output();
        std::mt19937 rng(static_cast<unsigned>(session));
        for (const sockaddr_in& from : claimedAddresses)
            for (int i = 0; i < FORGED_PER_ADDRESS; ++i)
                ASSERT_TRUE(SendForgedSyn(from, targetPort, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())));
        EXPECT_EQ(Count(*sender, "ACCEPTED"), 0u) << "the answer came before the forged requests";

        ExpectBothComplete(*sender, *receiver, in, out);
    }
}

// A save target that is a FIFO, read by no one or by someone: refused at once, the sender
// hears no acceptance, and the engine stops at once afterwards.
TEST_F(EndingTest, FifoAsTargetIsRefusedWithoutBlocking)
{
    const std::string in = TempPath("in");
    WriteRandomFile(in, 5000);
    for (bool reader : {false, true})
    {
        SCOPED_TRACE(reader ? "with a reader" : "without a reader");
        const std::string fifo = TempPath(reader ? "fifo-read" : "fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int readEnd = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const uint64_t session = reader ? 652 : 651;
        auto sender = StartPeer(session, {"--send", in, "--stop-after-end", "300"});
        auto receiver = StartPeer(session, {"--receive", fifo, "--timeout", "60"});
        ASSERT_TRUE(receiver->WaitForLine("ERROR ", 30s)) << receiver->Output();
        ASSERT_TRUE(sender->WaitForLine("DENIED", 30s)) << sender->Output();
        // The user's Cancel: the engine is stopped and its thread ends within a second.
        receiver->Signal(SIGUSR1);
        ASSERT_EQ(receiver->WaitForExit(10s), 0) << receiver->Output();
        EXPECT_EQ(Errors(*receiver), std::vector<std::string>{
            "ERROR ERROR_FILE_OPENWRITE Failed to open file for writing. Try another filename"});
        const std::vector<std::string> exits = receiver->LinesStartingWith("EXIT ");
        ASSERT_EQ(exits.size(), 1u) << receiver->Output();
        const size_t at = exits[0].find(STOP_MS);
        ASSERT_NE(at, std::string::npos) << exits[0];
        EXPECT_LT(std::stol(exits[0].substr(at + STOP_MS.size())), STOP_LIMIT_MS) << exits[0];
        ASSERT_EQ(sender->WaitForExit(60s), 0) << sender->Output();
        EXPECT_EQ(Errors(*sender), std::vector<std::string>{}) << sender->Output();
        EXPECT_EQ(Count(*sender, "DENIED"), 1u) << sender->Output();
        if (readEnd >= 0)
            close(readEnd);
    }
}

// The system's random number generator fails when the library draws its connection numbers:
// the side it fails on reports it, and the other side learns that its peer has gone.
TEST_F(EndingTest, FailingRandomGeneratorEndsTheTransferWithAnError)
{
    const std::string in = TempPath("in");
    WriteRandomFile(in, 5000);
    ChildProcess sender({VELMORA_WITHOUT_RANDOM_PATH, VELMORA_ENGINE_PEER_PATH, "--master", MasterArg(), "--session",
                         "661", "--debug", "--send", in, "--timeout", "60"});
    std::string error;
    ASSERT_TRUE(sender.Start(error)) << error;
    auto receiver = StartPeer(661, {"--receive", TempPath("out"), "--silence-limit", SILENCE_MS, "--timeout", "60"});
    const int senderExit = sender.WaitForExit(90s);
    if (senderExit == 77)
        GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(senderExit, 0) << sender.Output();
    ASSERT_EQ(receiver->WaitForExit(90s), 0) << receiver->Output();
    EXPECT_EQ(Errors(sender), std::vector<std::string>{
        "ERROR ERROR_RANDOM The system's random number generator failed"}) << sender.Output();
    EXPECT_EQ(Errors(*receiver), std::vector<std::string>{LOST}) << receiver->Output();
}
