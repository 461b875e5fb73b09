// The stream messages and the file stream, driven without sockets: what a
// peer's bytes, in any pieces, make the engine do.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <wx/init.h>

#include "ByteOrder.h"
#include "FileToSend.h"
#include "FolderContent.h"
#include "NetThreadProbe.h"
#include "Protocol.h"

using enginetest::Content;
using enginetest::Listing;

namespace
{

// The exact line the engine posts when it gives up a connection; every malformed case below
// expects it as the only event.
const std::string LOST = "ERROR ERROR_UTPSOCKET_UNKNOWN Connection lost during transmission";
const std::string OVERRUN =
    "ERROR ERROR_FILE_OVERRUN The other client sent more data than the size of the file it offered";

// Builds a whole PROTO_FILE_OFFER message: header, little-endian 64-bit size, name, then a NUL
// unless nul is false. The declared length is the real length plus lengthAdjust. For example,
// Offer(1234, "report.pdf") is 13 + 10 + 1 = 24 bytes with length 24, while lengthAdjust -1
// declares 23, which leaves the NUL outside the message.
std::vector<uint8_t> Offer(uint64_t size, const std::string& name, int64_t lengthAdjust = 0, bool nul = true)
{
    // The size follows the header directly; the last test reads it back at byte 5 and the name at
    // byte 13, so fixed is 13 here.
    const size_t fixed = proto::MESSAGE_HEADER_SIZE + 8;
    std::vector<uint8_t> m(fixed + name.size() + (nul ? 1 : 0), 0);
    wire::PutLE64(m.data() + proto::MESSAGE_HEADER_SIZE, size);
    std::copy(name.begin(), name.end(), m.begin() + static_cast<std::ptrdiff_t>(fixed));
    // Packed last, because the header's length depends on the finished size of m.
    proto::PackMessageHeader({proto::PROTO_FILE_OFFER, static_cast<uint32_t>(m.size() + lengthAdjust)}, m.data());
    return m;
}

// Only a header with a declared length and no body bytes. With length 5 it is a whole answer
// message, such as the accept or deny the engine queues.
std::vector<uint8_t> Header(uint8_t type, uint32_t length)
{
    std::vector<uint8_t> m(proto::MESSAGE_HEADER_SIZE);
    proto::PackMessageHeader({type, length}, m.data());
    return m;
}

// Lets two messages arrive in a single delivery, which tests that the parser finds the second
// message after the first.
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test gets a fresh temporary folder. The Listing checks below rely on it holding only what
// the test itself made.
class StreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-stream-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string m_dir;
    wxInitializer m_wx;
};

} // namespace

TEST_F(StreamTest, OfferArrivingInPiecesIsHandledOnceComplete)
{
    for (size_t piece : {size_t(1), size_t(2), size_t(5), size_t(13), size_t(1000)})
    {
        // The false argument makes this the receiving side. MalformedInputClosesTheConnection
        // passes true to get a sending side, together with a file path.
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        const std::vector<uint8_t> offer = Offer(1234, "report.pdf");
        // With a piece of 1000 the whole 24-byte offer arrives in one call; with a piece of 1 it
        // takes 24 calls.
        for (size_t at = 0; at < offer.size(); at += piece)
        {
            // Checked before each delivery, so an event that was posted early, at any byte before
            // the last, fails here.
            EXPECT_TRUE(app.events.empty()) << "posted before the last byte, pieces of " << piece;
            p.Deliver(offer.data() + at, std::min(piece, offer.size() - at));
        }
        EXPECT_EQ(app.events, std::vector<std::string>{"OFFER 1234 0 report.pdf"}) << piece;
        EXPECT_EQ(p.FileSize(), 1234u);
    }
}

TEST_F(StreamTest, OfferNamesAndSizesTravelWhole)
{
    // 5 << 30 is 5368709120, above 32 bits, so a size cut to 32 bits would post a different
    // number.
    const struct { std::string name; uint64_t size; std::string posted; } cases[] = {
        {"Zoë – Übersicht.txt", 5ull << 30, "OFFER 5368709120 0 Zoë – Übersicht.txt"},
        {"", 0, "OFFER 0 0 "},
        {"bad\xff\xfe.bin", 7, "OFFER 7 0 "}, // not UTF-8: an empty name
    };
    for (const auto& c : cases)
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        p.Deliver(Offer(c.size, c.name));
        EXPECT_EQ(app.events, std::vector<std::string>{c.posted});
    }
}

TEST_F(StreamTest, RepeatedMessagesChangeNothing)
{
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        // Only the first offer counts. The second one, in the same delivery, and the third are
        // dropped, and the size stays at 10.
        p.Deliver(Join(Offer(10, "a"), Offer(20, "b"))); // two in one delivery
        p.Deliver(Offer(30, "c"));
        EXPECT_EQ(app.events, std::vector<std::string>{"OFFER 10 0 a"});
        EXPECT_EQ(p.FileSize(), 10u);
    }
    {
        const std::string file = m_dir + "/sent";
        std::ofstream(file) << "0123456789";
        RecordingApp app(true, file);
        NetThread t(app);
        NetThreadProbe p(t);
        // Without this the sending side treats an answer as coming before its offer and closes the
        // connection, as AnswerBeforeTheOfferWentOutIsRefused shows.
        p.MarkOfferSent();
        p.Deliver(Header(proto::PROTO_FILE_DENY, 5));
        // After the first deny, neither the accept nor the second deny changes anything: only one
        // DENIED is posted and no file gets opened.
        p.Deliver(Join(Header(proto::PROTO_FILE_ACCEPT, 5), Header(proto::PROTO_FILE_DENY, 5)));
        EXPECT_EQ(app.events, std::vector<std::string>{"DENIED"});
        EXPECT_FALSE(p.FileOpen());
    }
}

TEST_F(StreamTest, MalformedInputClosesTheConnection)
{
    // Each case alone must close the connection. The true flag builds a sending side whose offer
    // counts as already sent. The last case sends 65537 zero bytes with no header at all.
    const struct { const char* what; bool sending; std::vector<uint8_t> bytes; } cases[] = {
        {"unknown type", false, Header(7, 5)},
        {"length below the header", false, Header(proto::PROTO_FILE_OFFER, 4)},
        {"offer shorter than 14 bytes", false, Join(Header(proto::PROTO_FILE_OFFER, 13), std::vector<uint8_t>(8, 1))},
        {"offer without its NUL", false, Offer(1, "name", 0, false)},
        {"NUL only past the length", false, Offer(1, "name", -1)},
        {"length the buffer cannot hold", false, Header(proto::PROTO_FILE_OFFER, 65537)},
        {"length of 4 GiB", false, Header(proto::PROTO_FILE_OFFER, 0xFFFFFFFFu)},
        {"answer at the receiving side", false, Header(proto::PROTO_FILE_ACCEPT, 5)},
        {"offer at the sending side", true, Offer(1, "x")},
        {"answer of the wrong length", true, Join(Header(proto::PROTO_FILE_ACCEPT, 6), {0})},
        {"more bytes than the buffer holds", false, std::vector<uint8_t>(65537, 0)},
    };
    for (const auto& c : cases)
    {
        RecordingApp app(c.sending, m_dir + "/none");
        NetThread t(app);
        NetThreadProbe p(t);
        if (c.sending)
            p.MarkOfferSent();
        p.Deliver(c.bytes);
        p.Deliver(Offer(1, "later")); // nothing is taken after the connection was given up
        EXPECT_EQ(app.events, std::vector<std::string>{LOST}) << c.what;
    }
}

TEST_F(StreamTest, AnswerBeforeTheOfferWentOutIsRefused)
{
    RecordingApp app(true, m_dir + "/none");
    NetThread t(app);
    NetThreadProbe p(t);
    p.Deliver(Header(proto::PROTO_FILE_ACCEPT, 5));
    EXPECT_EQ(app.events, std::vector<std::string>{LOST});
}

// An existing file of the chosen name keeps its bytes until the whole file has arrived; a
// transfer that ends short leaves it as it was and nothing beside it. The file being written has
// no name where the file system allows it, and a hidden one beside the target elsewhere.
TEST_F(StreamTest, TargetKeepsItsBytesUntilTheWholeFileIsWritten)
{
    for (const bool unnamed : {true, false})
    {
        SCOPED_TRACE(unnamed ? "unnamed" : "hidden name");
        // The mode is changed globally, so it is set back to true at the end of each loop pass,
        // which keeps later tests unaffected.
        SaveTarget::SetUnnamedFilesAllowed(unnamed);
        const std::string target = m_dir + "/target";
        const std::string old = "old content that must stay";
        std::ofstream(target) << old;
        // A mode that differs from the umask default, so the check after replacement shows that
        // the old file's permissions carried over.
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        {
            RecordingApp app(false);
            NetThread t(app);
            NetThreadProbe p(t);
            p.Deliver(Offer(20, "x"));
            // The target is opened here, but nothing is queued yet; PickUpDecision is what turns
            // the choice into the accept message.
            ASSERT_TRUE(t.AcceptFile(target));
            p.PickUpDecision();
            // No connection can write yet: the answer waits, whole, to be handed over.
            EXPECT_EQ(p.PendingMessages(), Header(proto::PROTO_FILE_ACCEPT, 5));
            ASSERT_TRUE(p.FileOpen());
            EXPECT_EQ(Content(target), old);
            const std::vector<std::string> listing = Listing(m_dir);
            // Unnamed: only the old target is listed. Hidden name: the target plus the file being
            // written beside it.
            ASSERT_EQ(listing.size(), unnamed ? 1u : 2u);
            if (!unnamed)
            {
                struct stat st;
                ASSERT_EQ(stat((m_dir + "/" + listing.front()).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file being written is its owner's alone";
            }

            p.Deliver(Offer(99, "abc")); // after the answer, bytes are the file's: 17 of them here
            EXPECT_EQ(app.events.front(), "OFFER 20 0 x");
            EXPECT_EQ(app.events.size(), 2u) << "a progress report, no second offer";
            // 17 of the 20 offered bytes have arrived, so the stream ends short; the old content
            // has to survive this.
            p.EndOfStream();
            EXPECT_EQ(app.events.back(),
                      "ERROR ERROR_FILE_UNDERRUN Unexpected end of transmission before complete file as received");
            EXPECT_EQ(Content(target), old);
            EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"target"});
        }
        {
            RecordingApp app(false);
            NetThread t(app);
            NetThreadProbe p(t);
            p.Deliver(Offer(3, "x"));
            ASSERT_TRUE(t.AcceptFile(target));
            p.PickUpDecision();
            p.Deliver({'a', 'b', 'c'});
            EXPECT_EQ(Content(target), old) << "replaced only at the end";
            p.EndOfStream();
            EXPECT_EQ(app.events.back(), "COMPLETE");
            EXPECT_EQ(Content(target), "abc");
            EXPECT_EQ(Listing(m_dir), std::vector<std::string>{"target"});
            struct stat st;
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replacing file keeps the permissions";
        }
        {
            // A new file: the umask's mode, once whole.
            const std::string fresh = m_dir + "/fresh";
            // 027 turns 0666 into 0640. It is restored right after AcceptFile, and the mode still
            // comes out as 0640 at the end, so the umask that counts is the one in force when the
            // target was opened.
            const mode_t mask = umask(027);
            RecordingApp app(false);
            NetThread t(app);
            NetThreadProbe p(t);
            p.Deliver(Offer(2, "x"));
            ASSERT_TRUE(t.AcceptFile(fresh));
            umask(mask);
            p.PickUpDecision();
            p.Deliver({'o', 'k'});
            p.EndOfStream();
            EXPECT_EQ(app.events.back(), "COMPLETE");
            EXPECT_EQ(Content(fresh), "ok");
            struct stat st;
            ASSERT_EQ(stat(fresh.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
            EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"fresh", "target"}));
            ASSERT_EQ(unlink(fresh.c_str()), 0);
        }
        SaveTarget::SetUnnamedFilesAllowed(true);
    }
}

// A link chosen as the target is followed, as writing through it did: the file it names is
// replaced, and the link stays a link.
TEST_F(StreamTest, LinkToAFileIsFollowed)
{
    const std::string file = m_dir + "/file", link = m_dir + "/link";
    std::ofstream(file) << "old";
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    RecordingApp app(false);
    NetThread t(app);
    NetThreadProbe p(t);
    p.Deliver(Offer(3, "x"));
    ASSERT_TRUE(t.AcceptFile(link));
    p.PickUpDecision();
    p.Deliver({'n', 'e', 'w'});
    p.EndOfStream();
    EXPECT_EQ(app.events.back(), "COMPLETE");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Content(file), "new");
    EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"file", "link"}));
}

// A target the person answered with but that the transfer never used (the engine went away,
// or the answer came too late) leaves nothing behind, also where it had a hidden name.
TEST_F(StreamTest, UnusedTargetLeavesNothingBehind)
{
    for (const bool unnamed : {true, false})
    {
        SCOPED_TRACE(unnamed ? "unnamed" : "hidden name");
        SaveTarget::SetUnnamedFilesAllowed(unnamed);
        {
            RecordingApp app(false);
            NetThread t(app);
            NetThreadProbe p(t);
            p.Deliver(Offer(3, "x"));
            // The NetThread is destroyed at the end of this block without the choice ever being
            // picked up; the check after the block shows that the target is removed.
            ASSERT_TRUE(t.AcceptFile(m_dir + "/never-picked-up"));
            EXPECT_EQ(Listing(m_dir).size(), unnamed ? 0u : 1u);
        }
        EXPECT_TRUE(Listing(m_dir).empty());
        {
            RecordingApp app(false);
            NetThread t(app);
            NetThreadProbe p(t);
            p.Deliver(Offer(3, "x"));
            // Type 9 is unknown, so the connection is given up; the later acceptance then finds no
            // transfer to answer.
            p.Deliver(Header(9, 5)); // the transfer ends before the answer
            ASSERT_TRUE(t.AcceptFile(m_dir + "/too-late"));
            p.PickUpDecision();
            EXPECT_TRUE(p.PendingMessages().empty());
            EXPECT_TRUE(Listing(m_dir).empty());
        }
        SaveTarget::SetUnnamedFilesAllowed(true);
    }
}

TEST_F(StreamTest, EndOfStreamCompletesOnlyAtTheOfferedSize)
{
    // With 4 bytes offered, 0 and 3 underrun, 4 completes and 5 overruns; the file is closed in
    // all cases.
    for (size_t sent : {size_t(0), size_t(3), size_t(4), size_t(5)})
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        p.Deliver(Offer(4, "f"));
        t.AcceptFile(m_dir + "/f");
        p.PickUpDecision();
        if (sent > 0)
            p.Deliver(std::vector<uint8_t>(sent, 'x'));
        p.EndOfStream();
        const std::string expected = sent == 4 ? "COMPLETE"
            : sent > 4 ? OVERRUN
            : "ERROR ERROR_FILE_UNDERRUN Unexpected end of transmission before complete file as received";
        EXPECT_EQ(app.events.back(), expected) << sent << " bytes";
        EXPECT_FALSE(p.FileOpen());
    }
}

TEST_F(StreamTest, BytesBeyondTheOfferEndTheTransferAndAreNeverWritten)
{
    // 100 bytes offered; 1,000,000 sent, in one delivery or in pieces that cross the offered size.
    for (size_t piece : {size_t(1000000), size_t(1382), size_t(100), size_t(7)})
    {
        SCOPED_TRACE(piece);
        const std::string target = m_dir + "/over-" + std::to_string(piece);
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        p.Deliver(Offer(100, "f"));
        t.AcceptFile(target);
        p.PickUpDecision();
        const std::vector<uint8_t> bytes(1000000, 'x');
        for (size_t at = 0; at < bytes.size(); at += piece)
            p.Deliver(bytes.data() + at, std::min(piece, bytes.size() - at));
        p.EndOfStream();
        // Exactly one overrun is reported, even though many deliveries follow after the one that
        // crossed the limit.
        EXPECT_EQ(std::count(app.events.begin(), app.events.end(), OVERRUN), 1);
        EXPECT_EQ(app.events.back(), OVERRUN);
        EXPECT_EQ(std::count(app.events.begin(), app.events.end(), "COMPLETE"), 0);
        EXPECT_FALSE(p.FileOpen());
        // The partial target is dropped, so not even the first 100 bytes stay in the folder.
        EXPECT_TRUE(Listing(m_dir).empty()) << "nothing of a file that did not arrive whole is kept";
    }
}

TEST_F(StreamTest, CompletionComparesAllSixtyFourBits)
{
    // 4 GiB + 3 offered, 3 bytes received: equal in the low 32 bits only.
    RecordingApp app(false);
    NetThread t(app);
    NetThreadProbe p(t);
    // 4 GiB + 3 is 4294967299, whose low 32 bits are 3. A comparison of only 32 bits would take
    // the 3 received bytes as the whole file and report COMPLETE.
    p.Deliver(Offer((4ull << 30) + 3, "big"));
    t.AcceptFile(m_dir + "/big");
    p.PickUpDecision();
    p.Deliver(std::vector<uint8_t>(3, 'x'));
    p.EndOfStream();
    EXPECT_EQ(app.events.back(),
              "ERROR ERROR_FILE_UNDERRUN Unexpected end of transmission before complete file as received");
}

// A target that cannot be opened is refused before anything is answered: the person may
// choose again or refuse the file.
TEST_F(StreamTest, TargetThatCannotBeOpenedIsNeverAnswered)
{
    const std::string folder = m_dir + "/folder", fifo = m_dir + "/fifo";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct { const char* what; std::string path; } cases[] = {
        {"missing folder", m_dir + "/missing-folder/f"},
        {"a folder", folder},
        {"a FIFO", fifo},
    };
    for (const auto& c : cases)
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        p.Deliver(Offer(4, "f"));
        EXPECT_FALSE(t.AcceptFile(c.path)) << c.what;
        p.PickUpDecision();
        EXPECT_TRUE(p.PendingMessages().empty()) << c.what;
        EXPECT_FALSE(p.FileOpen()) << c.what;
        EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"fifo", "folder"})) << c.what;
        t.DenyFile(); // the person gives up choosing
        p.PickUpDecision();
        EXPECT_EQ(p.PendingMessages(), Header(proto::PROTO_FILE_DENY, 5)) << c.what;
        EXPECT_EQ(app.events, std::vector<std::string>{"OFFER 4 0 f"}) << c.what;
    }
}

TEST_F(StreamTest, RefusalAndLateAnswers)
{
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        p.Deliver(Offer(4, "f"));
        t.DenyFile();
        p.PickUpDecision();
        EXPECT_EQ(p.PendingMessages(), Header(proto::PROTO_FILE_DENY, 5));
        t.AcceptFile(m_dir + "/late"); // a second answer goes nowhere
        p.PickUpDecision();
        EXPECT_EQ(p.PendingMessages(), Header(proto::PROTO_FILE_DENY, 5));
        EXPECT_FALSE(p.FileOpen());
    }
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        p.Deliver(Offer(2, "f"));
        t.AcceptFile(m_dir + "/f");
        p.PickUpDecision();
        t.DenyFile(); // a change of mind after the acceptance goes nowhere
        p.PickUpDecision();
        EXPECT_EQ(p.PendingMessages(), Header(proto::PROTO_FILE_ACCEPT, 5));
        p.Deliver(std::vector<uint8_t>(2, 'x'));
        p.EndOfStream();
        EXPECT_EQ(app.events.back(), "COMPLETE");
    }
    {
        RecordingApp app(false);
        NetThread t(app);
        NetThreadProbe p(t);
        t.AcceptFile(m_dir + "/no-offer"); // an answer without an offer
        p.PickUpDecision();
        EXPECT_TRUE(p.PendingMessages().empty());
        EXPECT_FALSE(p.FileOpen());
    }
}

TEST_F(StreamTest, OfferCarriesSizesOfFourGibibytesAndMore)
{
    const std::string file = m_dir + "/sparse.bin";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // ftruncate gives the file its size of 5 GiB + 3 without writing any bytes.
        ASSERT_EQ(ftruncate(fileno(f), (5ll << 30) + 3), 0);
        std::fclose(f);
    }
    RecordingApp app(true, file);
    NetThread t(app);
    wxFile opened;
    FileStamp stamp;
    ASSERT_TRUE(OpenFileToSend(file, opened, stamp));
    t.SetFileToSend(opened, stamp);
    NetThreadProbe p(t);
    p.SendFileOffer();
    const std::vector<uint8_t> m = p.PendingMessages();
    // The fixed part plus the ten characters of "sparse.bin"; the check at 1243 shows that the NUL
    // follows the name.
    ASSERT_EQ(m.size(), proto::FILE_OFFER_FIXED_SIZE + 10);
    EXPECT_EQ(m[0], proto::PROTO_FILE_OFFER);
    EXPECT_EQ(wire::GetLE32(m.data() + 1), m.size());
    EXPECT_EQ(wire::GetLE64(m.data() + 5), (5ull << 30) + 3);
    EXPECT_EQ(std::string(m.begin() + 13, m.end()), std::string("sparse.bin") + '\0');
    EXPECT_EQ(p.FileSize(), (5ull << 30) + 3);
}

TEST_F(StreamTest, ConnectionAcceptedLateNeverTakesOverTheFile)
{
    RecordingApp app(true, m_dir + "/none");
    NetThread t(app);
    NetThreadProbe p(t);
    // Two distinct pointers. The test compares only which one stays active after the late
    // connection is offered.
    auto* own = reinterpret_cast<NetThreadProbe::Socket*>(0x1000);
    auto* late = reinterpret_cast<NetThreadProbe::Socket*>(0x2000);
    p.SetActive(own);
    p.AdoptIncoming(late);
    EXPECT_EQ(p.Active(), own);
}

// The engine gives a silent peer up only well after the library's keep-alive would have come
// on an idle connection, and within a minute and a half.
TEST(WaitLimits, SilenceLimitLiesAboveTheLibrarysKeepAlive)
{
    std::ifstream source(VELMORA_LIBUTP_INTERNAL);
    ASSERT_TRUE(source) << VELMORA_LIBUTP_INTERNAL;
    const std::string define = "#define KEEPALIVE_INTERVAL ";
    // It stays -1 if no line starts with the define, which makes the assertion below fail instead
    // of comparing against a missing value.
    long keepAliveMs = -1;
    // Every matching line overwrites keepAliveMs, so the last definition in the file is the one
    // used.
    for (std::string line; std::getline(source, line);)
        if (line.rfind(define, 0) == 0)
            keepAliveMs = std::stol(line.substr(define.size()));
    ASSERT_GT(keepAliveMs, 0) << "no keep-alive interval in the library's source";

    const NetThread::WaitLimits& limits = NetThread::DEFAULT_WAIT_LIMITS;
    // The keep-alive is read in milliseconds, so this comparison holds as long as peerSilence
    // counts in milliseconds too.
    EXPECT_GT(limits.peerSilence.count(), keepAliveMs);
    EXPECT_LE(limits.peerSilence, std::chrono::seconds(90));
    EXPECT_LE(limits.offerWait, std::chrono::seconds(90));
    EXPECT_GT(limits.offerWait.count(), 0);
}
