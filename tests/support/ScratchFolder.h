/*
 * Gives each test a folder of its own under the system temporary directory and removes it, with
 * everything in it, when the ScratchFolder is destroyed. writeFile and readFile move whole files
 * as raw bytes. WorkingDirectoryGuard records the working directory when it is made and switches
 * back to it when it is destroyed.
 */
#pragma once
// A fresh temporary folder per test, removed with everything in it at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

namespace sentrel::testing {

class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
        // folder, so the pattern must be writable and end in exactly those six characters.
        std::string pattern = (std::filesystem::temp_directory_path() / "sentrel-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~ScratchFolder()
    {
        // Errors are dropped because a destructor must not throw, so a folder that cannot be
        // removed stays behind.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Restores the working directory at the end of a test that changes it.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard()
        : saved_(std::filesystem::current_path())
    {
    }
    ~WorkingDirectoryGuard()
    {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    std::filesystem::path saved_;
};

} // namespace sentrel::testing
