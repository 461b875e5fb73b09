#include "OfferedName.h"

namespace
{

constexpr wxUniChar::value_type FIRST_PRINTABLE = 0x20;
constexpr wxUniChar::value_type DELETE_CHAR = 0x7f;
constexpr wxUniChar::value_type LAST_C1_CONTROL = 0x9f;

bool IsControl(wxUniChar c)
{
    const wxUniChar::value_type v = c.GetValue();
    return v < FIRST_PRINTABLE || (v >= DELETE_CHAR && v <= LAST_C1_CONTROL);
}

bool IsSeparator(wxUniChar c)
{
    return c == '/' || c == '\\';
}

} // namespace

wxString SanitizeOfferedName(const wxString& offered)
{
    wxString name;
    for (wxUniChar c : offered)
    {
        if (IsSeparator(c))
            name.clear(); // only what follows the last separator is the name
        else if (!IsControl(c))
            name += c;
    }
    if (name == "." || name == "..")
        name.clear();
    return name;
}
