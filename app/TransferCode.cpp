#include "XferApp.h"

#include <cassert>
#include <cstring>

#include "SecureRandom.h"

namespace
{

const char* const digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t radix = 36;
constexpr size_t CODE_LENGTH = 19;

constexpr uint32_t CHECK_START = 2347;
constexpr uint32_t CHECK_ADD = 2347;
constexpr size_t CHECKED_LENGTH = 18; // the positions before the check character
constexpr int GROUP_SIZE = 3;

void AddToCheck(uint32_t& accumulator, wxUniChar c)
{
    accumulator *= static_cast<uint32_t>(c.GetValue()) + CHECK_ADD;
}

// The accumulator read as signed 32 bits, sign-extended to 64 bits, taken as
// unsigned: for accumulators of 2^31 and more this is not accumulator mod 36.
wxUniChar CheckCharacter(uint32_t accumulator)
{
    const int64_t extended = static_cast<int32_t>(accumulator);
    const uint64_t index = static_cast<uint64_t>(extended) % radix;
    return wxUniChar(digits[index]);
}

} // namespace

bool XferApp::GenerateSessionId(uint64_t& id)
{
    // The identifier is the only secret between sender and receiver, so all
    // 64 bits come from the system's cryptographically secure generator.
    return FillSecureRandom(&id, sizeof id);
}

wxString XferApp::EncodeCode(uint64_t value)
{
    assert(std::strlen(digits) == radix);

    wxString text;
    uint32_t accumulator = CHECK_START;
    int group = 0;
    auto appendDigit = [&](wxUniChar c) {
        text += c;
        AddToCheck(accumulator, c);
        if (++group == GROUP_SIZE)
        {
            text += wxUniChar('-');
            group = 0;
        }
    };

    uint64_t v = value;
    do
    {
        appendDigit(wxUniChar(digits[v % radix]));
        v /= radix;
    } while (v > 0);

    while (text.length() < CHECKED_LENGTH)
        appendDigit(wxUniChar(digits[0]));

    text += CheckCharacter(accumulator);
    return text;
}

bool XferApp::DecodeCode(const wxString& code, uint64_t* out)
{
    assert(std::strlen(digits) == radix);

    *out = 0;
    if (code.length() != CODE_LENGTH)
        return false;

    uint32_t accumulator = CHECK_START;
    uint64_t weight = 1;
    for (size_t i = 0; i < CHECKED_LENGTH; ++i)
    {
        const wxUniChar c = code[i];
        if (c == '-')
            continue;
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c.GetValue() - '0');
        else if (c >= 'A' && c <= 'Z')
            digit = static_cast<uint64_t>(c.GetValue() - 'A' + 10);
        else
            return false;
        AddToCheck(accumulator, c);
        *out += digit * weight;
        weight *= radix;
    }
    return CheckCharacter(accumulator) == code[CHECKED_LENGTH];
}
