#pragma once

#include <cstddef>

// Fills the bytes from the system's cryptographically secure generator.
// Retries when a signal interrupts the call; false when the generator fails
// in any other way (the bytes are then not to be used).
bool FillSecureRandom(void* bytes, size_t count);
