// A tiny client for the NAT lab: it announces a session to the master server,
// checks the peer's addresses in the answer, then punches through both NATs
// with HELLO and HELLO_ACK datagrams and checks that the peer's datagrams
// arrive from the peer's external mapping.
//
//   lab_client --master ADDR:PORT --session HEX --peer-host ADDR --peer-router ADDR
//              --own-router ADDR [--hold-ms N] [--timeout-ms N]
//
// --peer-host and --peer-router are the peer's expected internal and external
// addresses; --own-router is this host's expected external address, as the
// peer reports it in its HELLO_ACK. --hold-ms keeps this side silent for a
// while after the master server's answer, so that the peer's first HELLO
// datagrams reach this side's router before this side has sent anything.
// Exit code 0 on success, 1 on failure, 2 on a bad command line.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Protocol.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds ANNOUNCE_INTERVAL(200);
constexpr milliseconds HELLO_INTERVAL(100);
constexpr milliseconds LINGER_QUIET(1000); // stop answering after this long without a HELLO
constexpr milliseconds LINGER_MAX(5000);
constexpr milliseconds DEFAULT_TIMEOUT(20000);
constexpr size_t RECEIVE_BUFFER = 65536;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Config
{
    sockaddr_in master{};
    uint64_t sessionId = 0;
    in_addr peerHost{};
    in_addr peerRouter{};
    in_addr ownRouter{};
    milliseconds hold{0};
    milliseconds timeout = DEFAULT_TIMEOUT;
};

std::string Text(const proto::Endpoint& e)
{
    char a[INET_ADDRSTRLEN];
    in_addr addr{};
    addr.s_addr = e.addr;
    inet_ntop(AF_INET, &addr, a, sizeof a);
    return std::string(a) + ":" + std::to_string(ntohs(e.port));
}

std::string Text(in_addr addr)
{
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, a, sizeof a);
    return a;
}

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "lab_client: FAILED: %s\n", why.c_str());
    std::exit(EXIT_FAILED);
}

bool ParseArgs(int argc, char** argv, Config& c)
{
    bool haveMaster = false, haveSession = false, havePeerHost = false, havePeerRouter = false, haveOwn = false;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--master")
        {
            std::string v = value;
            const auto colon = v.find(':');
            if (colon == std::string::npos)
                return false;
            c.master.sin_family = AF_INET;
            c.master.sin_port = htons(static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1)));
            haveMaster = inet_pton(AF_INET, v.substr(0, colon).c_str(), &c.master.sin_addr) == 1;
        }
        else if (name == "--session")
        {
            char* end = nullptr;
            c.sessionId = std::strtoull(value, &end, 16);
            haveSession = end != value && *end == '\0';
        }
        else if (name == "--peer-host")
            havePeerHost = inet_pton(AF_INET, value, &c.peerHost) == 1;
        else if (name == "--peer-router")
            havePeerRouter = inet_pton(AF_INET, value, &c.peerRouter) == 1;
        else if (name == "--own-router")
            haveOwn = inet_pton(AF_INET, value, &c.ownRouter) == 1;
        else if (name == "--hold-ms")
            c.hold = milliseconds(std::atoi(value));
        else if (name == "--timeout-ms")
            c.timeout = milliseconds(std::atoi(value));
        else
            return false;
    }
    return (argc % 2) == 1 && haveMaster && haveSession && havePeerHost && havePeerRouter && haveOwn;
}

class Client
{
public:
    explicit Client(const Config& config)
        : m_config(config), m_deadline(Clock::now() + config.timeout)
    {
    }

    int Run()
    {
        Open();
        MeetThroughMaster();
        Hold();
        Punch();
        Linger();
        std::printf("lab_client: punched through: HELLO and HELLO_ACK from %s, which saw this side as %s\n",
                    Text(m_peerExt).c_str(), Text(m_seenAs).c_str());
        return 0;
    }

private:
    void Open()
    {
        // The internal address: the local address on the route to the master server.
        const int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (probe < 0 || connect(probe, reinterpret_cast<const sockaddr*>(&m_config.master), sizeof m_config.master) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) != 0)
            Fail("cannot find the local address towards the master server");
        close(probe);

        m_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in bound{};
        len = sizeof bound;
        if (m_socket < 0 || bind(m_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
            Fail("cannot bind the UDP socket");
        m_internal = {local.sin_addr.s_addr, bound.sin_port};
        std::printf("lab_client: internal %s\n", Text(m_internal).c_str());
    }

    // Waits until a datagram arrives or `until` passes; false on time-out.
    bool Receive(Clock::time_point until, sockaddr_in& from, size_t& length)
    {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        pollfd pfd{m_socket, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(m_socket, m_buffer, sizeof m_buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            return false;
        length = static_cast<size_t>(n);
        return true;
    }

    void CheckDeadline(const char* stage)
    {
        if (Clock::now() >= m_deadline)
            Fail(std::string("time-out while ") + stage);
    }

    void Send(const uint8_t* data, size_t length, const proto::Endpoint& to)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = to.addr;
        a.sin_port = to.port;
        sendto(m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }

    void MeetThroughMaster()
    {
        proto::SessionPacket announce;
        announce.sessionId = m_config.sessionId;
        announce.version = proto::PROTO_CLIENT_VERSION;
        announce.internal = m_internal;
        uint8_t out[proto::SESSION_PACKET_SIZE];
        proto::PackSessionPacket(announce, out);
        const proto::Endpoint master{m_config.master.sin_addr.s_addr, m_config.master.sin_port};

        for (;;)
        {
            CheckDeadline("waiting for the master server");
            Send(out, sizeof out, master);
            const auto next = Clock::now() + ANNOUNCE_INTERVAL;
            sockaddr_in from{};
            size_t length = 0;
            proto::SessionPacket answer;
            while (Receive(next, from, length))
            {
                if (from.sin_addr.s_addr != master.addr || from.sin_port != master.port)
                    continue; // the peer may be punching already
                if (!proto::UnpackSessionPacket(m_buffer, length, answer) || answer.magic != proto::PROTO_MAGIC ||
                    answer.sessionId != m_config.sessionId)
                    continue;
                m_peerInt = answer.internal;
                m_peerExt = answer.external;
                std::printf("lab_client: peer internal %s external %s\n", Text(m_peerInt).c_str(),
                            Text(m_peerExt).c_str());
                if (m_peerInt.addr != m_config.peerHost.s_addr || m_peerInt.port == 0)
                    Fail("peer internal address is not " + Text(m_config.peerHost));
                if (m_peerExt.addr != m_config.peerRouter.s_addr || m_peerExt.port == 0)
                    Fail("peer external address is not " + Text(m_config.peerRouter));
                return;
            }
        }
    }

    void Hold()
    {
        // Silent: whatever arrives now is read and dropped, nothing is sent.
        const auto until = Clock::now() + m_config.hold;
        sockaddr_in from{};
        size_t length = 0;
        while (Clock::now() < until)
            Receive(until, from, length);
    }

    // Answers a HELLO; true when it came from the peer's external mapping.
    bool AnswerHello(const sockaddr_in& from, size_t length)
    {
        proto::Hello hello;
        if (!proto::UnpackHello(m_buffer, length, hello) || hello.magic != proto::PROTO_MAGIC ||
            hello.sessionId != m_config.sessionId)
            return false;
        proto::HelloAck ack;
        ack.sessionId = m_config.sessionId;
        ack.source = {from.sin_addr.s_addr, from.sin_port};
        uint8_t out[proto::HELLO_ACK_SIZE];
        proto::PackHelloAck(ack, out);
        Send(out, sizeof out, ack.source);
        return ack.source == m_peerExt;
    }

    void Punch()
    {
        proto::Hello hello;
        hello.sessionId = m_config.sessionId;
        uint8_t out[proto::HELLO_SIZE];
        proto::PackHello(hello, out);

        bool gotHello = false, gotAck = false;
        while (!(gotHello && gotAck))
        {
            CheckDeadline(gotAck ? "waiting for the peer's HELLO" : "waiting for the peer's HELLO_ACK");
            Send(out, sizeof out, m_peerInt);
            Send(out, sizeof out, m_peerExt);
            const auto next = Clock::now() + HELLO_INTERVAL;
            sockaddr_in from{};
            size_t length = 0;
            while (Receive(next, from, length))
            {
                const proto::Endpoint source{from.sin_addr.s_addr, from.sin_port};
                proto::HelloAck ack;
                if (length == proto::HELLO_SIZE)
                    gotHello = AnswerHello(from, length) || gotHello;
                else if (proto::UnpackHelloAck(m_buffer, length, ack))
                {
                    if (source == m_peerInt)
                        Fail("HELLO_ACK came from the peer's internal address, which no route reaches");
                    if (source != m_peerExt)
                        continue;
                    if (ack.source.addr != m_config.ownRouter.s_addr)
                        Fail("the peer saw this side as " + Text(ack.source) + ", not at " + Text(m_config.ownRouter));
                    m_seenAs = ack.source;
                    gotAck = true;
                }
            }
        }
    }

    void Linger()
    {
        // Keep answering until the peer falls silent, so that it finishes too.
        const auto end = Clock::now() + LINGER_MAX;
        auto quietUntil = Clock::now() + LINGER_QUIET;
        sockaddr_in from{};
        size_t length = 0;
        while (Clock::now() < end && Clock::now() < quietUntil)
        {
            if (Receive(std::min(end, quietUntil), from, length) && length == proto::HELLO_SIZE)
            {
                AnswerHello(from, length);
                quietUntil = Clock::now() + LINGER_QUIET;
            }
        }
    }

    Config m_config;
    Clock::time_point m_deadline;
    int m_socket = -1;
    proto::Endpoint m_internal, m_peerInt, m_peerExt, m_seenAs;
    uint8_t m_buffer[RECEIVE_BUFFER];
};

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Config config;
    if (!ParseArgs(argc, argv, config))
    {
        std::fprintf(stderr, "usage: lab_client --master ADDR:PORT --session HEX --peer-host ADDR "
                             "--peer-router ADDR --own-router ADDR [--hold-ms N] [--timeout-ms N]\n");
        return EXIT_USAGE;
    }
    return Client(config).Run();
}
