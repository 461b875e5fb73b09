#include "UrlCode.h"

namespace
{
// The character right after the first "/" is skipped whatever it is.
constexpr size_t SKIPPED_AFTER_SLASH = 2;
} // namespace

wxString CutCodeFromUrl(const wxString& value)
{
    wxString rest = value;
    const size_t first = value.find('/');
    if (first != wxString::npos)
    {
        const size_t start = first + SKIPPED_AFTER_SLASH;
        rest = start < value.length() ? value.substr(start) : wxString();
    }

    const size_t last = rest.rfind('/');
    if (last == wxString::npos)
        return rest;
    return rest.substr(0, last);
}
