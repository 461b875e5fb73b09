// The receiving person's answer, or the application's stop, while the save dialog is open: the
// engine sleeps in its ordinary wait while the person decides, and the answer wakes it at once.

#include <iostream>
#include <string>

#include "EngineFixture.h"

using namespace enginetest;
using testsupport::ChildProcess;

namespace
{

constexpr auto ENGINE_LIMIT = std::chrono::seconds(60);
// How long the person decides, and how often the engine's thread may go to sleep meanwhile:
// its ordinary wait is 100 ms, so this allows waits half as long on average, and none of a
// few milliseconds (a 5 ms wait would sleep 400 times).
constexpr int DECISION_MS = 2000;
constexpr int SHORTEST_AVERAGE_WAIT_MS = 50;
constexpr long long MOST_SLEEPS = DECISION_MS / SHORTEST_AVERAGE_WAIT_MS;
// The answer is given just as the engine goes to sleep: an engine that only looked for it when
// its 100 ms wait ran out would take all of that wait, one the answer wakes takes next to nothing.
constexpr long long LONGEST_PICK_UP_MS = 50;

// The moment of a timed line "AT <ms> <text...>" whose text starts with the prefix; -1 without one.
long long MomentOf(const ChildProcess& p, const std::string& prefix)
{
    for (const std::string& l : p.LinesStartingWith("AT "))
    {
        const size_t space = l.find(' ', 3);
        if (space != std::string::npos && l.compare(space + 1, prefix.size(), prefix) == 0)
            return std::stoll(l.substr(3, space - 3));
    }
    return -1;
}

// "ANSWERED <answer> sleeps N": N, or -1 without that line.
long long SleepsBeforeAnswer(const ChildProcess& p)
{
    for (const std::string& l : p.LinesStartingWith("ANSWERED "))
    {
        const size_t at = l.rfind(" sleeps ");
        if (at != std::string::npos)
            return std::stoll(l.substr(at + 8));
    }
    return -1;
}

} // namespace

TEST_F(EngineTest, AnswerWakesTheEngineThatSleepsWhileThePersonDecides)
{
    struct Case
    {
        const char* answer;
        std::vector<std::string> option;
        const char* senderSees; // the sender's event that shows the answer (or the stop) arrived
    };
    // A receiver stopped while its person decides gives the transfer up: the sender hears
    // of it as a lost connection.
    const Case cases[] = {
        {"accept", {}, "ACCEPTED"},
        {"deny", {"--deny"}, "DENIED"},
        {"stop", {"--stop-as-answer"}, "ERROR ERROR_UTPSOCKET_UNKNOWN"},
    };
    uint64_t session = 801;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer);
        const std::string in = TempPath(std::string("in-") + c.answer);
        WriteRandomFile(in, 100000);
        auto sender = StartPeer(session, {"--send", in, "--times", "--stop-after-end", "1000"});
        std::vector<std::string> rx = {"--receive", TempPath(std::string("out-") + c.answer), "--times",
                                       "--answer-after", std::to_string(DECISION_MS), "--answer-at-sleep",
                                       "--stop-after-end", "1000"};
        rx.insert(rx.end(), c.option.begin(), c.option.end());
        auto receiver = StartPeer(session++, rx);

        ASSERT_EQ(receiver->WaitForExit(ENGINE_LIMIT), 0) << receiver->Output();
        const long long sleeps = SleepsBeforeAnswer(*receiver);
        ASSERT_GE(sleeps, 0) << receiver->Output();
        EXPECT_LE(sleeps, MOST_SLEEPS) << "the engine woke " << sleeps << " times in " << DECISION_MS
                                       << " ms while the person decided";

        ASSERT_EQ(sender->WaitForExit(ENGINE_LIMIT), 0) << sender->Output();
        const long long answered = MomentOf(*receiver, std::string("ANSWERED ") + c.answer);
        const long long seen = MomentOf(*sender, c.senderSees);
        ASSERT_GE(answered, 0) << receiver->Output();
        ASSERT_GE(seen, 0) << sender->Output();
        std::cout << c.answer << ": " << sleeps << " sleeps in " << DECISION_MS << " ms, at the sender "
                  << seen - answered << " ms after the answer\n";
        EXPECT_LT(seen - answered, LONGEST_PICK_UP_MS) << "the answer reached the sender after " << seen - answered
                                                       << " ms";
    }
}
