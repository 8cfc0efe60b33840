// The windowed face as the program gets it: loaded from the module beside
// the program through its one entry point, on Qt's offscreen platform. The
// test itself links no Qt, as the program does not.

#include "app/WindowModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A fixed status line for the window. watchStatus counts callers and hands out id 7, and
// unwatchStatus undoes a count only for id 7, so watching returns to 0 only when the window gives
// back the id it got.
class FixedView : public app::ProgramView {
public:
    std::string statusLine() override { return "Signed in as alice | Monitoring"; }
    std::size_t watchStatus(std::function<void(const std::string&)>) override
    {
        ++watching;
        return 7;
    }
    void unwatchStatus(std::size_t id) override
    {
        if (id == 7)
            --watching;
    }
    // Returning false reports no picture to copy.
    bool copyPicture(unsigned char*, std::size_t, int, int) override { return false; }

    std::atomic<int> watching { 0 };
};

// startUp() posts, from another thread, the task that closes the program.
class ClosingActions : public app::ProgramActions {
public:
    explicit ClosingActions(app::WindowFace& face)
        : face_(face)
    {
    }
    // Joins the posting thread so it never outlives the face or this object.
    ~ClosingActions() override
    {
        if (poster_.joinable())
            poster_.join();
    }
    void startUp() override
    {
        ++startUps;
        uiThread = std::this_thread::get_id();
        // The close is posted from a new thread and must still run on the UI thread.
        poster_ = std::thread([this] {
            face_.post([this] {
                closedOn = std::this_thread::get_id();
                face_.closeProgram();
            });
        });
    }
    void shutdown() override { }
    void openHelpPage() override { }
    void openLoginPage() override { }
    void openRegistrationPage() override { }
    void refreshCameraList() override { }
    void changeCamera(int) override { }

    int startUps = 0;
    std::thread::id uiThread;
    std::thread::id closedOn;

private:
    app::WindowFace& face_;
    std::thread poster_;
};

TEST(WindowModule, FaceRunsTheStartUpAfterTheDelayAndEndsOnClose)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "window_module_test";
    char* argv[] = { name, nullptr };
    // WINDOW_MODULE is a path defined for the build; the module is loaded from its folder.
    auto loaded = app::loadWindowFace(fs::path(WINDOW_MODULE).parent_path(), &argc, argv);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    app::WindowFace& face = loaded->face();
    // The camera list can be set before run() starts.
    face.showCameraList({ "Camera #1", "Camera #2" }, std::string("Camera #2"));

    FixedView view;
    ClosingActions actions(face);
    const auto start = std::chrono::steady_clock::now();
    // With 300 as the delay, run() must take at least 300 ms, call startUp once, and return once
    // the posted close runs.
    face.run(view, actions, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(actions.startUps, 1);
    EXPECT_EQ(actions.closedOn, actions.uiThread) << "posted tasks run on the UI thread";
    EXPECT_EQ(view.watching, 0) << "the window stops watching once run() returns";
}

TEST(WindowModule, AFolderWithoutTheModuleIsAFailureThatNamesIt)
{
    int argc = 1;
    char name[] = "window_module_test";
    char* argv[] = { name, nullptr };
    const auto loaded = app::loadWindowFace(fs::temp_directory_path() / "no-such-folder", &argc, argv);
    ASSERT_FALSE(loaded.ok());
    // The failure message must name the module file it looked for.
    EXPECT_NE(loaded.error().find("Sentrel_RevUvorad_window.so"), std::string::npos) << loaded.error();
}

} // namespace
