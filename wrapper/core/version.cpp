#include "version.h"

#include <limits>

namespace tarvo {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One piece: non-digits stripped from both ends, the rest read as a decimal
// number. Non-digits inside the number make it 0, unless the number already
// overflowed 2^64 − 1 before them; anything above INT64_MAX reads as INT64_MAX.
std::int64_t readPiece(std::string_view piece) {
    std::size_t begin = 0, end = piece.size();
    while (begin < end && !isDigit(piece[begin])) ++begin;
    while (end > begin && !isDigit(piece[end - 1])) --end;
    std::uint64_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!isDigit(piece[i])) return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(piece[i] - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kMax;
        n = n * 10 + d;
    }
    return n > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n);
}

}  // namespace

std::array<std::int64_t, 3> splitVer(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::int64_t, 3> parts{0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
        parts[i] = readPiece(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

bool isNewer(std::string_view current, std::string_view candidate) {
    if (current.empty()) return true;
    return splitVer(candidate) > splitVer(current);
}

}  // namespace tarvo
