// Base64 (RFC 4648), strict: the protocol's texts are decoded exactly, never
// leniently (no white space, no stray padding, no non-zero trailing bits).
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tarvo {

enum class B64Alphabet { standard, urlSafe };  // "+/" or "-_"
enum class B64Padding { required, forbidden };

std::string b64Encode(std::string_view bytes, B64Alphabet alphabet = B64Alphabet::standard,
                      B64Padding padding = B64Padding::required);
Result<std::string> b64Decode(std::string_view text, B64Alphabet alphabet, B64Padding padding);

}  // namespace tarvo
