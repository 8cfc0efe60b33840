#pragma once
// The seam between the program and its windows. The windows live in a module
// of their own (Sentrel_RevUvorad_window.so, loaded only for a windowed run),
// so a headless program maps no Qt library. Qt-free on both sides: the
// module sees the program only through these interfaces.

#include "app/MonitorUi.h"

#include <cstddef>
#include <functional>
#include <string>

namespace app {

// What the windows show of the running program. Any thread.
class ProgramView {
public:
    virtual ~ProgramView() = default;

    // The status line of the moment.
    virtual std::string statusLine() = 0;
    // Calls `listener` with each new status line, on the thread that changed
    // the status, until unwatchStatus(id) has returned.
    virtual std::size_t watchStatus(std::function<void(const std::string&)> listener) = 0;
    virtual void unwatchStatus(std::size_t id) = 0;
    // Copies the newest camera picture (BGR bytes, `height` rows of
    // `bytesPerLine`) into `into` under the frame lock. False before the
    // first frame or when the picture has another size.
    virtual bool copyPicture(unsigned char* into, std::size_t bytesPerLine, int width, int height) = 0;
};

// What the windows ask the running program to do. UI thread.
class ProgramActions {
public:
    virtual ~ProgramActions() = default;

    // The start-up check, once, a moment after the event loop runs.
    virtual void startUp() = 0;
    // The user confirmed the exit.
    virtual void shutdown() = 0;
    virtual void openHelpPage() = 0;
    virtual void openLoginPage() = 0;
    virtual void openRegistrationPage() = 0;
    // The camera list is opening: refill it now.
    virtual void refreshCameraList() = 0;
    virtual void changeCamera(int row) = 0;
};

// The windowed face: the skinned main window, the tray icon, the sign-in
// dialog and message boxes. Made on the thread that becomes the UI thread;
// used there only, except post().
class WindowFace : public MonitorUi {
public:
    // Hides the main window to the tray, calls actions.startUp() after
    // `startDelayMs` and runs the event loop until closeProgram(). The
    // window shows `view` and reports to `actions` only within this call.
    virtual void run(ProgramView& view, ProgramActions& actions, int startDelayMs) = 0;
};

// The module's one entry point: the face with its Qt application built from
// the command line (Qt's own options such as -platform are taken from it;
// `argc` must outlive the face). The caller owns the face; nullptr when Qt
// could not start. No exception leaves it.
using MakeWindowFace = WindowFace*(int* argc, char** argv);
inline constexpr const char* kMakeWindowFaceName = "sentrel_make_window_face";
inline constexpr const char* kWindowModuleName = "Sentrel_RevUvorad_window.so";

} // namespace app
