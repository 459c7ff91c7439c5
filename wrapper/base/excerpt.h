// Text that came from outside (a server's error page, a parser's message that
// quotes what it read) cut to a size that an error, the event log and the
// splash can carry: its first bytes say what it is, the rest would only push
// the log's other lines out.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

inline constexpr std::size_t kExcerptBytes = 512;

// `text` when it fits in `limit` bytes; otherwise its first bytes up to that
// bound, cut where a UTF-8 character begins, followed by "…".
inline std::string excerpt(std::string_view text, std::size_t limit = kExcerptBytes) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back over continuation bytes (10xxxxxx) to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

}  // namespace tarvo
