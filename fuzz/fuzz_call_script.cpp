// The script that carries a text to the page: any bytes (server texts, error
// messages, paths) must arrive as exactly one JSON string literal that reads
// back as the text, with bytes that are not UTF-8 shown as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "splash.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 decoding as browsers do it (one U+FFFD for each maximal invalid
// subsequence), written out independently of the JSON writer, giving UTF-8.
std::string asBrowsersRead(std::string_view bytes) {
    std::string out;
    std::size_t needed = 0, seen = 0, start = 0;
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            start = i;
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
            } else {
                out += kReplacement;
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The sequence breaks off here; this byte starts afresh.
            needed = seen = 0;
            lower = 0x80, upper = 0xBF;
            out += kReplacement;
            --i;
            continue;
        }
        lower = 0x80, upper = 0xBF;
        if (++seen == needed) {
            out.append(bytes.substr(start, i + 1 - start));
            needed = seen = 0;
        }
    }
    if (needed != 0) out += kReplacement;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view argument(reinterpret_cast<const char*>(data), size);
    const std::string script = tarvo::callScript("setStatus", argument);

    constexpr std::string_view kOpen = "setStatus(";
    FUZZ_CHECK(script.starts_with(kOpen) && script.ends_with(')'));
    const std::string_view literal = std::string_view(script).substr(kOpen.size(), script.size() - kOpen.size() - 1);
    FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');

    // No raw control character, line feed and carriage return included: the
    // literal stays on one line. (U+2028 and U+2029 may stand raw: string
    // literals take them since ES2019, and the page's engine does.)
    for (const char c : script) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);

    // One complete JSON string and nothing after it, so the call has exactly
    // one argument, and that argument is the text as the page reads it.
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(literal);
    } catch (const nlohmann::json::exception&) {
        FUZZ_CHECK(!"the literal is valid JSON");
    }
    FUZZ_CHECK(value.is_string());
    FUZZ_CHECK(value.get<std::string>() == asBrowsersRead(argument));
    return 0;
}
