#pragma once
// The token split rule used for request lines, paths, queries, credentials
// and stream names: tokens are the maximal runs of characters not in
// `separators`; empty tokens never appear.

#include <string>
#include <string_view>
#include <vector>

namespace cipher {

std::vector<std::string> splitTokens(std::string_view text, std::string_view separators);

} // namespace cipher
