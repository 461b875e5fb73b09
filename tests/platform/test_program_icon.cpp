// The program icon as the program loads it, under a real X server.

#include "ProgramIcon.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>

namespace {

constexpr int ICON_SIZE = 64;
constexpr unsigned char TRANSPARENT = 0;
constexpr unsigned char OPAQUE = 255;

class IconTestApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

// The committed icon file, which the build embeds.
const char ICON_FILE[] = VELMORA_ICON_FILE;

wxImage LoadedIconImage()
{
    const wxIcon icon = LoadProgramIcon();
    if (!icon.IsOk())
        return {};
    wxBitmap bitmap;
    bitmap.CopyFromIcon(icon);
    return bitmap.ConvertToImage();
}

TEST(ProgramIcon, IsTheCommittedImageAt64By64)
{
    const wxIcon icon = LoadProgramIcon();
    ASSERT_TRUE(icon.IsOk());
    EXPECT_EQ(icon.GetWidth(), ICON_SIZE);
    EXPECT_EQ(icon.GetHeight(), ICON_SIZE);

    const wxImage loaded = LoadedIconImage();
    ASSERT_TRUE(loaded.IsOk());
    ASSERT_TRUE(loaded.HasAlpha());

    wxImage file;
    ASSERT_TRUE(file.LoadFile(wxString::FromUTF8(ICON_FILE), wxBITMAP_TYPE_PNG)) << ICON_FILE;
    ASSERT_EQ(file.GetWidth(), ICON_SIZE);
    ASSERT_EQ(file.GetHeight(), ICON_SIZE);
    ASSERT_TRUE(file.HasAlpha());

    int differing = 0;
    for (int y = 0; y < ICON_SIZE; ++y)
        for (int x = 0; x < ICON_SIZE; ++x)
            if (loaded.GetAlpha(x, y) != file.GetAlpha(x, y) ||
                (file.GetAlpha(x, y) == OPAQUE &&
                 (loaded.GetRed(x, y) != file.GetRed(x, y) || loaded.GetGreen(x, y) != file.GetGreen(x, y) ||
                  loaded.GetBlue(x, y) != file.GetBlue(x, y))))
                ++differing;
    EXPECT_EQ(differing, 0);
}

TEST(ProgramIcon, HasRoundedTransparentCornersAndAnOpaqueTile)
{
    const wxImage image = LoadedIconImage();
    ASSERT_TRUE(image.IsOk());
    ASSERT_TRUE(image.HasAlpha());
    const int last = ICON_SIZE - 1;
    const int corners[][2] = {{0, 0}, {last, 0}, {0, last}, {last, last}};
    for (const auto& corner : corners)
        EXPECT_EQ(image.GetAlpha(corner[0], corner[1]), TRANSPARENT) << corner[0] << "," << corner[1];
    EXPECT_EQ(image.GetAlpha(ICON_SIZE / 2, ICON_SIZE / 2), OPAQUE);
    EXPECT_EQ(image.GetAlpha(ICON_SIZE / 2, 4), OPAQUE);
}

} // namespace

wxIMPLEMENT_APP_NO_MAIN(IconTestApp);

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
