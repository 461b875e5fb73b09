// Writes the seed corpus of every fuzz target: valid datagrams and messages,
// packed with the program's own wire functions, framed as each target reads
// its input. Usage: fuzz_seeds OUTPUT_DIR (one folder per target inside).

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "FuzzInput.h"
#include "Protocol.h"
#include "UtpFuzzInput.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint64_t SESSION = 0x0123456789ABCDEFull;
constexpr uint32_t FILE_SIZE_FIELD = 8;

Bytes SessionPacket(uint64_t session, uint32_t version, uint32_t magic = proto::PROTO_MAGIC)
{
    proto::SessionPacket p;
    p.magic = magic;
    p.sessionId = session;
    p.version = version;
    p.internal = {htonl(0x0A000002), htons(50000)};
    p.external = {htonl(0xC6120009), htons(50001)};
    Bytes b(proto::SESSION_PACKET_SIZE);
    proto::PackSessionPacket(p, b.data());
    return b;
}

Bytes Obsolete()
{
    proto::ObsoletePacket p;
    p.latestVersion = proto::PROTO_CLIENT_VERSION + 1;
    Bytes b(proto::OBSOLETE_PACKET_SIZE);
    proto::PackObsoletePacket(p, b.data());
    return b;
}

Bytes Hello(uint64_t session)
{
    proto::Hello h;
    h.sessionId = session;
    Bytes b(proto::HELLO_SIZE);
    proto::PackHello(h, b.data());
    return b;
}

Bytes HelloAck(uint64_t session)
{
    proto::HelloAck h;
    h.sessionId = session;
    h.source = {htonl(0xC6120007), htons(40000)};
    Bytes b(proto::HELLO_ACK_SIZE);
    proto::PackHelloAck(h, b.data());
    return b;
}

Bytes UtpConnectRequest()
{
    Bytes b(proto::UTP_HEADER_SIZE, 0);
    b[0] = proto::UTP_SYN_HEADER;
    return b;
}

Bytes Message(proto::MessageType type)
{
    Bytes b(proto::MESSAGE_HEADER_SIZE);
    proto::PackMessageHeader({type, proto::MESSAGE_HEADER_SIZE}, b.data());
    return b;
}

Bytes Offer(uint64_t size, const std::string& name)
{
    Bytes b(proto::MESSAGE_HEADER_SIZE + FILE_SIZE_FIELD);
    wire::PutLE64(b.data() + proto::MESSAGE_HEADER_SIZE, size);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    proto::PackMessageHeader({proto::PROTO_FILE_OFFER, static_cast<uint32_t>(b.size())}, b.data());
    return b;
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Control bytes, then the bytes as pieces of at most `pieceSize`.
Bytes Framed(const Bytes& control, const Bytes& stream, size_t pieceSize = fuzz::PIECE_MAX)
{
    Bytes b = control;
    fuzz::AppendPieces(b, stream, pieceSize);
    return b;
}

// One master server input record: the control byte, then the datagram as one piece.
Bytes Datagram(uint8_t control, const Bytes& d)
{
    return Framed({control}, d);
}

// One uTP fuzz record: the control byte, then the piece.
Bytes UtpRecord(uint8_t control, const Bytes& piece = {})
{
    return Framed({control}, piece);
}

// The uTP target's honest traffic: everything queued is delivered both ways, the clock moves.
Bytes UtpHonestSteps(int steps, int clockIndex)
{
    using namespace fuzz::utp_input;
    Bytes b;
    for (int i = 0; i < steps; ++i)
        b = Join(b, UtpRecord(static_cast<uint8_t>(KIND_LOSS | DELIVER_TO_US | DELIVER_TO_PEER | clockIndex << CLOCK_SHIFT)));
    return b;
}

bool Write(const std::filesystem::path& dir, const std::string& name, const Bytes& b)
{
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: fuzz_seeds OUTPUT_DIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    bool ok = true;

    const auto answer = out / "fuzz_master_answer";
    ok &= Write(answer, "obsolete", Obsolete());
    ok &= Write(answer, "peerinfo", SessionPacket(SESSION, proto::PROTO_CLIENT_VERSION));
    ok &= Write(answer, "bad-magic", SessionPacket(SESSION, proto::PROTO_CLIENT_VERSION, 0));

    const auto punch = out / "fuzz_punch";
    ok &= Write(punch, "hello", Hello(SESSION));
    ok &= Write(punch, "hello-ack", HelloAck(SESSION));
    ok &= Write(punch, "utp-syn", UtpConnectRequest());

    // Master server: setup byte, then records; sources 0..3, time steps in bits 2..4.
    const auto masterIn = out / "fuzz_master_input";
    const Bytes a = SessionPacket(1, proto::PROTO_CLIENT_VERSION);
    ok &= Write(masterIn, "pair", Join(Join({0}, Datagram(0, a)), Join(Datagram(1, a), Datagram(0, a))));
    ok &= Write(masterIn, "third-client", Join(Join({0}, Datagram(0, a)), Join(Datagram(1, a), Datagram(2, a))));
    ok &= Write(masterIn, "obsolete", Join({1}, Datagram(0, SessionPacket(1, 0))));
    Bytes many = {0};
    for (uint64_t s = 1; s <= 6; ++s)
        many = Join(many, Datagram(static_cast<uint8_t>(s % 4 | (s % 8) << 2), SessionPacket(s, proto::PROTO_CLIENT_VERSION)));
    ok &= Write(masterIn, "many-sessions", Join(many, Datagram(1, SessionPacket(1, proto::PROTO_CLIENT_VERSION))));

    // Receiving side: setup (answer, end of stream, late answer), answer point, pieces.
    const auto receiver = out / "fuzz_stream_receiver";
    const Bytes offer = Offer(10, "report.pdf");
    ok &= Write(receiver, "accept-complete", Join(Framed({0x05, 1}, offer), Framed({}, Bytes(10, 'x'))));
    ok &= Write(receiver, "deny", Framed({0x02, 1}, offer));
    ok &= Write(receiver, "offer-in-bytes", Framed({0x0D, 200}, offer, 1));
    ok &= Write(receiver, "two-offers", Framed({0x07, 1}, Join(offer, Offer(20, "b"))));

    // Sending side: setup (offer mode, end of stream), pieces.
    const auto sender = out / "fuzz_stream_sender";
    ok &= Write(sender, "accept", Framed({0x02}, Message(proto::PROTO_FILE_ACCEPT)));
    ok &= Write(sender, "deny", Framed({0x06}, Message(proto::PROTO_FILE_DENY)));
    ok &= Write(sender, "accept-then-deny",
                Framed({0x01}, Join(Message(proto::PROTO_FILE_ACCEPT), Message(proto::PROTO_FILE_DENY)), 3));

    // uTP: a state, then honest traffic, the peer's latest header repeated, writes and a close.
    {
        using namespace fuzz::utp_input;
        const auto utp = out / "fuzz_utp";
        const Bytes repeat = UtpRecord(KIND_OVER_HONEST, Bytes(UTP_HEADER, 0));
        const Bytes write = UtpRecord(KIND_LOSS | WE_WRITE | DELIVER_TO_US | DELIVER_TO_PEER);
        const Bytes close = UtpRecord(KIND_LOSS | WE_CLOSE);
        const uint8_t states[] = {STATE_CONNECTING, STATE_ACCEPTING, STATE_IN_FLIGHT, STATE_WE_END, STATE_PEER_ENDS};
        const char* names[] = {"connecting", "accepting", "in-flight", "we-end", "peer-ends"};
        for (size_t i = 0; i < sizeof states; ++i)
        {
            const Bytes start = {states[i]};
            ok &= Write(utp, std::string(names[i]) + "-repeat", Join(start, repeat));
            ok &= Write(utp, std::string(names[i]) + "-honest",
                        Join(Join(start, UtpHonestSteps(3, 1)), Join(write, Join(close, UtpHonestSteps(6, 2)))));
        }
        ok &= Write(utp, "stranger", Join({STATE_IN_FLIGHT}, UtpRecord(KIND_STRANGER, UtpConnectRequest())));
        // Faults found before. The peer's latest acknowledgement again, now with a selective
        // acknowledgement of no bytes that ends the datagram.
        Bytes sack(UTP_HEADER + UTP_EXTENSION_HEADER, 0);
        sack[HEADER_EXTENSION_OFFSET] = UTP_SELECTIVE_ACK;
        ok &= Write(utp, "sack-ends-the-datagram", Join({STATE_IN_FLIGHT}, UtpRecord(KIND_OVER_HONEST, sack)));
        // Our oldest packet in flight is lost; the peer's acknowledgements of the rest carry a
        // selective acknowledgement.
        ok &= Write(utp, "lost-packet",
                    Join(Join({STATE_IN_FLIGHT}, UtpRecord(KIND_LOSS, {0})), UtpHonestSteps(2, 1)));
    }

    if (!ok)
    {
        std::fprintf(stderr, "fuzz_seeds: cannot write into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
