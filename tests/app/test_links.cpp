/*
 * Checks the link builders against VELMORA_LINK_BASE: transfer links keep the session code and
 * file name unescaped and are cut at 255 characters, update addresses carry the version as eight
 * hexadecimal digits, and the keep-awake flags match the PowerManagement constants.
 */
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "KeepAwake.h"
#include "Links.h"
#include "XferApp.h"

namespace
{

const wxString LINK_BASE = VELMORA_LINK_BASE;

TEST(TransferLink, CarriesCodeAndNameUnchanged)
{
    // Space, '&', '#' and the accented letter all appear literally in the expected link, with no
    // escaping.
    EXPECT_EQ(MakeTransferLink("100-000-000-000-000", L"a b&c#\u00e9.txt"),
              LINK_BASE + L"/r/?sid=100-000-000-000-000&file=a b&c#\u00e9.txt&");
}

TEST(TransferLink, NullSessionCodeAfterSid)
{
    const wxString link = MakeTransferLink(XferApp::EncodeCode(0), "f");
    EXPECT_EQ(link, LINK_BASE + "/r/?sid=000-000-000-000-00N&file=f&");
}

TEST(TransferLink, LongLinkIsCutAfter255Characters)
{
    // The name alone is longer than 255 characters, so the cut falls inside it and drops the
    // trailing '&'.
    const wxString name(wxUniChar('n'), 300);
    const wxString full = LINK_BASE + "/r/?sid=100-000-000-000-000&file=" + name + "&";
    const wxString link = MakeTransferLink("100-000-000-000-000", name);
    EXPECT_EQ(link.length(), 255u);
    EXPECT_EQ(link, full.Left(255));
}

TEST(TransferLink, LinkOf255CharactersIsWhole)
{
    const wxString head = LINK_BASE + "/r/?sid=100-000-000-000-000&file=";
    // The name is sized so that the head, the name and the final '&' add up to exactly 255
    // characters.
    const wxString name(wxUniChar('n'), 255 - head.length() - 1);
    EXPECT_EQ(MakeTransferLink("100-000-000-000-000", name), head + name + "&");
}

TEST(UpdateAddress, OwnVersionInEightLowerCaseHexDigits)
{
    EXPECT_EQ(MakeUpdateAddress(0x00090000), LINK_BASE + "/u/?version=00090000");
    EXPECT_EQ(MakeUpdateAddress(0xABCDEF01), LINK_BASE + "/u/?version=abcdef01");
}

TEST(KeepAwake, FlagsOfTheRequestAndOfItsWithdrawal)
{
    // 0x80000041 is ES_CONTINUOUS, ES_AWAYMODE_REQUIRED and ES_SYSTEM_REQUIRED together, and the
    // withdrawal keeps only ES_CONTINUOUS.
    EXPECT_EQ(KeepAwakeFlags(true), 0x80000041u);
    EXPECT_EQ(KeepAwakeFlags(false), 0x80000000u);
}

} // namespace
