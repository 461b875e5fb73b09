#pragma once

// How the uTP fuzz target reads its input; the seed writer builds inputs the
// same way.
//
// Input: a setup byte (the state our connection is brought to), then records,
// each a control byte and a piece (FuzzInput.h). A record does, in order:
// deliver the honest datagrams queued each way (as its bits say), move the
// clock, let our side write or close, then hand the piece to our side as a
// datagram of the kind its bits say.

#include <cstddef>
#include <cstdint>

namespace fuzz
{
namespace utp_input
{

// The setup byte, modulo STATE_COUNT.
enum State : uint8_t
{
    STATE_CONNECTING = 0,  // our connect request has reached the peer; its answer waits
    STATE_ACCEPTING = 1,   // the peer's connect request has reached us; we answered
    STATE_IN_FLIGHT = 2,   // connected; our data is on its way, none of it acknowledged
    STATE_WE_END = 3,      // as STATE_IN_FLIGHT, then we have closed
    STATE_PEER_ENDS = 4,   // as STATE_IN_FLIGHT, then the peer's end has reached us
    STATE_COUNT = 5,
};

// The control byte's bits 0-1: what the piece becomes.
enum Kind : uint8_t
{
    KIND_RAW = 0,           // a datagram from the peer's address, as it stands
    KIND_OVER_HONEST = 1,   // laid over the peer's latest honest header (see below)
    KIND_STRANGER = 2,      // a datagram, as it stands, from an address that is not the peer's
    KIND_LOSS = 3,          // no datagram; the piece names honest datagrams that are lost
};
constexpr uint8_t KIND_MASK = 0x03;
constexpr uint8_t DELIVER_TO_US = 0x04;    // the honest datagrams queued for us arrive first
constexpr uint8_t DELIVER_TO_PEER = 0x08;  // so do those queued for the peer
constexpr int CLOCK_SHIFT = 4;             // bits 4-5: an index into CLOCK_STEPS_MS
constexpr uint8_t CLOCK_MASK = 0x03;
constexpr uint8_t WE_WRITE = 0x40;         // our side writes another chunk
constexpr uint8_t WE_CLOSE = 0x80;         // our side closes (once)

constexpr uint32_t CLOCK_STEPS_MS[] = {0, 5, 150, 1100};

// KIND_LOSS: each byte of the piece loses one honest datagram on its way, the one at
// index (byte & LOSS_INDEX_MASK), modulo the queue's length, in the queue for the peer,
// or for us when LOSS_TO_US is set. An empty piece loses nothing.
constexpr uint8_t LOSS_TO_US = 0x80;
constexpr uint8_t LOSS_INDEX_MASK = 0x7F;

// KIND_OVER_HONEST: the datagram is as long as the piece, and at least a
// header. Each header byte is the peer's latest honest header byte XOR the
// piece's byte there; past the header, the piece's bytes as they stand. An
// all-zero piece of header size repeats the peer's latest header, so small
// changes keep the connection id and sequence numbers the connection expects.
constexpr size_t UTP_HEADER = 20;
constexpr size_t HEADER_EXTENSION_OFFSET = 1; // the first extension's type
constexpr uint8_t UTP_SELECTIVE_ACK = 1;       // an extension's type
constexpr size_t UTP_EXTENSION_HEADER = 2;     // the next extension's type, this one's length

} // namespace utp_input
} // namespace fuzz
