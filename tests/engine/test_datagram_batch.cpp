// Outgoing datagrams held and sent together must reach each address as the same datagrams,
// in the same order, whether the receiving socket takes them one by one or joined.

#include <poll.h>

#include <vector>

#include <gtest/gtest.h>

#include "DatagramBatch.h"
#include "SocketUtil.h"
#include "UdpClient.h"

namespace
{

constexpr int RECEIVE_WAIT_MS = 2000;
constexpr int NOTHING_MORE_WAIT_MS = 100;

using Datagram = std::vector<uint8_t>;

Datagram Make(size_t len, int tag)
{
    Datagram d(len);
    for (size_t i = 0; i < len; ++i)
        d[i] = static_cast<uint8_t>(tag * 31 + i * 7);
    return d;
}

// The datagrams that arrive within the wait (at most the expected count), cut into
// datagrams where the kernel joined them.
std::vector<Datagram> ReceiveAll(int fd, size_t expected)
{
    std::vector<Datagram> got;
    std::vector<uint8_t> buffer(MAX_JOINED_RECEIVE);
    for (int pass = 0; pass < 1000 && got.size() < expected; ++pass)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, RECEIVE_WAIT_MS) <= 0)
            break;
        sockaddr_in from;
        size_t segmentSize = 0;
        const ssize_t len = ReceiveRun(fd, buffer.data(), buffer.size(), from, segmentSize);
        if (len < 0)
            break;
        ForEachSegment(buffer.data(), static_cast<size_t>(len), segmentSize,
                       [&](const uint8_t* data, size_t n) { got.emplace_back(data, data + n); });
    }
    return got;
}

struct Send
{
    size_t len;
    int to; // 0 or 1: which receiver
};

} // namespace

TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrder)
{
    // Runs longer than a batch holds, a short datagram ending a run, a longer one starting
    // a new run, a change of address in the middle, single and empty-run cases.
    const std::vector<Send> sends = {
        {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0},
        {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0}, {1402, 0},
        {1402, 0}, {1402, 0}, {500, 0},  {1402, 0}, {1500, 0}, {20, 1},   {20, 1},   {1402, 0},
        {20, 0},   {20, 0},   {9000, 1}, {1, 0},
    };
    for (const bool joined : {false, true})
    {
        SCOPED_TRACE(joined ? "receivers take joined runs" : "receivers take single datagrams");
        testing_master::UdpClient sender, receivers[2];
        if (joined)
            for (testing_master::UdpClient& r : receivers)
                EnableJoinedReceive(r.Socket());
        DatagramBatch batch(sender.Socket());
        std::vector<Datagram> expected[2];
        for (size_t i = 0; i < sends.size(); ++i)
        {
            const Datagram d = Make(sends[i].len, static_cast<int>(i));
            batch.Add(d.data(), d.size(), MakeAddress(receivers[sends[i].to].GetEndpoint()));
            expected[sends[i].to].push_back(d);
        }
        batch.Flush();
        batch.Flush(); // nothing held: sends nothing
        for (int r = 0; r < 2; ++r)
        {
            const std::vector<Datagram> got = ReceiveAll(receivers[r].Socket(), expected[r].size());
            ASSERT_EQ(got.size(), expected[r].size()) << "receiver " << r;
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], expected[r][i]) << "receiver " << r << ", datagram " << i;
            pollfd p{receivers[r].Socket(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, NOTHING_MORE_WAIT_MS), 0) << "receiver " << r << " got more";
        }
    }
}
