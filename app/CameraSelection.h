#pragma once
// The camera drop-down list and which camera is used: the entry names, the
// index the capture opens, and the entry the list shows selected. Pure
// functions, Qt-free.
//
// The shown entry is found by a case-insensitive prefix search that starts
// after the first entry, so with ten or more cameras and camera 0 saved the
// list shows "Camera #10" while the capture opens camera 0. The shown entry
// is only a display; the capture index comes from selectedCameraIndex.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The capture index meaning "no usable camera".
inline constexpr int kNoCameraSelected = -10;

// "Camera #1" to "Camera #<cameraCount>"; the device names are not shown.
std::vector<std::string> cameraEntryNames(int cameraCount);

// The index the capture opens. selectedCamera is the saved SELECTED_CAMERA
// value, read like a C decimal number (leading blanks and digits; anything
// else reads as 0). Registered with a saved value and at least one camera:
// that value, or kNoCameraSelected when it names no attached camera
// (beyond the count, or negative). Otherwise 0 with at least one camera,
// else kNoCameraSelected.
int selectedCameraIndex(bool registered, const std::optional<std::string>& selectedCamera, int cameraCount);

// The text the list's shown entry must begin with: "Camera #<value + 1>"
// when registered with a saved value, else "Camera #1" when there is a
// camera, else none (the list shows no selection).
std::optional<std::string> cameraDisplayTarget(
    bool registered, const std::optional<std::string>& selectedCamera, int cameraCount);

// The first entry beginning with target (ASCII case ignored), searched from
// the second entry to the last and then the first; -1 when none begins so.
int findCameraEntry(const std::vector<std::string>& entries, std::string_view target);

} // namespace app
