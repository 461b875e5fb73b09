#pragma once

#include <wx/icon.h>

// The program's icon, built into the program file.
wxIcon LoadProgramIcon();
