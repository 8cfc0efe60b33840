/*
 * Keeps the user configuration as a key-to-value map behind one recursive lock, which every method
 * takes for its own work. load copies the file's section into the map, splits the CAMERAS value
 * into camera names and deciphers the protected keys in place, so the map holds clear text. save
 * walks the map and enciphers only those keys on the way out. A caller that needs several calls to
 * see one state holds lock() across them.
 */
#include "app/UserConfig.h"

#include "cipher/StoredValue.h"
#include "platform/IniFile.h"

#include <algorithm>

namespace app {
namespace {

constexpr std::size_t kBufferBytes = 1024;

// A linear search over the three protected names; save uses it to decide which values to encipher.
bool isProtected(std::string_view key)
{
    const auto& keys = UserConfigTable::kProtectedKeys;
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

} // namespace

// Returns a copy made under the lock, so the result stays valid after another thread changes or
// erases the key.
std::optional<std::string> UserConfigTable::find(std::string_view key) const
{
    std::lock_guard guard(lock_);
    // The std::less<> comparator lets the string_view be looked up without building a std::string.
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

std::string UserConfigTable::value(std::string_view key) const
{
    // A missing key and a key stored with an empty value both give "" here; use find or contains
    // to tell them apart.
    return find(key).value_or(std::string());
}

bool UserConfigTable::contains(std::string_view key) const
{
    std::lock_guard guard(lock_);
    return entries_.find(key) != entries_.end();
}

void UserConfigTable::set(std::string_view key, std::string value)
{
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(std::string(key), std::move(value));
}

void UserConfigTable::erase(std::string_view key)
{
    std::lock_guard guard(lock_);
    if (const auto it = entries_.find(key); it != entries_.end())
        entries_.erase(it);
}

UserConfigTable::Entries UserConfigTable::entries() const
{
    std::lock_guard guard(lock_);
    return entries_;
}

bool UserConfigTable::load(std::string_view path, std::vector<std::string>* cameraNames)
{
    const platform::IniFile file(path);
    std::lock_guard guard(lock_);
    // Keys read from the file overwrite the table's values, while keys that are only in the table
    // keep theirs.
    for (const std::string& name : file.keyNames(kSection, kBufferBytes))
        entries_.insert_or_assign(name, file.readString(kSection, name, "", kBufferBytes));

    if (const auto cameras = entries_.find(std::string_view("CAMERAS")); cameras != entries_.end() && cameraNames) {
        std::string_view rest = cameras->second;
        while (!rest.empty()) {
            // For "a;;b": end is 1, so "a" is kept and rest becomes ";b". Then end is 0, so
            // nothing is kept and rest becomes "b". Then find gives npos, end is clipped to 1, "b"
            // is kept and rest ends empty.
            const auto end = std::min(rest.find(';'), rest.size());
            if (end > 0)
                cameraNames->emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }

    // Every protected value is deciphered even after one has failed: a value
    // left enciphered in the table would be enciphered a second time by the
    // next save and be lost.
    bool complete = true;
    for (std::string_view key : kProtectedKeys) {
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            // The key is added as "" so that every protected key is present afterwards, and the
            // load reports itself incomplete.
            entries_.emplace(std::string(key), std::string());
            complete = false;
            continue;
        }
        // The value is replaced in place; an empty deciphered value counts as incomplete.
        it->second = cipher::decipherStoredValue(it->second);
        if (it->second.empty())
            complete = false;
    }
    return complete;
}

bool UserConfigTable::save(std::string_view path) const
{
    const platform::IniFile file(path);
    // The lock is held for the whole write, so the file gets a single state of the table.
    std::lock_guard guard(lock_);
    bool allWritten = true;
    for (const auto& [key, value] : entries_) {
        // Only this local copy is enciphered; the table itself keeps clear text.
        const std::string stored = isProtected(key) ? cipher::encipherStoredValue(value) : value;
        // One failed key does not stop the loop: the remaining keys are still written, and only
        // the result reports the failure.
        if (!file.writeString(kSection, key, stored))
            allWritten = false;
    }
    return allWritten;
}

} // namespace app
