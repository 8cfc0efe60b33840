#pragma once
// The user configuration table: the contents of the user configuration file
// ("./Sentrel_RevUvorad_User_Config.ini", section "Configurations") as an
// ordered map from key to value, with the user-config lock that guards it.
//
// The table holds clear text. On disk PASSWORD, CAMERA_PASSWORD and
// CAMERA_USERNAME are enciphered and written as upper-case hexadecimal; load
// deciphers them and save enciphers them again.
//
// Owned by MonitoringCore, loaded and saved on the UI thread; shared with
// the threads that read the camera credentials (HTTP server, RTSP server). Every method takes the lock itself;
// hold lock() across several calls that must see one state.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class UserConfigTable {
public:
    using Entries = std::map<std::string, std::string, std::less<>>;

    static constexpr std::string_view kFileName = "./Sentrel_RevUvorad_User_Config.ini";
    static constexpr std::string_view kSection = "Configurations";
    // Keys whose values are kept enciphered on disk.
    static constexpr std::string_view kProtectedKeys[] = { "PASSWORD", "CAMERA_PASSWORD", "CAMERA_USERNAME" };

    // The user-config lock. Recursive, so a holder can still call the
    // methods below.
    std::recursive_mutex& lock() const { return lock_; }

    std::optional<std::string> find(std::string_view key) const;
    // The value of key, or "" when the key is missing.
    std::string value(std::string_view key) const;
    bool contains(std::string_view key) const;
    void set(std::string_view key, std::string value);
    void erase(std::string_view key);
    Entries entries() const;

    // Reads every key of the file's section into the table (replacing the
    // values of keys already there), deciphers the protected values, and
    // appends the names in CAMERAS (split at ";", empty pieces skipped) to
    // cameraNames when given. A protected key missing from the file is set
    // to "". True only when all three protected values decipher to
    // non-empty text. A missing or unreadable file adds only those three
    // empty keys (false).
    bool load(std::string_view path, std::vector<std::string>* cameraNames = nullptr);

    // Writes every entry into the file's section, the protected ones
    // enciphered; keys that are not in the table stay in the file as they
    // are. Each key is written through a temporary file and a rename. False
    // when a key could not be written (the others are still written).
    bool save(std::string_view path) const;

private:
    mutable std::recursive_mutex lock_;
    Entries entries_; // guarded by lock_
};

} // namespace app
