#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Outgoing datagrams to one address, held for a moment and sent together. A run of
// datagrams of one size (the last may be shorter) leaves in a single segmented send
// (UDP_SEGMENT), so the kernel walks its stack once per run instead of once per
// datagram; on the wire they are the same datagrams, in the same order. Where the
// kernel refuses segmented sends, each datagram is sent on its own.
class DatagramBatch
{
public:
    explicit DatagramBatch(int socket);

    // Holds the datagram, sending what was held first when it cannot join the run.
    void Add(const uint8_t* data, size_t len, const sockaddr_in& to);
    // Sends everything held. A failed send counts as datagrams lost on the way.
    void Flush();

private:
    void SendEach();

    int m_socket;
    bool m_segmentedSend = true;
    std::vector<uint8_t> m_bytes;
    size_t m_segmentSize = 0;
    size_t m_count = 0;
    bool m_runEnded = false; // the last datagram was shorter than the others: nothing may follow
    sockaddr_in m_to{};
};

// Asks the kernel to hand over runs of datagrams of one size joined (UDP_GRO), where it can.
void EnableJoinedReceive(int socket);

// The largest run of joined datagrams one receive may return.
constexpr size_t MAX_JOINED_RECEIVE = 65535;

// One receive: a datagram, or a run of datagrams the kernel joined, with the size of each
// joined datagram in segmentSize (0 when it is a single one). Returns the bytes received,
// or -1 with errno set (EMSGSIZE when the buffer could not hold them, EAFNOSUPPORT when
// the sender is not IPv4).
ssize_t ReceiveRun(int socket, uint8_t* buffer, size_t capacity, sockaddr_in& from, size_t& segmentSize);

// Cuts what one receive returned into its datagrams: one datagram unless the kernel
// joined several of one size (UDP_GRO), reporting that size. Calls visit(data, len)
// for each datagram in order.
template <typename Visit>
void ForEachSegment(const uint8_t* data, size_t len, size_t segmentSize, Visit visit)
{
    if (segmentSize == 0 || segmentSize >= len)
    {
        visit(data, len);
        return;
    }
    for (size_t offset = 0; offset < len; offset += segmentSize)
        visit(data + offset, len - offset < segmentSize ? len - offset : segmentSize);
}
