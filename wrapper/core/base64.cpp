/*
 * Turns bytes into base64 and back, three bytes to four symbols, over either alphabet. Encoding
 * takes whole groups, then the one or two bytes left; decoding checks the length, then feeds
 * symbols through a bit accumulator, and refuses bad text with an offset instead of skipping
 * anything.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace tarvo {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(B64Alphabet alphabet) {
    return alphabet == B64Alphabet::standard ? kStandard : kUrlSafe;
}

// Maps each byte to its 6-bit value, or -1 when it is not in the alphabet.
std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
    std::array<std::int8_t, 256> table;
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

const std::array<std::int8_t, 256>& reverseTable(B64Alphabet alphabet) {
    // Both tables are built once, on the first call, which C++ makes thread-safe; the reference
    // returned stays valid afterwards.
    static const auto standard = reverse(kStandard);
    static const auto urlSafe = reverse(kUrlSafe);
    return alphabet == B64Alphabet::standard ? standard : urlSafe;
}

std::unexpected<Error> illegal(std::size_t offset) {
    return fail("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string b64Encode(std::string_view bytes, B64Alphabet alphabet, B64Padding padding) {
    const std::string_view sym = symbols(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += sym[v >> 18 & 63];
        out += sym[v >> 12 & 63];
        out += sym[v >> 6 & 63];
        out += sym[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: "A" (65) gives the symbol values 16 and 16, so
        // "QQ", then "==" when padding is required.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += sym[v >> 18 & 63];
        out += sym[v >> 12 & 63];
        if (rest == 2) out += sym[v >> 6 & 63];
        if (padding == B64Padding::required) out.append(3 - rest, '=');
    }
    return out;
}

Result<std::string> b64Decode(std::string_view text, B64Alphabet alphabet, B64Padding padding) {
    const auto& table = reverseTable(alphabet);
    std::size_t dataLen = text.size();
    // At most two '=' come off the end; a third stays in the data and is refused as a symbol
    // outside the alphabet.
    if (padding == B64Padding::required) {
        if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
        while (dataLen > 0 && text.size() - dataLen < 2 && text[dataLen - 1] == '=') --dataLen;
    }
    // A lone last symbol holds 6 bits, too few for a byte.
    if (dataLen % 4 == 1) return illegal(dataLen);

    std::string out;
    out.reserve(dataLen / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLen; ++i) {
        const std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return illegal(i);
        // Older bits may run off the top, since at most the low 12 are read. "QQ" makes 16 << 6 |
        // 16 = 1040 with 12 bits held: 1040 >> 4 gives 65, "A", and 4 zero bits stay over.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // The bits left over in the last symbol must be zero, so that every byte
    // string has exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal(dataLen - 1);
    // Padding, when required, must be exactly what the data length calls for.
    if (padding == B64Padding::required && text.size() - dataLen != (4 - dataLen % 4) % 4)
        return illegal(dataLen);
    return out;
}

}  // namespace tarvo
