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
//   "serial"                   grows with every manifest the publisher signs: a
//                              JSON integer from 1 to 2^53-1; absent counts as 0
//   "expires"                  "YYYY-MM-DDTHH:MM:SSZ": past it the manifest
//                              installs nothing; absent never expires
//   "rollout"                  {"start": <time as "expires">, "hours": 1..8760}:
//                              the share of installations that may stage it
//                              grows from 0 at "start" to all "hours" later
//   "halted"                   true or false: no installation stages it any more
//   "index_<platform>"         {"sha256": hex, "offset": n, "length": n}: the
//                              per-file index (payload_index.h) inside the
//                              platform's archive, its SHA-256 and where its
//                              bytes lie; absent: the archive has none
//
// A member above that is present but malformed fails its reader, and the
// manifest's reader refuses the whole manifest: a malformed "halted" must
// never read as "not halted", nor a malformed "expires" as "never".
//
// The readers' failures are the program's own words, in Turkish like every
// other, the member's name kept as it is written in the manifest.
//
// Pure functions of their arguments; any thread. The readers never throw.
// The writers (at the end) are the publisher's tool's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "error.h"

namespace tarvo::schema {

inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kUpdateType = "update_type";
inline constexpr std::string_view kMinVersion = "min_version";
inline constexpr std::string_view kSerial = "serial";
inline constexpr std::string_view kExpires = "expires";
inline constexpr std::string_view kRollout = "rollout";
inline constexpr std::string_view kRolloutStart = "start";
inline constexpr std::string_view kRolloutHours = "hours";
inline constexpr std::string_view kHalted = "halted";

// The highest serial: the largest integer a JSON reader anywhere holds exactly.
inline constexpr std::int64_t kMaxSerial = (std::int64_t{1} << 53) - 1;
// The longest ramp: a year.
inline constexpr std::int64_t kMaxRolloutHours = 8760;

using UtcSeconds = std::chrono::sys_seconds;

// "YYYY-MM-DDTHH:MM:SSZ", exactly: UTC, no fraction, no offset, a real date.
inline std::optional<UtcSeconds> parseUtcTime(std::string_view text) {
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t digits) -> int {
        int n = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
              se = number(17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                           std::chrono::day(static_cast<unsigned>(d))};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
}

// The same form, for what the publisher writes and the status tool shows.
inline std::string formatUtcTime(UtcSeconds t) {
    const auto days = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss<std::chrono::seconds> time(t - days);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return out;
}

// A staged rollout as "rollout" gives it.
struct Rollout {
    UtcSeconds start;
    std::int64_t hours = 0;
    bool operator==(const Rollout&) const = default;
};

// The members that name one platform's archive, for the platform tag `platform`.
inline std::string downloadUrl(std::string_view platform) { return "download_url_" + std::string(platform); }
inline std::string checksum(std::string_view platform) { return "checksum_" + std::string(platform); }
inline std::string size(std::string_view platform) { return "size_" + std::string(platform); }
inline std::string index(std::string_view platform) { return "index_" + std::string(platform); }
inline constexpr std::string_view kIndexSha256 = "sha256";
inline constexpr std::string_view kIndexOffset = "offset";
inline constexpr std::string_view kIndexLength = "length";

// Where the archive's per-file index lies, as "index_<platform>" gives it.
struct IndexPlace {
    std::string sha256;  // 64 lower-case hex digits
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool operator==(const IndexPlace&) const = default;
};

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
        return fail(name + " bir bayt sayısı (0 ya da daha büyük bir tam sayı) değil");
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
}

namespace detail {
inline const nlohmann::json* find(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}
// A JSON integer as written: a number without fraction or exponent. The
// reader keeps such a number as an integer, and anything with "." or "e" as
// a float, which is refused even when its value is whole.
inline std::optional<std::int64_t> integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}
inline Result<UtcSeconds> utcTime(const nlohmann::json& value, const std::string& name) {
    if (!value.is_string()) return fail(name + " bir zaman (YYYY-MM-DDTHH:MM:SSZ) değil");
    auto t = parseUtcTime(value.get<std::string>());
    if (!t) return fail(name + " bir zaman (YYYY-MM-DDTHH:MM:SSZ) değil");
    return *t;
}
}  // namespace detail

// "serial": 0 when absent, which is lower than any serial.
inline Result<std::int64_t> serial(const nlohmann::json& object) {
    const nlohmann::json* value = detail::find(object, kSerial);
    if (value == nullptr) return std::int64_t{0};
    const auto n = detail::integer(*value);
    if (!n || *n < 1 || *n > kMaxSerial) return fail("serial 1 ile 2^53-1 arasında bir tam sayı değil");
    return *n;
}

// "expires": nothing when absent (never expires).
inline Result<std::optional<UtcSeconds>> expires(const nlohmann::json& object) {
    const nlohmann::json* value = detail::find(object, kExpires);
    if (value == nullptr) return std::optional<UtcSeconds>();
    auto t = detail::utcTime(*value, std::string(kExpires));
    if (!t) return propagate(t);
    return std::optional<UtcSeconds>(*t);
}

// "rollout": nothing when absent (everyone at once).
inline Result<std::optional<Rollout>> rollout(const nlohmann::json& object) {
    const nlohmann::json* value = detail::find(object, kRollout);
    if (value == nullptr) return std::optional<Rollout>();
    if (!value->is_object()) return fail("rollout bir nesne değil");
    const nlohmann::json* start = detail::find(*value, kRolloutStart);
    const nlohmann::json* hours = detail::find(*value, kRolloutHours);
    if (start == nullptr || hours == nullptr) return fail("rollout start ve hours içermeli");
    auto t = detail::utcTime(*start, "rollout.start");
    if (!t) return propagate(t);
    const auto h = detail::integer(*hours);
    if (!h || *h < 1 || *h > kMaxRolloutHours) return fail("rollout.hours 1 ile 8760 arasında bir tam sayı değil");
    return std::optional<Rollout>(Rollout{*t, *h});
}

// "halted": false when absent; anything but true or false fails.
inline Result<bool> halted(const nlohmann::json& object) {
    const nlohmann::json* value = detail::find(object, kHalted);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return fail("halted true ya da false değil");
    return value->get<bool>();
}

// "index_<platform>": nothing when absent (the archive has no index).
inline Result<std::optional<IndexPlace>> indexPlace(const nlohmann::json& object, std::string_view platform) {
    const std::string name = index(platform);
    const nlohmann::json* value = detail::find(object, name);
    if (value == nullptr) return std::optional<IndexPlace>();
    const auto bad = [&] { return fail(name + " {\"sha256\": hex, \"offset\": n, \"length\": n} biçiminde değil"); };
    if (!value->is_object()) return bad();
    const nlohmann::json* digest = detail::find(*value, kIndexSha256);
    const nlohmann::json* offset = detail::find(*value, kIndexOffset);
    const nlohmann::json* length = detail::find(*value, kIndexLength);
    if (digest == nullptr || offset == nullptr || length == nullptr || !digest->is_string()) return bad();
    IndexPlace place{digest->get<std::string>(), 0, 0};
    if (place.sha256.size() != 64 ||
        place.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bad();
    const auto o = detail::integer(*offset);
    const auto l = detail::integer(*length);
    if (!o || !l || *o < 0 || *l < 1) return bad();
    place.offset = *o;
    place.length = *l;
    return std::optional<IndexPlace>(std::move(place));
}

// Writers --------------------------------------------------------------------
//
// The members as the publisher's tool writes them, each in the form that its
// reader above takes back. A manifest keeps its members in the order they are
// written (ordered_json): its bytes are what is signed, so a writer never
// reorders what is there.

// "download_url_<platform>", "checksum_<platform>" (hex) and "size_<platform>", in this order.
inline void writeArchive(nlohmann::ordered_json& m, std::string_view platform, std::string_view url,
                         std::string_view sha256Hex, std::uint64_t bytes) {
    m[downloadUrl(platform)] = url;
    m[checksum(platform)] = sha256Hex;
    m[size(platform)] = bytes;
}

inline void writeIndexPlace(nlohmann::ordered_json& m, std::string_view platform, const IndexPlace& place) {
    m[index(platform)] = {{std::string(kIndexSha256), place.sha256},
                          {std::string(kIndexOffset), place.offset},
                          {std::string(kIndexLength), place.length}};
}

inline void writeSerial(nlohmann::ordered_json& m, std::int64_t n) { m[std::string(kSerial)] = n; }

inline void writeExpires(nlohmann::ordered_json& m, UtcSeconds t) { m[std::string(kExpires)] = formatUtcTime(t); }

inline void writeRollout(nlohmann::ordered_json& m, const Rollout& r) {
    m[std::string(kRollout)] = {{std::string(kRolloutStart), formatUtcTime(r.start)},
                                {std::string(kRolloutHours), r.hours}};
}

inline void writeHalted(nlohmann::ordered_json& m, bool halted) { m[std::string(kHalted)] = halted; }

}  // namespace tarvo::schema
