#include "capture/CameraDevices.h"

#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

namespace capture {
namespace {

// "video12" -> 12, anything else -> -1.
int videoNodeNumber(const std::string& fileName)
{
    constexpr std::string_view prefix = "video";
    if (fileName.size() <= prefix.size() || fileName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    int number = 0;
    for (char c : std::string_view(fileName).substr(prefix.size())) {
        if (c < '0' || c > '9' || number > 100000)
            return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

} // namespace

std::vector<CameraDevice> listV4l2Cameras(const std::string& deviceFolder)
{
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder, ec)) {
        const std::string fileName = entry.path().filename().string();
        const int number = videoNodeNumber(fileName);
        if (number >= 0)
            nodes.emplace_back(number, entry.path().string());
    }
    std::sort(nodes.begin(), nodes.end());

    std::vector<CameraDevice> cameras;
    for (const auto& [number, path] : nodes) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            continue;
        v4l2_capability caps{};
        if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0)
            continue;
        const std::uint32_t nodeCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        if (!(nodeCaps & V4L2_CAP_VIDEO_CAPTURE))
            continue;
        std::string name(reinterpret_cast<const char*>(caps.card), strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
        if (name.find(kSkippedCameraName) != std::string::npos)
            continue;
        cameras.push_back({CameraDevice::Kind::V4l2, path, name});
    }
    return cameras;
}

std::vector<CameraDevice> parseCameraSources(std::string_view sources)
{
    std::vector<CameraDevice> cameras;
    std::size_t pos = 0;
    while (pos <= sources.size()) {
        std::size_t end = sources.find(';', pos);
        if (end == std::string_view::npos)
            end = sources.size();
        std::string_view item = sources.substr(pos, end - pos);
        const auto first = item.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            cameras.push_back({CameraDevice::Kind::OpenCvSource, std::string(item), std::string(item)});
        }
        pos = end + 1;
    }
    return cameras;
}

} // namespace capture
