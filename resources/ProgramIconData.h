// The program icon's PNG file, built into the program.
#pragma once

#include <cstddef>

extern const unsigned char PROGRAM_ICON_PNG[];
extern const std::size_t PROGRAM_ICON_PNG_SIZE;
