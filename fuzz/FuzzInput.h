#pragma once

// How the fuzz targets read their input: control bytes, then pieces of peer
// bytes, each led by its length. The seed writer builds inputs the same way.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace fuzz
{

// A piece length byte of this value takes the rest of the input as one piece.
constexpr uint8_t PIECE_REST = 0xFF;
constexpr size_t PIECE_MAX = PIECE_REST - 1;

// One piece of peer bytes in an allocation of exactly its size, so that the
// address sanitizer sees any read past its end.
class Piece
{
public:
    Piece(const uint8_t* data, size_t size) : m_data(new uint8_t[size]), m_size(size)
    {
        if (size > 0)
            std::memcpy(m_data.get(), data, size);
    }
    const uint8_t* Data() const { return m_data.get(); }
    size_t Size() const { return m_size; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size;
};

class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }

    // The next control byte; 0 once the input is used up.
    uint8_t Byte() { return Empty() ? 0 : m_data[m_at++]; }

    // The next piece: a length byte, then up to that many bytes (fewer at the end).
    Piece NextPiece()
    {
        const uint8_t lead = Byte();
        const size_t left = m_size - m_at;
        const size_t n = lead == PIECE_REST ? left : std::min<size_t>(lead, left);
        Piece p(m_data + m_at, n);
        m_at += n;
        return p;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The seed writer's side: appends bytes as pieces of at most PIECE_MAX bytes.
inline void AppendPieces(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes, size_t pieceSize = PIECE_MAX)
{
    size_t at = 0;
    do
    {
        const size_t n = std::min({pieceSize, PIECE_MAX, bytes.size() - at});
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < bytes.size());
}

} // namespace fuzz
