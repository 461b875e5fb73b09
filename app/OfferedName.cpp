#include "OfferedName.h"

#include <algorithm>
#include <iterator>

namespace
{

constexpr wxUniChar::value_type FIRST_PRINTABLE = 0x20;
constexpr wxUniChar::value_type DELETE_CHAR = 0x7f;
constexpr wxUniChar::value_type LAST_C1_CONTROL = 0x9f;

struct CharRange
{
    wxUniChar::value_type first;
    wxUniChar::value_type last;
};

// Every character of the general category Cf (Unicode 15.1), in order.
constexpr CharRange FORMAT_CHARACTERS[] = {
    {0x00AD, 0x00AD},   // soft hyphen
    {0x0600, 0x0605},   // Arabic number signs
    {0x061C, 0x061C},   // Arabic letter mark
    {0x06DD, 0x06DD},   {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x180E, 0x180E},   // Mongolian vowel separator
    {0x200B, 0x200F},   // zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
    {0x202A, 0x202E},   // bidirectional embeddings and overrides
    {0x2060, 0x2064},   // word joiner, invisible operators
    {0x2066, 0x206F},   // bidirectional isolates and deprecated format characters
    {0xFEFF, 0xFEFF},   // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},   // interlinear annotation
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, // musical symbol beams and slurs
    {0xE0001, 0xE0001}, // language tag
    {0xE0020, 0xE007F}, // tag characters
};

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

bool IsFormatCharacter(wxUniChar c)
{
    const wxUniChar::value_type v = c.GetValue();
    const CharRange* end = std::end(FORMAT_CHARACTERS);
    const CharRange* range = std::lower_bound(std::begin(FORMAT_CHARACTERS), end, v,
                                              [](const CharRange& r, wxUniChar::value_type x) { return r.last < x; });
    return range != end && range->first <= v;
}

wxString WithoutFormatCharacters(const wxString& name)
{
    wxString shown;
    for (wxUniChar c : name)
        if (!IsFormatCharacter(c))
            shown += c;
    return shown;
}

wxString SanitizeOfferedName(const wxString& offered)
{
    wxString name;
    for (wxUniChar c : offered)
    {
        if (IsSeparator(c))
            name.clear(); // only what follows the last separator is the name
        else if (!IsControl(c) && !IsFormatCharacter(c))
            name += c;
    }
    if (name == "." || name == "..")
        name.clear();
    return name;
}
