// Two real engines, each in a process of its own, meet through the real master
// server on loopback and carry a file over uTP.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include "EngineFixture.h"
#include "FolderContent.h"

using namespace enginetest;
using testsupport::ChildProcess;

namespace
{

constexpr auto TRANSFER_LIMIT = std::chrono::seconds(150);
const std::string LOST = "ERROR ERROR_UTPSOCKET_UNKNOWN Connection lost during transmission";
const std::string UNDERRUN =
    "ERROR ERROR_FILE_UNDERRUN Unexpected end of transmission before complete file as received";

// The events with repeated "Waiting" statuses and all progress reports folded into one.
std::vector<std::string> Folded(const std::vector<std::string>& events)
{
    std::vector<std::string> out;
    for (const std::string& e : events)
    {
        std::string f = e;
        if (f.rfind("PROGRESS ", 0) == 0)
            f = "PROGRESS";
        if (f.rfind("EXIT ", 0) == 0)
            f = f.substr(0, f.find(" stop-ms"));
        const bool repeats = f == "PROGRESS" || f.rfind("STATUS Waiting", 0) == 0;
        if (repeats && !out.empty() && out.back() == f)
            continue;
        out.push_back(f);
    }
    return out;
}

// The address a diagnostic line names, e.g. "NetThread::Entry: INT: 127.0.0.1:5000".
std::string LoggedAddress(const ChildProcess& p, const std::string& prefix)
{
    const std::vector<std::string> lines = p.LinesStartingWith("NetThread::Entry: " + prefix);
    return lines.empty() ? std::string() : lines.front().substr(std::string("NetThread::Entry: ").size() + prefix.size());
}

std::vector<uint64_t> ProgressCounts(const std::vector<std::string>& events)
{
    std::vector<uint64_t> out;
    for (const std::string& e : events)
        if (e.rfind("PROGRESS ", 0) == 0)
            out.push_back(std::stoull(e.substr(9)));
    return out;
}

const std::vector<std::string> MEETING = {"STATUS Initializing network...",
                                          "STATUS Communicating with master server...",
                                          "STATUS Waiting for other client..."};

std::vector<std::string> Expect(std::vector<std::string> tail)
{
    std::vector<std::string> all = MEETING;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

} // namespace

TEST_F(EngineTest, FilesOfEverySizeArriveByteForByte)
{
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(1048577), uint64_t(200000000)})
    {
        SCOPED_TRACE(size);
        const std::string in = TempPath("in-" + std::to_string(size) + ".bin");
        const std::string out = TempPath("out-" + std::to_string(size));
        WriteRandomFile(in, size);
        const uint64_t session = 1000 + size;
        auto sender = StartPeer(session, {"--send", in});
        auto receiver = StartPeer(session, {"--receive", out});
        ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
        ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();

        EXPECT_TRUE(SameContent(in, out));
        // Each fixes the other's bound address as its peer.
        EXPECT_EQ(LoggedAddress(*sender, "Peer address is "), LoggedAddress(*receiver, "INT: "));
        EXPECT_EQ(LoggedAddress(*receiver, "Peer address is "), LoggedAddress(*sender, "INT: "));
        EXPECT_FALSE(LoggedAddress(*sender, "INT: ").empty());
        const std::string name = "in-" + std::to_string(size) + ".bin";
        const std::vector<std::string> progress = size > 0 ? std::vector<std::string>{"PROGRESS"}
                                                           : std::vector<std::string>{};
        std::vector<std::string> rx = {"OFFER " + std::to_string(size) + " 0 " + name};
        rx.insert(rx.end(), progress.begin(), progress.end());
        rx.insert(rx.end(), {"COMPLETE", "EXIT 0"});
        std::vector<std::string> tx = {"ACCEPTED"};
        tx.insert(tx.end(), progress.begin(), progress.end());
        tx.insert(tx.end(), {"COMPLETE", "EXIT 0"});
        EXPECT_EQ(Folded(Events(*receiver)), Expect(rx)) << receiver->Output();
        EXPECT_EQ(Folded(Events(*sender)), Expect(tx)) << sender->Output();

        for (const ChildProcess* p : {sender.get(), receiver.get()})
        {
            const std::vector<uint64_t> counts = ProgressCounts(Events(*p));
            for (size_t i = 0; i < counts.size(); ++i)
            {
                EXPECT_LE(counts[i], size);
                if (i > 0)
                {
                    EXPECT_GT(counts[i], counts[i - 1]) << "running totals";
                }
            }
        }
    }
}

TEST_F(EngineTest, RefusedFileIsNeverCreated)
{
    const std::string in = TempPath("in"), out = TempPath("out");
    WriteRandomFile(in, 5000);
    auto sender = StartPeer(7, {"--send", in, "--stop-after-end", "1000"});
    // The refusal is handed over as soon as the receiver's own connection is up, which may
    // take one retransmission of its request: the receiver stays long enough for that.
    auto receiver = StartPeer(7, {"--receive", out, "--deny", "--stop-after-end", "5000"});
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output() << "\n---\n"
                                                      << (receiver->WaitForExit(1s), receiver->Output());
    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    EXPECT_EQ(Folded(Events(*sender)), Expect({"DENIED", "EXIT 0"}));
    EXPECT_EQ(Folded(Events(*receiver)), Expect({"OFFER 5000 0 in", "EXIT 0"}));
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST_F(EngineTest, AnotherSessionIsNeverPaired)
{
    const std::string in = TempPath("in");
    WriteRandomFile(in, 10);
    auto a = StartPeer(11, {"--send", in, "--stop-after", "4000"});
    auto b = StartPeer(12, {"--receive", TempPath("out"), "--stop-after", "4000", "--debug"});
    ASSERT_EQ(a->WaitForExit(30s), 0);
    ASSERT_EQ(b->WaitForExit(30s), 0);
    EXPECT_EQ(Folded(Events(*a)), Expect({"EXIT 0"}));
    EXPECT_EQ(Folded(Events(*b)), Expect({"EXIT 0"}));
    EXPECT_TRUE(b->WaitForLine("NetThread::Entry: Control called us to exit", 0ms)) << b->Output();
}

// A target that cannot be opened is never accepted: the receiving side shows why, and the
// sender hears the refusal of a person who gives up choosing, not an acceptance.
TEST_F(EngineTest, UnwritableTargetIsNeverAccepted)
{
    const std::string in = TempPath("in");
    WriteRandomFile(in, 3000000);
    auto sender = StartPeer(21, {"--send", in, "--stop-after-end", "300"});
    auto receiver = StartPeer(21, {"--receive", TempPath("no-such-folder/out"), "--stop-after-end", "300"});
    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
    EXPECT_EQ(Folded(Events(*receiver)),
              Expect({"OFFER 3000000 0 in",
                      "ERROR ERROR_FILE_OPENWRITE Failed to open file for writing. Try another filename", "EXIT 0"}));
    EXPECT_EQ(Folded(Events(*sender)), Expect({"DENIED", "EXIT 0"}));
}

// What is sent is the file opened at the start: its path replaced or removed while the
// receiving person decides changes nothing that arrives.
TEST_F(EngineTest, PathReplacedAfterTheOfferStillSendsTheOfferedFile)
{
    const std::string original = TempPath("original");
    WriteRandomFile(original, 3000000);
    for (bool removed : {false, true})
    {
        SCOPED_TRACE(removed ? "removed" : "replaced");
        const std::string in = TempPath("in"), other = TempPath("other"), out = TempPath("out");
        ASSERT_EQ(std::system(("cp '" + original + "' '" + in + "'").c_str()), 0);
        const uint64_t session = removed ? 222 : 221;
        auto sender = StartPeer(session, {"--send", in});
        auto receiver = StartPeer(session, {"--receive", out, "--answer-after", "1500"});
        ASSERT_TRUE(receiver->WaitForLine("OFFER ", 30s)) << receiver->Output();
        if (removed)
            ASSERT_EQ(unlink(in.c_str()), 0);
        else
        {
            // As an editor saves: a larger file written beside it, then renamed over it.
            WriteRandomFile(other, 5000000);
            ASSERT_EQ(rename(other.c_str(), in.c_str()), 0);
        }
        ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
        ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
        EXPECT_EQ(Folded(Events(*sender)), Expect({"ACCEPTED", "PROGRESS", "COMPLETE", "EXIT 0"}));
        EXPECT_EQ(Folded(Events(*receiver)), Expect({"OFFER 3000000 0 in", "PROGRESS", "COMPLETE", "EXIT 0"}));
        EXPECT_TRUE(SameContent(original, out));
        unlink(in.c_str());
        unlink(out.c_str());
    }
}

// Both sides on one machine, the target chosen is the very file being sent: it stays whole
// while it is read, and ends up replaced by the same bytes.
TEST_F(EngineTest, TargetThatIsTheSentFileStaysWhole)
{
    const std::string in = TempPath("in"), copy = TempPath("copy");
    WriteRandomFile(in, 20000000);
    ASSERT_EQ(std::system(("cp '" + in + "' '" + copy + "'").c_str()), 0);
    auto sender = StartPeer(24, {"--send", in});
    auto receiver = StartPeer(24, {"--receive", in});
    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
    EXPECT_EQ(Folded(Events(*sender)), Expect({"ACCEPTED", "PROGRESS", "COMPLETE", "EXIT 0"}));
    EXPECT_EQ(Folded(Events(*receiver)), Expect({"OFFER 20000000 0 in", "PROGRESS", "COMPLETE", "EXIT 0"}));
    EXPECT_TRUE(SameContent(in, copy));
}

TEST_F(EngineTest, FileThatShrinksWhileSentIsNeverReportedComplete)
{
    const std::string in = TempPath("in");
    WriteRandomFile(in, 200000000);
    auto sender = StartPeer(23, {"--send", in});
    auto receiver = StartPeer(23, {"--receive", TempPath("out")});
    ASSERT_TRUE(sender->WaitForLine("ACCEPTED", 30s)) << sender->Output();
    ASSERT_EQ(truncate(in.c_str(), 1000000), 0);
    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
    const std::vector<std::string> tx = Folded(Events(*sender));
    const std::vector<std::string> rx = Folded(Events(*receiver));
    EXPECT_EQ(std::count(tx.begin(), tx.end(), "COMPLETE"), 0) << sender->Output();
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "COMPLETE"), 0) << receiver->Output();
    ASSERT_GE(tx.size(), 2u);
    EXPECT_EQ(tx[tx.size() - 2].rfind("ERROR ERROR_FILE_READ ", 0), 0u) << sender->Output();
    ASSERT_GE(rx.size(), 2u);
    EXPECT_EQ(rx[rx.size() - 2], UNDERRUN);
}

// The sent file is changed while the sending side reads it. The receiving side stops itself at
// its first bytes, so that the sending side has read no more than the connection's window of
// the file's start; the file is changed, and the transfer goes on. Only a file whose bytes read
// are still its own arrives; any other ends in the read error, and the receiving side keeps
// nothing.
TEST_F(EngineTest, FileChangedWhileSentArrivesOnlyIfTheBytesReadAreStillItsOwn)
{
    constexpr uint64_t SIZE = 20000000;
    const std::string original = TempPath("original"), other = TempPath("other");
    WriteRandomFile(original, SIZE);
    WriteRandomFile(other, SIZE + 1); // other bytes: the generator's seed is the size
    ASSERT_EQ(truncate(other.c_str(), SIZE), 0);

    struct Case
    {
        const char* name;
        std::string change; // a shell command on the file being sent, "$F"
        bool arrives;
    };
    const std::vector<Case> cases = {
        {"untouched", "", true},
        {"appended to", "head -c 1000000 \"$O\" >>\"$F\"", true},
        {"written again with the same bytes", "cp \"$A\" \"$F\"", true},
        {"rewritten with other bytes of the same size", "cp \"$O\" \"$F\"", false},
        {"its first megabyte rewritten in place", "dd if=\"$O\" of=\"$F\" bs=1M count=1 conv=notrunc status=none",
         false},
        {"truncated to half", "truncate -s 10000000 \"$F\"", false},
    };
    uint64_t session = 260;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = TempPath(std::to_string(session));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string in = folder + "/in", out = folder + "/out";
        ASSERT_EQ(std::system(("cp '" + original + "' '" + in + "' && touch -d '2001-01-01' '" + in + "'").c_str()), 0);
        auto sender = StartPeer(session, {"--send", in});
        auto receiver = StartPeer(session, {"--receive", out, "--pause-at-first-data"});
        ++session;
        ASSERT_TRUE(receiver->WaitForLine("PAUSED", 30s)) << receiver->Output();
        ASSERT_TRUE(receiver->WaitForStop(10s)) << receiver->Output();
        const std::string command = "F='" + in + "' O='" + other + "' A='" + original + "'; " + c.change;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        receiver->Signal(SIGCONT);
        ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
        ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();

        const std::vector<std::string> tx = Folded(Events(*sender));
        const std::vector<std::string> rx = Folded(Events(*receiver));
        ASSERT_GE(tx.size(), 2u);
        ASSERT_GE(rx.size(), 2u);
        if (c.arrives)
        {
            EXPECT_EQ(tx[tx.size() - 2], "COMPLETE") << sender->Output();
            EXPECT_EQ(rx[rx.size() - 2], "COMPLETE") << receiver->Output();
            EXPECT_TRUE(SameContent(original, out));
            EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in", "out"}));
        }
        else
        {
            EXPECT_EQ(tx[tx.size() - 2].rfind("ERROR ERROR_FILE_READ ", 0), 0u) << sender->Output();
            EXPECT_EQ(rx[rx.size() - 2], UNDERRUN) << receiver->Output();
            EXPECT_EQ(std::count(tx.begin(), tx.end(), "COMPLETE"), 0) << sender->Output();
            EXPECT_EQ(std::count(rx.begin(), rx.end(), "COMPLETE"), 0) << receiver->Output();
            EXPECT_EQ(Listing(folder), (std::vector<std::string>{"in"}));
        }
    }
}

TEST_F(EngineTest, ConnectionRequestFromAThirdAddressIsIgnored)
{
    const std::string in = TempPath("in"), out = TempPath("out");
    WriteRandomFile(in, 2000000);
    auto sender = StartPeer(31, {"--send", in, "--debug"});
    auto receiver = StartPeer(31, {"--receive", out, "--answer-after", "1500"});
    ASSERT_TRUE(receiver->WaitForLine("OFFER ", 30s)) << receiver->Output();
    ASSERT_TRUE(sender->WaitForLine("NetThread::Entry: INT: ", 5s)) << sender->Output();

    // The sender's bound port, from its diagnostic line "NetThread::Entry: INT: 127.0.0.1:PORT".
    std::string port;
    for (const std::string& l : sender->Lines())
        if (l.rfind("NetThread::Entry: INT: ", 0) == 0)
            port = l.substr(l.rfind(':') + 1);
    ASSERT_FALSE(port.empty()) << sender->Output();

    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    // A uTP connection request: type ST_SYN, version 1, connection id 0x1234, sequence 1.
    uint8_t syn[20] = {0x41, 0, 0x12, 0x34};
    syn[17] = 1;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(s, syn, sizeof syn, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof syn));
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1500), 0) << "the engine answered a stranger";
    close(s);

    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
    EXPECT_TRUE(SameContent(in, out));
}

TEST_F(EngineTest, ObsoleteVersionEndsTheThreadWithTheNotice)
{
    testing_master::MasterProcess strict({"--min-version", "0x000A0000", "--latest-version", "0x000B0001"});
    std::string error;
    ASSERT_TRUE(strict.Start(error)) << error;
    ChildProcess p({VELMORA_ENGINE_PEER_PATH, "--master", "127.0.0.1:" + std::to_string(strict.GetPort()),
                    "--session", "5", "--receive", TempPath("out")});
    ASSERT_TRUE(p.Start(error)) << error;
    ASSERT_EQ(p.WaitForExit(30s), 0) << p.Output();
    EXPECT_EQ(Folded(Events(p)), Expect({"OBSOLETE 00090000 000b0001", "EXIT 0"}));
}

// A signal handled on the engine's thread (the application's own, or any a library sends) cuts
// its waits short: the master server's answer, the punching and the transfer all wait on. Each
// side's thread is interrupted every 2 ms from before the meeting to the end: the transfer
// carries on as if nothing had happened.
TEST_F(EngineTest, SignalsOnTheEngineThreadEndNoWait)
{
    const std::string in = TempPath("in.bin"), out = TempPath("out");
    WriteRandomFile(in, 3000000);
    auto sender = StartPeer(11, {"--send", in, "--interrupt-every", "2"});
    // The sender waits a while for the master server to name its peer.
    ASSERT_TRUE(sender->WaitForLine("NetThread::Entry: Sending PROTO_SESSION_ANNOUNCE", 10s)) << sender->Output();
    std::this_thread::sleep_for(1500ms);
    auto receiver = StartPeer(11, {"--receive", out, "--interrupt-every", "2"});
    ASSERT_EQ(receiver->WaitForExit(TRANSFER_LIMIT), 0) << receiver->Output();
    ASSERT_EQ(sender->WaitForExit(TRANSFER_LIMIT), 0) << sender->Output();
    EXPECT_EQ(Folded(Events(*receiver)), Expect({"OFFER 3000000 0 in.bin", "PROGRESS", "COMPLETE", "EXIT 0"}))
        << receiver->Output();
    EXPECT_EQ(Folded(Events(*sender)), Expect({"ACCEPTED", "PROGRESS", "COMPLETE", "EXIT 0"})) << sender->Output();
    EXPECT_TRUE(SameContent(in, out));
    // The sender's wait for its peer alone took at least one signal in every 15 ms.
    const std::pair<const ChildProcess*, long> least[] = {{sender.get(), 100}, {receiver.get(), 1}};
    for (const auto& [p, count] : least)
    {
        const std::vector<std::string> sent = p->LinesStartingWith("INTERRUPTS ");
        ASSERT_EQ(sent.size(), 1u) << p->Output();
        EXPECT_GE(std::stol(sent[0].substr(11)), count) << sent[0];
    }
}
