/*
 * Builds the camera list and finds its entries again. Nodes named video<number> under a folder are
 * opened in number order, queried, and kept only when the node itself captures video; each gets an
 * identity from a by-id link or from its bus information and card. findCamera matches V4L2 entries
 * by that identity and other sources by their text, which parseCameraSources takes from a
 * semicolon-separated string.
 */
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
    // A name that is only the prefix is rejected, so "video" alone gives -1.
    if (fileName.size() <= prefix.size() || fileName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    int number = 0;
    for (char c : std::string_view(fileName).substr(prefix.size())) {
        // The cap is checked before the next digit is added, so the value stays near a million and
        // cannot overflow; "video12" gives 1, then 12.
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
    // With an error code, a missing or unreadable folder gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder, ec)) {
        const std::string fileName = entry.path().filename().string();
        const int number = videoNodeNumber(fileName);
        if (number >= 0)
            nodes.emplace_back(number, entry.path().string());
    }
    // Pairs sort by number first, so video2 comes before video10, which sorting the names would
    // reverse.
    std::sort(nodes.begin(), nodes.end());

    std::vector<CameraDevice> cameras;
    for (const auto& [number, path] : nodes) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            continue;
        v4l2_capability caps {};
        if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0)
            continue;
        // When the driver reports per-node capabilities those are used, so a webcam's second node
        // that carries only metadata fails the capture test.
        const std::uint32_t nodeCaps
            = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        if (!(nodeCaps & V4L2_CAP_VIDEO_CAPTURE))
            continue;
        // A full card field need not end in a NUL, so its length is bounded by the field's size.
        std::string name(reinterpret_cast<const char*>(caps.card),
            strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
        if (name.find(kSkippedCameraName) != std::string::npos)
            continue;
        const std::string busInfo(reinterpret_cast<const char*>(caps.bus_info),
            strnlen(reinterpret_cast<const char*>(caps.bus_info), sizeof caps.bus_info));
        cameras.push_back({ CameraDevice::Kind::V4l2, path, name, v4l2Identity(deviceFolder, path, busInfo, name) });
    }
    return cameras;
}

std::string v4l2Identity(
    const std::string& deviceFolder, const std::string& nodePath, std::string_view busInfo, std::string_view card)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path node = fs::canonical(nodePath, ec);
    if (!ec) {
        // Sorted, so that of two links to one node the same one always wins.
        std::vector<fs::path> links;
        for (const auto& entry : fs::directory_iterator(fs::path(deviceFolder) / "v4l" / "by-id", ec))
            links.push_back(entry.path());
        std::sort(links.begin(), links.end());
        for (const auto& link : links) {
            std::error_code linkEc;
            // A link that cannot be resolved gives an empty path, which never equals the resolved
            // node, so broken links are passed over.
            if (fs::is_symlink(link, linkEc) && fs::canonical(link, linkEc) == node && !linkEc)
                return "by-id:" + link.filename().string();
        }
    }
    std::string identity = "bus:";
    identity.append(busInfo);
    identity += '|';
    identity.append(card);
    return identity;
}

std::optional<CameraDevice> findCamera(const std::vector<CameraDevice>& cameras, const CameraDevice& wanted)
{
    for (const auto& camera : cameras) {
        if (camera.kind != wanted.kind)
            continue;
        // A V4L2 entry without an identity falls back to comparing node paths.
        const bool byIdentity = camera.kind == CameraDevice::Kind::V4l2 && !wanted.identity.empty();
        const bool same = byIdentity ? camera.identity == wanted.identity : camera.location == wanted.location;
        if (same)
            return camera;
    }
    return std::nullopt;
}

std::vector<CameraDevice> parseCameraSources(std::string_view sources)
{
    std::vector<CameraDevice> cameras;
    std::size_t pos = 0;
    // Using <= also visits the text after the last ';'; pos then passes the end, so "a; ;b" gives
    // a and b, and an empty string gives nothing.
    while (pos <= sources.size()) {
        std::size_t end = sources.find(';', pos);
        if (end == std::string_view::npos)
            end = sources.size();
        std::string_view item = sources.substr(pos, end - pos);
        const auto first = item.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            cameras.push_back({ CameraDevice::Kind::Configured, std::string(item), std::string(item), {} });
        }
        pos = end + 1;
    }
    return cameras;
}

} // namespace capture
