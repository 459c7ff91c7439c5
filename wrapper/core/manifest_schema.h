// The manifest's members: their names and their strict readers, the one
// place that both the launcher (manifest.h) and the publisher's tool know
// them from. A new member is added here, with its reader; what acts on it is
// the update policy (update_policy.h).
//
// Members:
//   "version"                  the release's version (version.h compares them)
//   "update_type"              carried; nothing acts on it
//   "min_version"              an installed copy older than this must be replaced
//   "download_url_<platform>"  the archive of the platform's payload
//   "checksum_<platform>"      its SHA-256, in hex
//   "size_<platform>"          its length in bytes, a whole number from 0 up
//
// Pure functions of their arguments; any thread. The readers never throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace tarvo::schema {

inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kUpdateType = "update_type";
inline constexpr std::string_view kMinVersion = "min_version";

// The members that name one platform's archive, for the platform tag `platform`.
inline std::string downloadUrl(std::string_view platform) { return "download_url_" + std::string(platform); }
inline std::string checksum(std::string_view platform) { return "checksum_" + std::string(platform); }
inline std::string size(std::string_view platform) { return "size_" + std::string(platform); }

// A text member: its text when it is a JSON string; "" when it is missing or
// anything else, which the roads treat as not given.
inline std::string text(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "size_<platform>": -1 when absent. Anything but a whole number from 0 up
// fails with why, since a bound read wrongly would cut a good download; the
// manifest's reader refuses the whole manifest then.
inline Result<std::int64_t> archiveSize(const nlohmann::json& object, std::string_view platform) {
    const std::string name = size(platform);
    const auto it = object.is_object() ? object.find(name) : object.end();
    if (!object.is_object() || it == object.end()) return std::int64_t{-1};
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail(name + " is not a whole number of bytes");
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
}

}  // namespace tarvo::schema
