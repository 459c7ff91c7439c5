/*
 * Looks up header fields by name in any letter case, and drains a pulled body into one string.
 */
#include "http.h"

#include <array>
#include <strings.h>

namespace tarvo {

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    // Lengths must agree first: strncasecmp over n.size() alone would let "Content" match
    // "Content-Length".
    for (const auto& [n, v] : fields_)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
}

Result<std::string> readAll(HttpBody& body) {
    std::string out;
    std::array<char, 16384> chunk;
    for (;;) {
        auto n = body.read(chunk);
        // A failure midway drops the bytes already gathered.
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return out;
        out.append(chunk.data(), *n);
    }
}

}  // namespace tarvo
