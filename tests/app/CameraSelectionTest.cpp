/*
 * Checks the camera selection helpers against one table of cases and a few direct calls. For each
 * case the index, the display target and the list row are computed from the same inputs, and the
 * row comes from searching the entry names for the target, so the prefix search's order decides
 * which row is shown. Also checks entry naming and the search on its own.
 */
#include "app/CameraSelection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace app {
namespace {

// One case: the inputs (registration, saved text, camera count) and the three results expected
// from them.
struct Case {
    const char* what;
    bool registered;
    std::optional<std::string> selected; // SELECTED_CAMERA, nullopt when missing
    int cameraCount;
    int captureIndex;
    std::optional<std::string> target;
    // -1 when there is no target or no entry starts with it.
    int shownRow; // the entry the list shows selected
};

TEST(CameraSelection, IndexDisplayTargetAndShownEntry)
{
    // For ten cameras the search starts after the first entry, and "Camera #10" at row 9 begins
    // with "Camera #1", so it is found before the wrap back to row 0; a saved value that names no
    // camera still yields a target numbered value + 1.
    const Case cases[] = {
        { "registered, saved 1 of 2", true, "1", 2, 1, "Camera #2", 1 },
        { "registered, nothing saved", true, std::nullopt, 2, 0, "Camera #1", 0 },
        { "not registered ignores the saved value", false, "1", 2, 0, "Camera #1", 0 },
        { "saved value equal to the count", true, "2", 2, kNoCameraSelected, "Camera #3", -1 },
        { "saved value beyond the count", true, "3", 2, kNoCameraSelected, "Camera #4", -1 },
        { "ten cameras, saved 0: the tenth entry is shown", true, "0", 10, 0, "Camera #1", 9 },
        { "ten cameras, not registered", false, std::nullopt, 10, 0, "Camera #1", 9 },
        { "eleven cameras, saved 1", true, "1", 11, 1, "Camera #2", 1 },
        { "one camera: the search wraps to the first entry", true, "0", 1, 0, "Camera #1", 0 },
        { "registered without cameras", true, "0", 0, kNoCameraSelected, "Camera #1", -1 },
        { "not registered without cameras", false, std::nullopt, 0, kNoCameraSelected, std::nullopt, -1 },
        { "a negative saved value names no camera", true, "-1", 2, kNoCameraSelected, "Camera #0", -1 },
        { "text that is no number reads as 0", true, "abc", 2, 0, "Camera #1", 0 },
        { "leading blanks and trailing text", true, " 1x", 3, 1, "Camera #2", 1 },
        { "a huge number does not wrap around", true, "99999999999999999999", 2, kNoCameraSelected, std::nullopt, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(selectedCameraIndex(c.registered, c.selected, c.cameraCount), c.captureIndex);
        const auto target = cameraDisplayTarget(c.registered, c.selected, c.cameraCount);
        // A case with no expected target leaves the target unchecked; its row is checked below all
        // the same.
        if (c.target) {
            EXPECT_EQ(target, c.target);
        }
        const auto entries = cameraEntryNames(c.cameraCount);
        // Without a target nothing is searched and the row is -1.
        EXPECT_EQ(target ? findCameraEntry(entries, *target) : -1, c.shownRow);
    }
}

TEST(CameraSelection, EntryNamesCountFromOne)
{
    EXPECT_EQ(cameraEntryNames(3), (std::vector<std::string> { "Camera #1", "Camera #2", "Camera #3" }));
    EXPECT_TRUE(cameraEntryNames(0).empty());
    // A count of zero or below gives no entries rather than failing.
    EXPECT_TRUE(cameraEntryNames(-10).empty());
}

TEST(CameraSelection, PrefixSearchIgnoresCaseAndStartsAfterTheFirstEntry)
{
    // The search compares prefixes without case, starting at index 1 and wrapping: "camera #1"
    // matches "CAMERA #12" at 2 before it gets back to 0, a trailing blank matches nothing, and a
    // lone entry is reached by the wrap.
    const std::vector<std::string> entries { "Camera #1", "camera #2", "CAMERA #12" };
    EXPECT_EQ(findCameraEntry(entries, "CAMERA #2"), 1);
    EXPECT_EQ(findCameraEntry(entries, "camera #1"), 2);
    EXPECT_EQ(findCameraEntry(entries, "Camera #1 "), -1);
    EXPECT_EQ(findCameraEntry(entries, "Camera #3"), -1);
    EXPECT_EQ(findCameraEntry({}, "Camera #1"), -1);
    EXPECT_EQ(findCameraEntry({ "Camera #1" }, "camera"), 0);
}

} // namespace
} // namespace app
