// The receiving side of the stream: a peer's arbitrary bytes in arbitrary
// pieces, with the user's answer given at a point the input chooses.
//
// Input: a setup byte, the index of the piece before which the user answers,
// then pieces (a length byte, then the bytes).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "NetThreadProbe.h"
#include "Protocol.h"
#include "StreamFuzz.h"

namespace
{

enum Answer : uint8_t
{
    ANSWER_NONE = 0,
    ANSWER_ACCEPT = 1,
    ANSWER_DENY = 2,
    ANSWER_ACCEPT_UNWRITABLE = 3, // a target in a folder that does not exist
};
constexpr uint8_t ANSWER_MASK = 0x03;
constexpr uint8_t SETUP_END_OF_STREAM = 0x04; // the peer ends the stream after the last piece
// After the last piece: a refusal when the user has not answered yet, or an
// acceptance after a refusal (a second answer that must go nowhere). The
// program answers each offer once, so an acceptance is never followed by more.
constexpr uint8_t SETUP_LATE_ANSWER = 0x08;

void Answer(NetThread& t, uint8_t answer)
{
    switch (answer)
    {
    case ANSWER_ACCEPT:
        t.AcceptFile(fuzz::TempDir() + "/target");
        break;
    case ANSWER_DENY:
        t.DenyFile();
        break;
    case ANSWER_ACCEPT_UNWRITABLE:
        // Refused before anything is answered; the person then gives up choosing.
        FUZZ_CHECK(!t.AcceptFile(fuzz::TempDir() + "/missing/target"));
        t.DenyFile();
        break;
    default:
        break;
    }
}

// What may wait to be handed to the library: nothing, or one whole answer.
void CheckPending(const std::vector<uint8_t>& pending, bool offered)
{
    if (pending.empty())
        return;
    FUZZ_CHECK(offered);
    proto::MessageHeader h;
    FUZZ_CHECK(proto::UnpackMessageHeader(pending.data(), pending.size(), h));
    FUZZ_CHECK(pending.size() == proto::MESSAGE_HEADER_SIZE && h.length == proto::MESSAGE_HEADER_SIZE);
    FUZZ_CHECK(h.type == proto::PROTO_FILE_ACCEPT || h.type == proto::PROTO_FILE_DENY);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartStreamFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput in(data, size);
    const uint8_t setup = in.Byte();
    const uint8_t answer = setup & ANSWER_MASK;
    const uint8_t answerBefore = in.Byte();

    RecordingApp app(false);
    NetThread t(app);
    NetThreadProbe p(t);

    size_t piece = 0;
    while (!in.Empty())
    {
        if (piece == answerBefore)
            Answer(t, answer);
        // The thread looks for the user's answer before each read.
        p.PickUpDecision();
        const fuzz::Piece bytes = in.NextPiece();
        p.Deliver(bytes.Data(), bytes.Size());
        ++piece;
        FUZZ_CHECK(fuzz::CountEvents(app.events, "OFFER ") <= 1);
        CheckPending(p.PendingMessages(), fuzz::CountEvents(app.events, "OFFER ") == 1);
    }
    const bool answered = answer != ANSWER_NONE && piece > answerBefore;
    bool acceptGiven = answered && answer == ANSWER_ACCEPT;
    if ((setup & SETUP_LATE_ANSWER) && (!answered || answer == ANSWER_DENY))
    {
        const uint8_t late = answered ? ANSWER_ACCEPT : ANSWER_DENY;
        Answer(t, late);
        acceptGiven = acceptGiven || late == ANSWER_ACCEPT;
        p.PickUpDecision();
        CheckPending(p.PendingMessages(), fuzz::CountEvents(app.events, "OFFER ") == 1);
    }
    if (setup & SETUP_END_OF_STREAM)
    {
        p.EndOfStream();
        FUZZ_CHECK(!p.FileOpen());
    }

    FUZZ_CHECK(fuzz::CountEvents(app.events, "OFFER ") <= 1);
    FUZZ_CHECK(fuzz::NothingAfterTheEnd(app.events));
    // Only an accepted offer completes.
    if (fuzz::CountEvents(app.events, "COMPLETE") > 0)
        FUZZ_CHECK(acceptGiven && fuzz::CountEvents(app.events, "OFFER ") == 1);
    // Nothing is ever written but the accepted target.
    struct stat st;
    FUZZ_CHECK(stat((fuzz::TempDir() + "/missing").c_str(), &st) != 0);
    return 0;
}
