/*
 * Splits text into the runs between separators; with "," as separator, ",a,,b" gives "a" and "b".
 */
#include "cipher/TokenSplit.h"

namespace cipher {

std::vector<std::string> splitTokens(std::string_view text, std::string_view separators)
{
    std::vector<std::string> tokens;
    std::size_t pos = text.find_first_not_of(separators);
    while (pos != std::string_view::npos) {
        const std::size_t end = text.find_first_of(separators, pos);
        // For the last token end is npos, and substr stops at the text's end.
        tokens.emplace_back(text.substr(pos, end - pos));
        if (end == std::string_view::npos)
            break;
        pos = text.find_first_not_of(separators, end);
    }
    return tokens;
}

} // namespace cipher
