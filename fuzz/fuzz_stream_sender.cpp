// The sending side of the stream: after the offer went out, a peer's
// arbitrary bytes in arbitrary pieces, with a real small file to send.
//
// Input: a setup byte, then pieces (a length byte, then the bytes).

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "FileToSend.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "NetThreadProbe.h"
#include "StreamFuzz.h"

namespace
{

enum OfferMode : uint8_t
{
    OFFER_NONE = 0,         // the peer answers before any offer
    OFFER_MARKED = 1,       // the offer counts as sent; its size is not known
    OFFER_SENT = 2,         // the real offer of the small file
    OFFER_MISSING_FILE = 3, // no file could be opened: nothing to offer
};
constexpr uint8_t OFFER_MASK = 0x03;
constexpr uint8_t SETUP_END_OF_STREAM = 0x04;

constexpr size_t SENT_FILE_SIZE = 1000;

std::string SentFile()
{
    return fuzz::TempDir() + "/sent.bin";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartStreamFuzzing();
    std::ofstream(SentFile(), std::ios::binary) << std::string(SENT_FILE_SIZE, 'v');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput in(data, size);
    const uint8_t setup = in.Byte();
    const uint8_t mode = setup & OFFER_MASK;

    RecordingApp app(true, mode == OFFER_MISSING_FILE ? fuzz::TempDir() + "/missing.bin" : SentFile());
    NetThread t(app);
    if (mode != OFFER_MISSING_FILE)
    {
        // Opened at the start, as the program does.
        wxFile file;
        FileStamp stamp;
        FUZZ_CHECK(OpenFileToSend(SentFile(), file, stamp));
        t.SetFileToSend(file, stamp);
    }
    NetThreadProbe p(t);
    if (mode == OFFER_MARKED)
        p.MarkOfferSent();
    else if (mode == OFFER_SENT || mode == OFFER_MISSING_FILE)
        p.SendFileOffer();
    if (mode == OFFER_SENT)
        FUZZ_CHECK(p.FileSize() == SENT_FILE_SIZE);

    while (!in.Empty())
    {
        const fuzz::Piece bytes = in.NextPiece();
        p.Deliver(bytes.Data(), bytes.Size());
        FUZZ_CHECK(fuzz::CountEvents(app.events, "ACCEPTED") + fuzz::CountEvents(app.events, "DENIED") <= 1);
    }
    if (setup & SETUP_END_OF_STREAM)
        p.EndOfStream();

    const size_t answers = fuzz::CountEvents(app.events, "ACCEPTED") + fuzz::CountEvents(app.events, "DENIED");
    FUZZ_CHECK(answers <= 1);
    if (answers > 0)
        FUZZ_CHECK(mode == OFFER_MARKED || mode == OFFER_SENT);
    FUZZ_CHECK(fuzz::NothingAfterTheEnd(app.events));
    // Without a connection nothing is handed over, so nothing completes.
    FUZZ_CHECK(fuzz::CountEvents(app.events, "COMPLETE") == 0);
    return 0;
}
