#pragma once

#include <cstdint>
#include <deque>

// The progress dialog's three time rows, in whole seconds.
constexpr int64_t UNKNOWN_TIME = -1;

struct TimeRows
{
    int64_t m_elapsed;   // since the dialog opened
    int64_t m_estimated; // m_elapsed + m_remaining, or UNKNOWN_TIME
    int64_t m_remaining; // at the rate the file's bytes flow now, or UNKNOWN_TIME
};

// Elapsed, estimated and remaining time of a transfer, from the gauge values
// the dialog shows and the moments it shows them. The rate is measured over
// the last seconds of data only: the time spent meeting the peer and in the
// receiver's save dialog counts as elapsed, never as slow progress. No
// toolkit window is touched here.
class TimeEstimate
{
public:
    TimeEstimate(int64_t startMillis, int32_t maximum);

    // The gauge shows value from nowMillis on. A value that grows is a new
    // measurement; the same value again adds none; 0 or a smaller value
    // starts over (nothing flows); the maximum ends the count.
    void Record(int64_t nowMillis, int32_t value);

    TimeRows At(int64_t nowMillis) const;

private:
    struct Sample
    {
        int64_t m_millis;
        int32_t m_value;
    };

    int64_t m_start;
    int32_t m_maximum;
    int64_t m_finish = -1; // when the maximum came; -1 before
    std::deque<Sample> m_samples;
};
