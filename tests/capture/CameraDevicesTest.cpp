// Finding a camera again after it was plugged in again: its stable identity
// and the match against a fresh camera list.

#include "capture/CameraDevices.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using capture::CameraDevice;
namespace fs = std::filesystem;

// The scratch folder is laid out as a device folder would be: plain files for the nodes, with
// relative links under v4l/by-id and v4l/by-path. A by-id link that resolves to the given node
// becomes "by-id:" followed by the link name.
TEST(CameraIdentity, TheByIdLinkThatPointsToTheNode)
{
    sentrel::testing::ScratchFolder dev;
    for (const char* node : { "video0", "video1", "video2" })
        std::ofstream(dev / node) << "";
    fs::create_directories(dev / "v4l" / "by-id");
    fs::create_directories(dev / "v4l" / "by-path");
    fs::create_symlink("../../video2", dev / "v4l" / "by-id" / "usb-Acme_Cam_123-video-index0");
    fs::create_symlink("../../video1", dev / "v4l" / "by-id" / "usb-Other_Cam-video-index1");
    // The by-path link also resolves to video2, yet the expected identity for video2 is still its
    // by-id form.
    fs::create_symlink("../../video2", dev / "v4l" / "by-path" / "pci-0000:00:14.0-usb-0:1:1.0-video-index0");

    const std::string folder = dev.path().string();
    EXPECT_EQ(capture::v4l2Identity(folder, (dev / "video2").string(), "usb-0000:00:14.0-1", "Acme Cam"),
        "by-id:usb-Acme_Cam_123-video-index0");
    EXPECT_EQ(capture::v4l2Identity(folder, (dev / "video1").string(), "usb-0000:00:14.0-2", "Other"),
        "by-id:usb-Other_Cam-video-index1");
    // No link to it (a built-in camera without a serial, a missing by-id
    // folder): the bus position and the card name.
    EXPECT_EQ(capture::v4l2Identity(folder, (dev / "video0").string(), "usb-0000:00:14.0-3", "Integrated Camera"),
        "bus:usb-0000:00:14.0-3|Integrated Camera");
    // When the folder has no v4l links at all, the identity falls back to the same "bus:" form:
    // the bus text, then "|", then the card name.
    EXPECT_EQ(capture::v4l2Identity((dev / "none").string(), (dev / "video2").string(), "platform:x", "Cam"),
        "bus:platform:x|Cam");
}

// findCamera matches on identity rather than on node or card name, and a match returns the fresh
// list's entry, which carries the new location.
TEST(CameraIdentity, FindsTheSameCameraInAFreshList)
{
    using Kind = CameraDevice::Kind;
    const CameraDevice acme { Kind::V4l2, "/dev/video0", "Acme Cam", "by-id:usb-Acme_Cam_123-video-index0" };
    const CameraDevice builtIn { Kind::V4l2, "/dev/video2", "Integrated Camera", "bus:usb-3|Integrated Camera" };
    const CameraDevice file { Kind::Configured, "clip.mp4", "clip.mp4", "" };

    struct Case {
        const char* what;
        std::vector<CameraDevice> fresh;
        CameraDevice wanted;
        std::optional<std::string> location; // where it is found, if it is
    };
    // Each case gives a fresh list, the wanted device and its expected location. A configured
    // source is found by its text only among configured entries: a V4l2 entry with the same text
    // does not match.
    const Case cases[] = {
        { "plugged in again under another node",
            { { Kind::V4l2, "/dev/video0", "Integrated Camera", "bus:usb-3|Integrated Camera" },
                { Kind::V4l2, "/dev/video4", "Acme Cam", "by-id:usb-Acme_Cam_123-video-index0" } },
            acme, "/dev/video4" },
        { "another camera took its node",
            { { Kind::V4l2, "/dev/video0", "Integrated Camera", "bus:usb-3|Integrated Camera" } }, acme, std::nullopt },
        { "same card name, another camera",
            { { Kind::V4l2, "/dev/video0", "Acme Cam", "by-id:usb-Acme_Cam_999-video-index0" } }, acme, std::nullopt },
        { "found by bus and card", { acme, { Kind::V4l2, "/dev/video6", "Integrated Camera", builtIn.identity } },
            builtIn, "/dev/video6" },
        { "other bus, same card", { { Kind::V4l2, "/dev/video2", "Integrated Camera", "bus:usb-4|Integrated Camera" } },
            builtIn, std::nullopt },
        { "not plugged in", {}, acme, std::nullopt },
        { "a source by its text", { acme, file }, file, "clip.mp4" },
        { "a source is no device", { { Kind::V4l2, "clip.mp4", "clip.mp4", "bus:|clip.mp4" } }, file, std::nullopt },
    };
    for (const auto& c : cases) {
        const auto found = capture::findCamera(c.fresh, c.wanted);
        // Whether a device is found must agree with whether a location is expected.
        ASSERT_EQ(found.has_value(), c.location.has_value()) << c.what;
        if (found) {
            // A match gives the location from the fresh list, while the identity stays the wanted
            // one.
            EXPECT_EQ(found->location, *c.location) << c.what;
            EXPECT_EQ(found->identity, c.wanted.identity) << c.what;
        }
    }
}

} // namespace
