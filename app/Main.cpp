// The program's entry point: the toolkit creates the one XferApp and runs it.

#include "XferApp.h"

wxIMPLEMENT_APP(XferApp);
