#pragma once
// The clip files of the record module on disk: their names, the exclusive
// reservation of a new one, an owner that deletes it on every path, and the
// removal of files a killed run left behind. Kept apart from the encoder and
// the upload so the main program can clean up at start without linking them.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace record_module {

// "prebuffer_" H "-" M "-" S "_" milliseconds ".mp4", numbers without
// leading zeros.
std::string clipFileName(const std::tm& localTime, int milliseconds);

// Whether name is one a clip file gets: clipFileName's form, optionally with
// the "_2", "_3"... that reserveClipFile adds before ".mp4".
bool isClipFileName(std::string_view name);

// Creates an empty file in folder named clipFileName(now); if a clip of
// another request took that name in the same millisecond, a "_2", "_3"...
// before ".mp4" keeps the two apart. Empty path when no file can be made.
std::filesystem::path reserveClipFile(const std::filesystem::path& folder);

// Owns a reserved clip file: deletes it when destroyed, however the
// recording ended (an exception included). Move-only; one thread.
class ReservedClipFile {
public:
    ReservedClipFile() = default;
    explicit ReservedClipFile(std::filesystem::path path)
        : path_(std::move(path))
    {
    }
    ~ReservedClipFile() { remove(); }
    ReservedClipFile(ReservedClipFile&& other) noexcept
        : path_(std::exchange(other.path_, {}))
    {
    }
    ReservedClipFile& operator=(ReservedClipFile&& other) noexcept;
    ReservedClipFile(const ReservedClipFile&) = delete;
    ReservedClipFile& operator=(const ReservedClipFile&) = delete;

    // reserveClipFile(folder), owned; empty when no file could be made.
    static ReservedClipFile reserve(const std::filesystem::path& folder);

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }

    // Deletes the file now (a missing file is no error).
    void remove() noexcept;

private:
    std::filesystem::path path_;
};

// Deletes the clip files (isClipFileName) directly in folder and gives how
// many were deleted. Run at program start, before any clip request: a file
// there then belongs to an earlier run that was killed while encoding or
// uploading it. Other files and folders are left alone.
int removeLeftoverClips(const std::filesystem::path& folder);

} // namespace record_module
