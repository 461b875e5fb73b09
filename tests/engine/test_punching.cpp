// Two real engines punching through to each other on loopback while a third
// party keeps sending datagrams to one of them.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "EngineFixture.h"

using namespace enginetest;

TEST_F(EngineTest, PunchingKeepsItsPaceUnderForeignTraffic)
{
    const std::string in = TempPath("in"), out = TempPath("out");
    WriteRandomFile(in, 300000);

    // The receiver starts second, so the master server answers it at once and the sender
    // only at its next announcement: the receiver's first greetings reach a sender that is
    // still announcing and are lost. Only its later greetings can make the sender answer.
    auto sender = StartPeer(61, {"--send", in});
    std::this_thread::sleep_for(400ms);
    auto receiver = StartPeer(61, {"--receive", out});
    ASSERT_TRUE(receiver->WaitForLine("NetThread::Entry: INT: ", 5s)) << receiver->Output();
    const uint16_t port = BoundPort(*receiver);
    ASSERT_NE(port, 0) << receiver->Output();

    // A datagram of random length and bytes every 5 ms (far more often than the 100 ms
    // between greetings) until both ends have exited, for at most a minute.
    std::atomic<bool> spraying{true};
    std::atomic<int> sprayed{0};
    std::thread spray([&] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        std::mt19937 rng(61);
        uint8_t d[300];
        for (int i = 0; i < 12000 && spraying.load(); ++i)
        {
            for (uint8_t& b : d)
                b = static_cast<uint8_t>(rng());
            const size_t len = 1 + rng() % sizeof d;
            (void)sendto(s, d, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            sprayed.fetch_add(1);
            std::this_thread::sleep_for(5ms);
        }
        close(s);
    });

    const int receiverExit = receiver->WaitForExit(60s);
    const int senderExit = sender->WaitForExit(10s);
    spraying.store(false);
    spray.join();
    EXPECT_GT(sprayed.load(), 100);
    ASSERT_EQ(receiverExit, 0) << receiver->Output();
    ASSERT_EQ(senderExit, 0) << sender->Output();
    EXPECT_TRUE(receiver->WaitForLine("COMPLETE", 0ms)) << receiver->Output();
    EXPECT_TRUE(sender->WaitForLine("COMPLETE", 0ms)) << sender->Output();
    EXPECT_TRUE(SameContent(in, out));
}
