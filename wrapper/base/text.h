// Texts as the system reads them back from files and from other programs:
// marker files, records and a tool's output, with white space around them.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

namespace text_detail {

// Whether a Unicode White_Space code point, as UTF-8, begins at `s[i]`; its
// length in `len` (1 when none does).
inline bool isSpaceAt(std::string_view s, std::size_t i, std::size_t& len) {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = u(i);
    len = 1;
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return len = 2, true;
    if (i + 2 >= s.size()) return false;
    const unsigned c1 = u(i + 1), c2 = u(i + 2);
    len = 3;
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return true;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return true;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return true;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return true;  // U+3000
    len = 1;
    return false;
}

// Start of the UTF-8 character that ends just before `end`.
inline std::size_t lastCharStart(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace text_detail

// The text without leading and trailing Unicode white space.
inline std::string trimSpace(std::string_view text) {
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && text_detail::isSpaceAt(text, begin, len)) begin += len;
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = text_detail::lastCharStart(text, end);
        if (!text_detail::isSpaceAt(text, start, len) || start + len != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace tarvo
