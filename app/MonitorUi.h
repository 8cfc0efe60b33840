#pragma once
// What the program's core asks of its user interface: the windows of a
// desktop session, or the console of a headless one. Called on the UI
// thread only, except post().

#include "app/NoticeTexts.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

struct AccountInput {
    std::string user;
    std::string password;
};

class MonitorUi {
public:
    virtual ~MonitorUi() = default;

    // Shows a notice; true when the user chose OK (always for OK-only ones).
    virtual bool showNotice(const NoticeText& notice) = 0;
    // The sign-in dialog with the stored values filled in; empty when the
    // user closed it without signing in.
    virtual std::optional<AccountInput> askAccount(const std::string& user, const std::string& password) = 0;
    // The wait cursor while the service is asked.
    virtual void setBusy(bool busy) = 0;
    // The camera drop-down list and the text its shown entry begins with
    // (none: no selection).
    virtual void showCameraList(const std::vector<std::string>& entries, const std::optional<std::string>& shown) = 0;
    // Opens a web page of the service for the user.
    virtual void openPage(const std::string& url) = 0;
    // The shutdown sequence has run: remove the tray icon, end the event loop.
    virtual void closeProgram() = 0;
    // Runs `task` on the UI thread soon. Any thread.
    virtual void post(std::function<void()> task) = 0;
};

} // namespace app
