/*
 * Shortens a name for a native box by measuring each candidate's pixel width in the font on the
 * screen.
 */
#include "NameOnScreen.h"

#include <wx/dcscreen.h>

#include "ShortName.h"

wxString NameWithin(const wxString& name, const wxFont& font, int width)
{
    wxScreenDC dc;
    dc.SetFont(font);
    return FitNameInText(
        name, [](const wxString& shown) { return shown; },
        [&dc, width](const wxString& shown) { return dc.GetTextExtent(shown).GetWidth() <= width; });
}
