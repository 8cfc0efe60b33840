/*
 * Names, reserves and clears away clip files on disk. A name is formatted from local time and
 * milliseconds, and isClipFileName parses that same shape back, attempt suffix included.
 * reserveClipFile creates the file for the current moment with exclusive creation, adding a suffix
 * when the name is taken. ReservedClipFile deletes the path it holds when destroyed or reassigned.
 * removeLeftoverClips deletes every regular file in a folder whose name parses as a clip name.
 */
#include "record_module/ClipFiles.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>

namespace record_module {
namespace {

constexpr std::string_view kPrefix = "prebuffer_";
constexpr std::string_view kSuffix = ".mp4";
// Attempt 1 uses the plain name, and attempts 2 to 100 add "_2" to "_100".
constexpr int kMaxNameAttempts = 100;

// Skips a run of 1 to maxDigits decimal digits; false when there is none.
bool skipNumber(std::string_view& text, std::size_t maxDigits)
{
    // The whole run is counted first, so a run longer than maxDigits fails instead of being split.
    // "123" with maxDigits 2 gives false and leaves text untouched.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > maxDigits)
        return false;
    text.remove_prefix(digits);
    return true;
}

bool skipChar(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

std::string clipFileName(const std::tm& localTime, int milliseconds)
{
    char name[64];
    std::snprintf(name, sizeof name, "prebuffer_%d-%d-%d_%d.mp4", localTime.tm_hour, localTime.tm_min, localTime.tm_sec,
        milliseconds);
    return name;
}

bool isClipFileName(std::string_view name)
{
    // The name must be longer than prefix and suffix together, so "prebuffer_.mp4" is rejected
    // before the middle is cut out.
    if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix
        || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // For "prebuffer_9-5-30_7_2.mp4" the middle is "9-5-30_7_2". Hour, minute and second take up
    // to two digits each and the milliseconds up to three, which leaves "_2".
    if (!skipNumber(middle, 2) || !skipChar(middle, '-') || !skipNumber(middle, 2) || !skipChar(middle, '-')
        || !skipNumber(middle, 2) || !skipChar(middle, '_') || !skipNumber(middle, 3))
        return false;
    // The attempt number of a name taken twice in one millisecond.
    if (skipChar(middle, '_') && !skipNumber(middle, 3))
        return false;
    return middle.empty();
}

std::filesystem::path reserveClipFile(const std::filesystem::path& folder)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The remainder of the epoch milliseconds is the millisecond within the second, 0 to 999.
    const int milliseconds
        = static_cast<int>(duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    const std::string name = clipFileName(local, milliseconds);
    // stem drops ".mp4", so attempt 3 becomes "prebuffer_9-5-30_7_3.mp4".
    const std::string stem = name.substr(0, name.size() - kSuffix.size());

    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const std::filesystem::path path
            = folder / (attempt == 1 ? name : stem + "_" + std::to_string(attempt) + std::string(kSuffix));
        // Exclusive creation: a clip recorded at the same moment by another
        // request must not be overwritten by this one.
        const platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        // The descriptor closes as soon as file leaves scope. Only the empty file on disk remains
        // as the reservation.
        if (file)
            return path;
        // Any error other than an existing name, such as a missing folder, ends the search with an
        // empty path. A hundred clashes also end it empty.
        if (errno != EEXIST)
            return {};
    }
    return {};
}

ReservedClipFile& ReservedClipFile::operator=(ReservedClipFile&& other) noexcept
{
    if (this != &other) {
        // The file this object held is deleted before it takes over other's path.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ReservedClipFile ReservedClipFile::reserve(const std::filesystem::path& folder)
{
    return ReservedClipFile(reserveClipFile(folder));
}

void ReservedClipFile::remove() noexcept
{
    if (path_.empty())
        return;
    // The error_code form keeps remove() from throwing, and the path is cleared even when removal
    // failed.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
}

int removeLeftoverClips(const std::filesystem::path& folder)
{
    int removed = 0;
    std::error_code error;
    // With the error_code forms, a missing or unreadable folder, or a failing step, stops the loop
    // and returns the count so far.
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& entry = *it;
        std::error_code typeError;
        // A failed type check counts as not a regular file, so the entry is skipped.
        if (!entry.is_regular_file(typeError) || !isClipFileName(entry.path().filename().string()))
            continue;
        std::error_code removeError;
        // Only files actually removed are counted. A file gone already returns false.
        if (std::filesystem::remove(entry.path(), removeError))
            ++removed;
    }
    return removed;
}

} // namespace record_module
