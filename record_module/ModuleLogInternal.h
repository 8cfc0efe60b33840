#pragma once
// The name the module's log lines carry: "fetchReel.cgi", as users and their
// log filters have always seen it, not the folder's name.

#include <string_view>

namespace record_module {

inline constexpr std::string_view kLogName = "fetchReel.cgi";

} // namespace record_module
