#pragma once

// Two contexts of the uTP library in this process, joined by a simulated path on a
// simulated clock. Each direction has a one-way delay and, optionally, a bottleneck: a
// rate and a drop-tail queue of a given size in front of it, and optionally a token bucket
// as a router's shaper has: what the bucket holds passes at once while nothing waits. The test decides which
// datagrams are lost besides. By default every datagram takes exactly one step of 1 ms.
// A test may change the shape while datagrams are on their way: each keeps the delay it
// was sent with, and each direction delivers in the order sent, so that when the delay
// falls the later datagrams wait behind the earlier ones. The delay may also swing, as a
// radio link's does: past the bottleneck each direction adds a level between 0 and swingUs
// that changes every swingEveryUs, drawn from a fixed sequence (order kept, as above).
// SetBottleneck changes the rate as a router's shaper does, what already waits in its queue
// included. Other traffic may take its turn in the bottleneck's queue (Queue).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <utp.h>

#include "ByteOrder.h"

namespace simpath
{

constexpr uint64_t US_PER_MS = 1000;
constexpr uint64_t US_PER_S = 1000000;
constexpr size_t HEADER_SIZE = 20; // a uTP packet's fixed header
constexpr size_t SEQ_NR_OFFSET = 16;
constexpr uint8_t TYPE_DATA = 0;
constexpr int TYPE_SHIFT = 4;
constexpr int SENDER = 0;
constexpr int RECEIVER = 1;
constexpr uint16_t FIRST_PORT = 40001;
constexpr int MAX_STEPS = 1000000; // every loop ends

struct Datagram
{
    int to;
    std::vector<uint8_t> bytes;
};

// A data packet from the sender: its sequence number, or -1 for anything else.
inline int DataSequence(const Datagram& d)
{
    if (d.to != RECEIVER || d.bytes.size() <= HEADER_SIZE || (d.bytes[0] >> TYPE_SHIFT) != TYPE_DATA)
        return -1;
    return ntohs(wire::GetNet16(d.bytes.data() + SEQ_NR_OFFSET));
}

// How far sequence number `to` lies after `from` in the 16-bit sequence space.
constexpr int SEQUENCE_SPACE = 0x10000;
inline int SequencesAfter(int from, int to)
{
    return (to - from + SEQUENCE_SPACE) % SEQUENCE_SPACE;
}

struct PathShape
{
    uint64_t stepUs = 1000;
    uint64_t oneWayDelayUs = 1000;
    uint64_t bytesPerSecond = 0; // 0: no bottleneck
    size_t queueBytes = 0;       // the bottleneck's queue, beyond the packet being sent
    size_t burstBytes = 0;       // the shaper's bucket, filled at the rate; 0: none
    uint32_t random = 0;         // what the libraries draw as random numbers; 0: their own
    uint64_t swingUs = 0;        // a delay that swings: at most this much more, each way
    uint64_t swingEveryUs = 0;   // a new level this often
    uint64_t swingSeed = 0;      // which fixed sequence of levels
};

// The swinging delay's level toward endpoint `to` at `atUs`: a fixed function of the time,
// so that every run of a test sees the same levels.
inline uint64_t SwingLevelUs(const PathShape& shape, int to, uint64_t atUs)
{
    if (shape.swingUs == 0 || shape.swingEveryUs == 0)
        return 0;
    // splitmix64 of the seed, the direction and the level's index.
    uint64_t x = shape.swingSeed ^ (static_cast<uint64_t>(to) << 56) ^ (atUs / shape.swingEveryUs);
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x % (shape.swingUs + 1);
}

struct Path;

struct Endpoint
{
    Path* path;
    int index;
    utp_context* context;
    sockaddr_in address;
    utp_socket* socket = nullptr;
    bool connected = false;
    bool failed = false;
    size_t received = 0;
    // Called when the library reports the socket writable again after a short write.
    std::function<void()> onWritable;
};

struct Path
{
    struct InFlight
    {
        uint64_t leavesUs; // the bottleneck
        uint64_t arrivesUs;
        Datagram datagram;
    };

    PathShape shape;
    uint64_t nowUs;
    std::deque<InFlight> inFlight[2]; // by direction: to the endpoint of that index
    uint64_t linkBusyUntilUs[2] = {0, 0};
    double bucketBytes[2] = {0, 0};
    uint64_t bucketFilledUs[2] = {0, 0};
    size_t queueDrops = 0;
    Endpoint ends[2];
    // Called for every datagram sent, with the time it was sent.
    std::function<void(const Datagram&, uint64_t)> watch;

    static Endpoint& Of(utp_callback_arguments* a)
    {
        return *static_cast<Endpoint*>(utp_context_get_userdata(a->context));
    }

    static uint64 SendTo(utp_callback_arguments* a)
    {
        Endpoint& e = Of(a);
        e.path->Send(Datagram{1 - e.index, std::vector<uint8_t>(a->buf, a->buf + a->len)});
        return 0;
    }
    static uint64 Random(utp_callback_arguments* a) { return Of(a).path->shape.random; }
    static uint64 Milliseconds(utp_callback_arguments* a) { return Of(a).path->nowUs / US_PER_MS; }
    static uint64 Microseconds(utp_callback_arguments* a) { return Of(a).path->nowUs; }
    static uint64 Accept(utp_callback_arguments* a)
    {
        Of(a).socket = a->socket;
        return 0;
    }
    static uint64 Read(utp_callback_arguments* a)
    {
        Of(a).received += a->len;
        return 0;
    }
    static uint64 StateChange(utp_callback_arguments* a)
    {
        if (a->state == UTP_STATE_CONNECT)
            Of(a).connected = true;
        if (a->state == UTP_STATE_WRITABLE && Of(a).onWritable)
            Of(a).onWritable();
        return 0;
    }
    static uint64 Error(utp_callback_arguments* a)
    {
        Of(a).failed = true;
        return 0;
    }

    explicit Path(const PathShape& s = PathShape()) : shape(s), nowUs(s.stepUs)
    {
        for (int i = 0; i < 2; ++i)
        {
            Endpoint& e = ends[i];
            e.path = this;
            e.index = i;
            std::memset(&e.address, 0, sizeof e.address);
            e.address.sin_family = AF_INET;
            e.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            e.address.sin_port = htons(static_cast<uint16_t>(FIRST_PORT + i));
            e.context = utp_init(2);
            utp_context_set_userdata(e.context, &e);
            utp_set_callback(e.context, UTP_SENDTO, &SendTo);
            utp_set_callback(e.context, UTP_GET_MILLISECONDS, &Milliseconds);
            utp_set_callback(e.context, UTP_GET_MICROSECONDS, &Microseconds);
            utp_set_callback(e.context, UTP_ON_ACCEPT, &Accept);
            utp_set_callback(e.context, UTP_ON_READ, &Read);
            utp_set_callback(e.context, UTP_ON_STATE_CHANGE, &StateChange);
            utp_set_callback(e.context, UTP_ON_ERROR, &Error);
            if (shape.random != 0)
                utp_set_callback(e.context, UTP_GET_RANDOM, &Random);
        }
    }
    ~Path()
    {
        for (Endpoint& e : ends)
            utp_destroy(e.context);
    }
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    // Onto the path: through the bottleneck's queue (dropped when it is full), then the delay.
    void Send(Datagram d)
    {
        if (watch)
            watch(d, nowUs);
        uint64_t leavesUs = nowUs;
        if (!Queue(d.to, d.bytes.size(), leavesUs))
            return;
        const int to = d.to;
        const uint64_t arrivesUs = leavesUs + shape.oneWayDelayUs + SwingLevelUs(shape, to, leavesUs);
        inFlight[to].push_back(InFlight{leavesUs, arrivesUs, std::move(d)});
    }

    // The bottleneck's rate and queue change, both ways (a radio link's rate falls, another
    // device takes the line): what waits in the queue leaves at the new rate from now on.
    void SetBottleneck(uint64_t bytesPerSecond, size_t queueBytes)
    {
        const uint64_t before = shape.bytesPerSecond;
        shape.bytesPerSecond = bytesPerSecond;
        shape.queueBytes = queueBytes;
        if (before == 0 || bytesPerSecond == 0)
            return;
        const auto rescaled = [&](uint64_t atUs) {
            return atUs <= nowUs ? atUs : nowUs + (atUs - nowUs) * before / bytesPerSecond;
        };
        for (int to = 0; to < 2; ++to)
        {
            for (InFlight& f : inFlight[to])
            {
                const uint64_t leavesUs = rescaled(f.leavesUs);
                f.arrivesUs += leavesUs - f.leavesUs;
                f.leavesUs = leavesUs;
            }
            linkBusyUntilUs[to] = rescaled(linkBusyUntilUs[to]);
        }
    }

    // How long a datagram entering the bottleneck toward `to` now would wait there.
    uint64_t QueueWaitUs(int to) const
    {
        return linkBusyUntilUs[to] > nowUs ? linkBusyUntilUs[to] - nowUs : 0;
    }

    // Through the bottleneck toward endpoint `to`, if there is one: false when its queue is
    // full and the datagram dropped, else when it leaves the bottleneck.
    bool Queue(int to, size_t bytes, uint64_t& leavesUs)
    {
        leavesUs = nowUs;
        if (shape.bytesPerSecond == 0)
            return true;
        uint64_t& busy = linkBusyUntilUs[to];
        if (shape.burstBytes > 0 && busy <= nowUs)
        {
            // Nothing waits: the bucket has filled since the link was last busy.
            const uint64_t since = std::max(busy, bucketFilledUs[to]);
            double& bucket = bucketBytes[to];
            bucket = std::min(static_cast<double>(shape.burstBytes),
                              bucket + static_cast<double>((nowUs - since) * shape.bytesPerSecond) / US_PER_S);
            bucketFilledUs[to] = nowUs;
            if (bucket >= static_cast<double>(bytes))
            {
                bucket -= static_cast<double>(bytes);
                return true;
            }
        }
        const uint64_t start = std::max(busy, nowUs);
        const uint64_t queuedBytes = (start - nowUs) * shape.bytesPerSecond / US_PER_S;
        if (queuedBytes > shape.queueBytes)
        {
            ++queueDrops;
            return false;
        }
        busy = start + (bytes * US_PER_S + shape.bytesPerSecond - 1) / shape.bytesPerSecond;
        leavesUs = busy;
        return true;
    }

    // Moves the clock one step and delivers what has arrived by then, except what `lost` picks.
    void Step(const std::function<bool(const Datagram&)>& lost)
    {
        nowUs += shape.stepUs;
        for (int to = 0; to < 2; ++to)
        {
            std::vector<Datagram> arriving;
            while (!inFlight[to].empty() && inFlight[to].front().arrivesUs <= nowUs)
            {
                arriving.push_back(std::move(inFlight[to].front().datagram));
                inFlight[to].pop_front();
            }
            for (const Datagram& d : arriving)
            {
                if (lost && lost(d))
                    continue;
                const Endpoint& from = ends[1 - d.to];
                utp_process_udp(ends[d.to].context, d.bytes.data(), d.bytes.size(),
                                reinterpret_cast<const sockaddr*>(&from.address), sizeof from.address);
            }
        }
        for (Endpoint& e : ends)
            utp_issue_deferred_acks(e.context);
        for (Endpoint& e : ends)
            utp_check_timeouts(e.context);
    }

    // Steps until the condition holds; false when it never did.
    bool StepUntil(const std::function<bool()>& done, const std::function<bool(const Datagram&)>& lost = nullptr)
    {
        for (int i = 0; i < MAX_STEPS && !done(); ++i)
            Step(lost);
        return done();
    }

    // The sender connects to the receiver; false when it did not within the step limit.
    bool Connect()
    {
        ends[SENDER].socket = utp_create_socket(ends[SENDER].context);
        utp_connect(ends[SENDER].socket, reinterpret_cast<const sockaddr*>(&ends[RECEIVER].address),
                    sizeof ends[RECEIVER].address);
        return StepUntil([&] { return ends[SENDER].connected; });
    }

    // Hands the sender's library all of `bytes`, stepping while its window is full.
    bool Write(size_t bytes, const std::function<bool(const Datagram&)>& lost = nullptr)
    {
        std::vector<uint8_t> data(bytes, 0x5a);
        size_t written = 0;
        for (int i = 0; i < MAX_STEPS && written < bytes; ++i)
        {
            const ssize_t n = utp_write(ends[SENDER].socket, data.data() + written, bytes - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            else
                Step(lost);
        }
        return written == bytes;
    }
};

// Watches the first data packet the sender sends from now on: when it went out, and when it
// went out again; FirstCopyLost() is a loss rule that loses its first copy.
struct FirstPacketWatch
{
    int sequence = -1;
    uint64_t firstSentUs = 0;
    uint64_t resentUs = 0;

    explicit FirstPacketWatch(Path& path)
    {
        path.watch = [this](const Datagram& d, uint64_t nowUs) {
            const int s = DataSequence(d);
            if (s < 0)
                return;
            if (sequence < 0)
            {
                sequence = s;
                firstSentUs = nowUs;
            }
            else if (s == sequence && resentUs == 0)
                resentUs = nowUs;
        };
    }
    FirstPacketWatch(const FirstPacketWatch&) = delete;
    FirstPacketWatch& operator=(const FirstPacketWatch&) = delete;

    uint64_t ResendDelayUs() const { return resentUs - firstSentUs; }

    std::function<bool(const Datagram&)> FirstCopyLost()
    {
        return [this](const Datagram& d) { return resentUs == 0 && DataSequence(d) == sequence; };
    }
};

} // namespace simpath
