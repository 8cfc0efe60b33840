/*
 * Answers the core's UI requests without a user. Notices are logged, exit confirmations are
 * accepted, no account is ever entered, and camera lists and pages are printed. post and
 * closeProgram only change the queue and flag under lock_ and wake run, which executes queued
 * tasks on its calling thread.
 */
#include "app/ConsoleUi.h"

#include "platform/Log.h"

#include <chrono>
#include <cstdio>

namespace app {

bool ConsoleUi::showNotice(const NoticeText& notice)
{
    // Returning true lets accountFlow shut down after askAccount yields nothing.
    if (notice.buttons == NoticeButtons::OkCancel)
        return true; // nobody to ask: a headless exit is meant
    platform::logf(platform::LogLevel::Warning, "app", "[%s] %s", notice.caption.c_str(), notice.text.c_str());
    return true;
}

std::optional<AccountInput> ConsoleUi::askAccount(const std::string&, const std::string&)
{
    // An account comes only from --login, which the core signs in with
    // itself.
    return std::nullopt;
}

void ConsoleUi::showCameraList(const std::vector<std::string>& entries, const std::optional<std::string>& shown)
{
    std::printf("Cameras:");
    for (const auto& entry : entries)
        std::printf(" [%s]%s", entry.c_str(), shown && entry.rfind(*shown, 0) == 0 ? "*" : "");
    std::printf(entries.empty() ? " none\n" : "\n");
    std::fflush(stdout);
}

void ConsoleUi::openPage(const std::string& url)
{
    std::printf("Service page: %s\n", url.c_str());
    std::fflush(stdout);
}

void ConsoleUi::closeProgram()
{
    std::lock_guard lock(lock_);
    closed_ = true;
    wake_.notify_all();
}

void ConsoleUi::post(std::function<void()> task)
{
    std::lock_guard lock(lock_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

bool ConsoleUi::run(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(lock_);
    for (;;) {
        // The closed flag is checked before the queue, so tasks still queued at close are not run.
        if (closed_)
            return true;
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs with the lock released, so it can post further tasks or call
            // closeProgram without deadlocking.
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (timeoutMs < 0)
            wake_.wait(lock);
        else if (wake_.wait_until(lock, deadline) == std::cv_status::timeout)
            return closed_;
    }
}

} // namespace app
