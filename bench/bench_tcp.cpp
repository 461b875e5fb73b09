// bench-tcp: copies one file over one TCP connection, as the baseline of the
// benchmark.
//
//   bench-tcp recv PORT OUTFILE        accept one connection on PORT (all addresses),
//                                      write what arrives to OUTFILE until the peer closes
//   bench-tcp send HOST PORT INFILE [CONGESTION]
//                                      connect to HOST:PORT (IPv4 address), send INFILE, close;
//                                      CONGESTION names the congestion control to use
//                                      (e.g. cubic), else the system's default
//
// Exit status 0 when the copy went through, 1 on an error, 2 on bad arguments.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr size_t COPY_BUFFER_SIZE = 262144;
constexpr int CONNECT_ATTEMPTS = 100;
constexpr auto CONNECT_RETRY_DELAY = std::chrono::milliseconds(50);
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int Fail(const char* what)
{
    std::fprintf(stderr, "bench-tcp: %s: %s\n", what, std::strerror(errno));
    return EXIT_FAILED;
}

bool WriteAll(int fd, const char* data, size_t count)
{
    while (count > 0)
    {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Copies from one descriptor to the other until the end of the input.
bool Copy(int from, int to)
{
    std::vector<char> buffer(COPY_BUFFER_SIZE);
    for (;;)
    {
        const ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(n)))
            return false;
    }
}

bool ParsePort(const char* text, uint16_t& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

int Receive(uint16_t port, const char* path)
{
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return Fail("open output");
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return Fail("socket");
    const int on = 1;
    (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Fail("bind");
    if (listen(listener, 1) != 0)
        return Fail("listen");
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0)
        return Fail("accept");
    close(listener);
    const bool ok = Copy(conn, out);
    close(conn);
    if (close(out) != 0 || !ok)
        return Fail("receive");
    return 0;
}

int Send(const char* host, uint16_t port, const char* path, const char* congestion)
{
    const int in = open(path, O_RDONLY);
    if (in < 0)
        return Fail("open input");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1)
    {
        std::fprintf(stderr, "bench-tcp: bad address %s\n", host);
        return EXIT_USAGE;
    }
    // The receiver may still be starting: try again for a while.
    int conn = -1;
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS && conn < 0; ++attempt)
    {
        conn = socket(AF_INET, SOCK_STREAM, 0);
        if (conn < 0)
            return Fail("socket");
        if (congestion != nullptr
            && setsockopt(conn, IPPROTO_TCP, TCP_CONGESTION, congestion, static_cast<socklen_t>(std::strlen(congestion))) != 0)
            return Fail("congestion control");
        if (connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        {
            close(conn);
            conn = -1;
            std::this_thread::sleep_for(CONNECT_RETRY_DELAY);
        }
    }
    if (conn < 0)
        return Fail("connect");
    const bool ok = Copy(in, conn);
    close(in);
    if (close(conn) != 0 || !ok)
        return Fail("send");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t port = 0;
    if (argc == 4 && std::strcmp(argv[1], "recv") == 0 && ParsePort(argv[2], port))
        return Receive(port, argv[3]);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "send") == 0 && ParsePort(argv[3], port))
        return Send(argv[2], port, argv[4], argc == 6 ? argv[5] : nullptr);
    std::fprintf(stderr, "usage: bench-tcp recv PORT OUTFILE | bench-tcp send HOST PORT INFILE [CONGESTION]\n");
    return EXIT_USAGE;
}
