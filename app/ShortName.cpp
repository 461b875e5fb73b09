#include "ShortName.h"

#include <vector>

namespace
{

const wxUniChar ELLIPSIS(0x2026);

struct CharRange
{
    wxUniChar::value_type first;
    wxUniChar::value_type last;
};

// Combining marks and variation selectors: they belong to the character
// before them.
constexpr CharRange JOINING_MARKS[] = {
    {0x0300, 0x036F}, // combining diacritical marks
    {0x1AB0, 0x1AFF}, // combining diacritical marks extended
    {0x1DC0, 0x1DFF}, // combining diacritical marks supplement
    {0x20D0, 0x20FF}, // combining marks for symbols
    {0xFE00, 0xFE0F}, // variation selectors
    {0xFE20, 0xFE2F}, // combining half marks
    {0xDC00, 0xDFFF}, // the second half of a surrogate pair (UTF-16 strings)
};

bool JoinsPrevious(wxUniChar c)
{
    const wxUniChar::value_type v = c.GetValue();
    for (const CharRange& r : JOINING_MARKS)
        if (v >= r.first && v <= r.last)
            return true;
    return false;
}

// Where each character the person sees begins, and the end of the name.
std::vector<size_t> CharacterStarts(const wxString& name)
{
    std::vector<size_t> starts;
    size_t index = 0;
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it, ++index)
        if (index == 0 || !JoinsPrevious(*it))
            starts.push_back(index);
    starts.push_back(index);
    return starts;
}

} // namespace

wxString ShortenInMiddle(const wxString& name, size_t kept)
{
    const std::vector<size_t> starts = CharacterStarts(name);
    const size_t count = starts.size() - 1;
    if (count <= kept)
        return name;
    const size_t back = kept / 2;
    const size_t front = kept - back;
    return name.Left(starts[front]) + ELLIPSIS + name.Mid(starts[count - back]);
}

wxString FitNameInText(const wxString& name, const TextAroundName& around, const TextFits& fits)
{
    const wxString whole = around(name);
    if (fits(whole))
        return whole;
    // The most characters that still fit: fewer never make a text longer.
    size_t low = 0;
    size_t high = CharacterStarts(name).size() - 1; // does not fit
    while (high - low > 1)
    {
        const size_t mid = low + (high - low) / 2;
        if (fits(around(ShortenInMiddle(name, mid))))
            low = mid;
        else
            high = mid;
    }
    return around(ShortenInMiddle(name, low));
}
