#pragma once
// The user interface of a headless run: notices go to standard error, no
// question is asked (the exit confirmation counts as OK, and nobody types
// an account), web pages are printed instead of opened. Tasks posted from
// other threads run on the thread that calls run().

#include "app/MonitorUi.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace app {

class ConsoleUi : public MonitorUi {
public:
    bool showNotice(const NoticeText& notice) override;
    std::optional<AccountInput> askAccount(const std::string& user, const std::string& password) override;
    void setBusy(bool) override { }
    void showCameraList(const std::vector<std::string>& entries, const std::optional<std::string>& shown) override;
    void openPage(const std::string& url) override;
    void closeProgram() override;
    void post(std::function<void()> task) override;

    // Runs posted tasks until closeProgram(). Waits at most `timeoutMs`
    // when given (the start-up delay); returns true once closed.
    bool run(int timeoutMs = -1);

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_; // guarded by lock_
    bool closed_ = false; // guarded by lock_
};

} // namespace app
