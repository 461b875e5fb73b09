// The uTP library as the program builds it, our corrections included, under
// hostile datagrams: our connection is brought to a state by honest traffic
// with a peer (another context of the same library), then datagrams of the
// input's own reach it from the peer's address or a stranger's, among honest
// ones, while the clock moves and our side writes and closes. The library is
// built here with the sanitizers, so a read past a datagram's end is a finding.
//
// Input: see UtpFuzzInput.h.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "UtpFuzzInput.h"
#include "UtpPair.h"

namespace
{

using namespace fuzz::utp_input;

// Honest round trips before our data is left on its way: the window has grown from one packet.
constexpr int GROWTH_ROUNDS = 6;
constexpr uint32_t ONE_WAY_MS = 1;

// Honest traffic to the state the setup byte names.
void BringTo(fuzz::UtpPair& pair, State state)
{
    switch (state)
    {
    case STATE_CONNECTING:
        pair.OpenFromUs();
        FUZZ_CHECK(pair.QueuedForUs() > 0); // the peer's answer
        return;
    case STATE_ACCEPTING:
        pair.OpenFromPeer();
        FUZZ_CHECK(pair.WeHaveAConnection() && pair.QueuedForPeer() > 0);
        return;
    default:
        break;
    }
    FUZZ_CHECK(pair.Connect());
    // The window grows over a few round trips of our data; each datagram takes a moment on
    // its way, as the library measures delays only when the clock moves. The peer sends data
    // of its own once ours has reached it. Its latest header then acknowledges all of our data
    // so far, and the next stays on its way: dozens of packets in flight.
    for (int round = 0; round < GROWTH_ROUNDS; ++round)
    {
        pair.WeWrite();
        pair.StepClock(ONE_WAY_MS);
        pair.DeliverToPeer();
        if (round == 0)
            pair.PeerWrites();
        pair.StepClock(ONE_WAY_MS);
        pair.DeliverToUs();
    }
    pair.WeWrite();
    FUZZ_CHECK(pair.QueuedForPeer() > 1 && !pair.LatestPeerHeader().empty());
    if (state == STATE_WE_END)
        pair.WeClose();
    if (state == STATE_PEER_ENDS)
        pair.PeerCloses();
}

// KIND_OVER_HONEST: the piece laid over the peer's latest honest header.
fuzz::Piece OverHonest(const fuzz::UtpPair& pair, const fuzz::Piece& piece)
{
    const std::vector<uint8_t>& header = pair.LatestPeerHeader();
    std::vector<uint8_t> d(piece.Data(), piece.Data() + piece.Size());
    if (d.size() < UTP_HEADER)
        d.resize(UTP_HEADER, 0);
    for (size_t i = 0; i < header.size() && i < UTP_HEADER; ++i)
        d[i] ^= header[i];
    return fuzz::Piece(d.data(), d.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput in(data, size);
    const State state = static_cast<State>(in.Byte() % STATE_COUNT);
    fuzz::UtpPair pair;
    BringTo(pair, state);

    while (!in.Empty())
    {
        const uint8_t control = in.Byte();
        const fuzz::Piece piece = in.NextPiece();
        if (control & DELIVER_TO_US)
            pair.DeliverToUs();
        if (control & DELIVER_TO_PEER)
            pair.DeliverToPeer();
        const uint32_t clockStep = CLOCK_STEPS_MS[(control >> CLOCK_SHIFT) & CLOCK_MASK];
        if (clockStep > 0)
            pair.StepClock(clockStep);
        if (control & WE_WRITE)
            pair.WeWrite();
        if (control & WE_CLOSE)
            pair.WeClose();
        switch (control & KIND_MASK)
        {
        case KIND_RAW:
            pair.FromPeer(piece);
            break;
        case KIND_OVER_HONEST:
            pair.FromPeer(OverHonest(pair, piece));
            break;
        case KIND_STRANGER:
            pair.FromStranger(piece);
            break;
        case KIND_LOSS:
            for (size_t i = 0; i < piece.Size(); ++i)
                pair.Lose((piece.Data()[i] & LOSS_TO_US) != 0, piece.Data()[i] & LOSS_INDEX_MASK);
            break;
        default:
            break;
        }
    }
    return 0;
}
