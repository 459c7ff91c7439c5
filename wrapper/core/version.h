// Version texts: read leniently as three numbers and compared field by field.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvo {

// Up to three "."-separated decimal numbers, an optional leading "v" dropped;
// whatever cannot be read counts as 0, overflow as INT64_MAX. Never fails.
std::array<std::int64_t, 3> splitVer(std::string_view text);

// Whether `candidate` is newer than `current`; always true for an empty current.
bool isNewer(std::string_view current, std::string_view candidate);

}  // namespace tarvo
