// The NAT lab's delay line: takes the packets iptables hands to an NFQUEUE queue and lets
// each one go on after a fixed delay, in the order they came; optionally it drops a share
// of them at random. The kernel hands over packets one by one (runs that a sender had
// joined for segmentation offload are cut apart first), so the loss is per packet.
// Optionally the delay swings, as a Wi-Fi or mobile link's does: each packet is held up to
// --swing-us more, at a level drawn at random every --swing-every-us (default 50 ms); the
// order is kept, so when the level falls the packets after it wait behind the ones before.
//
//   natlab_delay --queue N --delay-us MICROSECONDS [--loss-ppm PPM]
//                [--swing-us MICROSECONDS [--swing-every-us MICROSECONDS]] [--lifetime-s S]
//
// Prints "ready" once the queue is bound (rules that send packets to the queue belong in
// place only after that); runs until SIGTERM or SIGINT, or at most --lifetime-s seconds
// (default 86400), then ends. Exit code 0 on a signal or the end of its lifetime, 1 on a
// failure, 2 on a bad command line.

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint32_t QUEUE_LENGTH = 65536;        // packets held at once; more are dropped
constexpr unsigned NETLINK_BUFFER = 16777216;   // 16 MiB: the queue's messages wait here
constexpr size_t RECEIVE_BUFFER = 65536 + 4096; // one message with its packet's metadata
constexpr long DEFAULT_LIFETIME_S = 86400;
constexpr long MAX_DELAY_US = 10000000;
constexpr long PPM = 1000000;
constexpr long DEFAULT_SWING_EVERY_US = 50000;
constexpr long MIN_SWING_EVERY_US = 1000;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct Held
{
    uint32_t id;
    Clock::time_point due;
};

struct Line
{
    std::chrono::microseconds delay;
    long lossPpm;
    long swingUs;
    std::chrono::microseconds swingEvery;
    std::deque<Held> held;
    std::mt19937 dice{std::random_device{}()};
    std::uniform_int_distribution<long> ppm{0, PPM - 1};
    std::chrono::microseconds level{0};
    Clock::time_point levelEnds{};

    // When a packet that comes now goes on: after the delay and the swing's level, and not
    // before the packet that came before it.
    Clock::time_point Due(Clock::time_point now)
    {
        if (swingUs > 0 && now >= levelEnds)
        {
            level = std::chrono::microseconds(std::uniform_int_distribution<long>{0, swingUs}(dice));
            levelEnds = now + swingEvery;
        }
        const Clock::time_point due = now + delay + level;
        return held.empty() ? due : std::max(due, held.back().due);
    }
};

int OnPacket(nfq_q_handle* qh, nfgenmsg*, nfq_data* data, void* user)
{
    Line& line = *static_cast<Line*>(user);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr)
        return 0;
    if (line.lossPpm > 0 && line.ppm(line.dice) < line.lossPpm)
        nfq_set_verdict(qh, ntohl(header->packet_id), NF_DROP, 0, nullptr);
    else
        line.held.push_back(Held{ntohl(header->packet_id), line.Due(Clock::now())});
    return 0;
}

bool ParseLong(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    value = v;
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: natlab_delay --queue N --delay-us MICROSECONDS [--loss-ppm PPM]\n"
                         "                    [--swing-us MICROSECONDS [--swing-every-us MICROSECONDS]] [--lifetime-s S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    long queue = -1, delayUs = -1, lossPpm = 0, lifetimeS = DEFAULT_LIFETIME_S;
    long swingUs = 0, swingEveryUs = DEFAULT_SWING_EVERY_US;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        bool ok = false;
        if (option == "--queue")
            ok = ParseLong(argv[i + 1], 0, 65535, queue);
        else if (option == "--delay-us")
            ok = ParseLong(argv[i + 1], 0, MAX_DELAY_US, delayUs);
        else if (option == "--loss-ppm")
            ok = ParseLong(argv[i + 1], 0, PPM, lossPpm);
        else if (option == "--swing-us")
            ok = ParseLong(argv[i + 1], 0, MAX_DELAY_US, swingUs);
        else if (option == "--swing-every-us")
            ok = ParseLong(argv[i + 1], MIN_SWING_EVERY_US, MAX_DELAY_US, swingEveryUs);
        else if (option == "--lifetime-s")
            ok = ParseLong(argv[i + 1], 1, DEFAULT_LIFETIME_S, lifetimeS);
        if (!ok)
            return Usage();
    }
    if (argc % 2 != 1 || queue < 0 || delayUs < 0)
        return Usage();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Line line{std::chrono::microseconds(delayUs), lossPpm, swingUs, std::chrono::microseconds(swingEveryUs), {}};
    nfq_handle* handle = nfq_open();
    if (handle == nullptr)
    {
        std::perror("natlab_delay: nfq_open");
        return 1;
    }
    nfq_q_handle* q = nfq_create_queue(handle, static_cast<uint16_t>(queue), &OnPacket, &line);
    if (q == nullptr || nfq_set_mode(q, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(q, QUEUE_LENGTH) < 0)
    {
        std::fprintf(stderr, "natlab_delay: cannot bind queue %ld\n", queue);
        nfq_close(handle);
        return 1;
    }
    nfnl_rcvbufsiz(nfq_nfnlh(handle), NETLINK_BUFFER);
    const int fd = nfq_fd(handle);
    const int on = 1;
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    std::printf("ready\n");
    std::fflush(stdout);

    const Clock::time_point end = Clock::now() + std::chrono::seconds(lifetimeS);
    static char buffer[RECEIVE_BUFFER];
    int result = 0;
    while (!g_stop && Clock::now() < end)
    {
        Clock::time_point now = Clock::now();
        while (!line.held.empty() && line.held.front().due <= now)
        {
            nfq_set_verdict(q, line.held.front().id, NF_ACCEPT, 0, nullptr);
            line.held.pop_front();
        }
        // Sleep until the next packet is due (at most 100 ms, to look at the flags).
        auto wait = std::chrono::microseconds(100000);
        if (!line.held.empty())
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(line.held.front().due - now));
        const timespec timeout{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
        pollfd p{fd, POLLIN, 0};
        const int ready = ppoll(&p, 1, &timeout, nullptr);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            std::perror("natlab_delay: poll");
            result = 1;
            break;
        }
        if (ready == 0)
            continue;
        // Take every message waiting, without blocking.
        for (;;)
        {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                break;
            nfq_handle_packet(handle, buffer, static_cast<int>(n));
        }
    }
    // What is still held goes on at once.
    for (const Held& h : line.held)
        nfq_set_verdict(q, h.id, NF_ACCEPT, 0, nullptr);
    nfq_destroy_queue(q);
    nfq_close(handle);
    return result;
}
