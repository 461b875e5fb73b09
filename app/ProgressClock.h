#pragma once

#include <cstdint>

// The clock from which the transfer rate is measured, in milliseconds.
// It reads the wall clock; tests put a clock of their own in its place.
using ProgressClockSource = int64_t (*)();

int64_t ProgressClockMillis();
void SetProgressClockSource(ProgressClockSource source); // nullptr: the wall clock again
