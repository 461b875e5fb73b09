#include "ProgramIcon.h"

#include "ProgramIconData.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/mstream.h>

wxIcon LoadProgramIcon()
{
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);

    wxMemoryInputStream stream(PROGRAM_ICON_PNG, PROGRAM_ICON_PNG_SIZE);
    wxImage image;
    wxIcon icon;
    // Quietly without an icon rather than with the toolkit's error box.
    wxLogNull noLog;
    if (image.LoadFile(stream, wxBITMAP_TYPE_PNG))
        icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}
