// The rate of the content hash the sending side keeps over every byte it reads, on one core:
// the hash's whole cost to a transfer is its CPU time per GB beside the sender's.
//
//   bench-hash [GB]      (default 4)
//
// Hashes the given amount in pieces of the sending side's read size, from one buffer that
// stays in the cache as the last piece read does, and prints GB/s and CPU s per GB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ContentHash.h"

namespace
{

constexpr size_t PIECE = 524288; // the sending side's reads
constexpr double GB = 1e9;

} // namespace

int main(int argc, char** argv)
{
    const double gigabytes = argc > 1 ? std::atof(argv[1]) : 4.0;
    if (gigabytes <= 0)
    {
        std::fprintf(stderr, "usage: bench-hash [GB]\n");
        return 2;
    }
    std::vector<uint8_t> piece(PIECE);
    uint32_t x = 1;
    for (uint8_t& b : piece)
    {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const uint64_t pieces = static_cast<uint64_t>(gigabytes * GB / PIECE) + 1;
    ContentHash hash;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < pieces; ++i)
        hash.Add(piece.data(), piece.size());
    const uint64_t value = hash.Value();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(hash.Length());
    std::printf("bench-hash: %.2f GB in %.3f s: %.2f GB/s, %.3f CPU s per GB (hash %016llx)\n", bytes / GB, seconds,
                bytes / GB / seconds, seconds / (bytes / GB), static_cast<unsigned long long>(value));
    return 0;
}
