#include "app/CameraSelection.h"

#include "cipher/DecimalText.h"

#include <cctype>
#include <cstdint>

namespace app {

namespace {

// The saved value as atoi reads it, held at the int range (a value beyond
// it names no camera either) and widened so that adding one cannot overflow.
std::int64_t decimalValue(std::string_view text)
{
    return cipher::readDecimalInt(text);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::string entryName(std::int64_t number)
{
    return "Camera #" + std::to_string(number);
}

} // namespace

std::vector<std::string> cameraEntryNames(int cameraCount)
{
    std::vector<std::string> names;
    for (int number = 1; number <= cameraCount; ++number)
        names.push_back(entryName(number));
    return names;
}

int selectedCameraIndex(bool registered, const std::optional<std::string>& selectedCamera, int cameraCount)
{
    if (registered && selectedCamera && cameraCount >= 1) {
        const std::int64_t value = decimalValue(*selectedCamera);
        // A negative index would let the capture open whichever device it
        // likes; it names no attached camera either.
        if (value < 0 || value > cameraCount - 1)
            return kNoCameraSelected;
        return static_cast<int>(value);
    }
    return cameraCount >= 1 ? 0 : kNoCameraSelected;
}

std::optional<std::string> cameraDisplayTarget(
    bool registered, const std::optional<std::string>& selectedCamera, int cameraCount)
{
    if (registered && selectedCamera)
        return entryName(decimalValue(*selectedCamera) + 1);
    if (cameraCount > 0)
        return entryName(1);
    return std::nullopt;
}

int findCameraEntry(const std::vector<std::string>& entries, std::string_view target)
{
    const int count = static_cast<int>(entries.size());
    for (int step = 1; step <= count; ++step) {
        const int i = step % count;
        if (startsWithIgnoringCase(entries[static_cast<std::size_t>(i)], target))
            return i;
    }
    return -1;
}

} // namespace app
