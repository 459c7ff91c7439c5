// The strict Base64 codec in all four forms, and the signature header's
// lenient URL-safe reading on top of it. Every byte string has exactly one
// encoding per form, so decoding and encoding must undo each other exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base64.h"
#include "check.h"
#include "manifest.h"

namespace {

using tarvo::B64Alphabet;
using tarvo::B64Padding;

constexpr std::string_view kIllegal = "illegal base64 data at input byte ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same input serves as encoded text and as raw bytes.
    const std::string input(reinterpret_cast<const char*>(data), size);

    for (const B64Alphabet alphabet : {B64Alphabet::standard, B64Alphabet::urlSafe}) {
        for (const B64Padding padding : {B64Padding::required, B64Padding::forbidden}) {
            const auto decoded = tarvo::b64Decode(input, alphabet, padding);
            if (decoded) {
                FUZZ_CHECK(tarvo::b64Encode(*decoded, alphabet, padding) == input);
            } else {
                const std::string& message = decoded.error().message();
                FUZZ_CHECK(message.starts_with(kIllegal));
                FUZZ_CHECK(std::stoull(message.substr(kIllegal.size())) <= input.size());
            }
            const std::string encoded = tarvo::b64Encode(input, alphabet, padding);
            const auto back = tarvo::b64Decode(encoded, alphabet, padding);
            FUZZ_CHECK(back && *back == input);
        }
    }

    // The header's reading accepts the canonical URL-safe text, unpadded or
    // padded, and nothing else.
    if (const auto raw = tarvo::b64urlDecode(input)) {
        std::string_view unpadded = input;
        while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
        FUZZ_CHECK(input.size() - unpadded.size() <= 2);
        FUZZ_CHECK(tarvo::b64Encode(*raw, B64Alphabet::urlSafe, B64Padding::forbidden) == unpadded);
    }
    for (const B64Padding padding : {B64Padding::required, B64Padding::forbidden}) {
        const auto raw = tarvo::b64urlDecode(tarvo::b64Encode(input, B64Alphabet::urlSafe, padding));
        FUZZ_CHECK(raw && *raw == input);
    }
    return 0;
}
