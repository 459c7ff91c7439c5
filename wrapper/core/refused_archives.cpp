#include "refused_archives.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datadir.h"
#include "line_records.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace tarvo {

namespace {

// Archives remembered, the oldest forgotten first. A manifest names one
// archive at a time; a few cover a publisher who goes back and forth.
constexpr std::size_t kMaxRefusedArchives = 8;

using Seconds = std::chrono::seconds;

std::int64_t secondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<Seconds>(t.time_since_epoch()).count();
}

bool within(const RefusedArchive& r, std::int64_t now) {
    return r.at <= now && now - r.at < std::chrono::duration_cast<Seconds>(kRefusalBackOff).count();
}

bool sameArchive(const RefusedArchive& r, std::string_view url, std::string_view checksum) {
    return r.url == url && equalsIgnoringAsciiCase(r.checksum, checksum);
}

}  // namespace

void rememberRefusedArchive(const UpdateLock&, const Store& store, std::string_view url,
                            std::string_view checksum, std::chrono::system_clock::time_point now) {
    // A text across lines, or a checksum with a space, could not be read back.
    if (url.empty() || checksum.empty() || url.find('\n') != std::string_view::npos ||
        checksum.find_first_of(" \n") != std::string_view::npos)
        return;
    const std::int64_t at = secondsOf(now);
    std::vector<RefusedArchive> kept;
    for (auto& r : refusedArchives(store))
        if (within(r, at) && !sameArchive(r, url, checksum)) kept.push_back(std::move(r));
    kept.push_back({at, std::string(checksum), std::string(url)});
    keepNewest(kept, kMaxRefusedArchives);
    std::string text;
    for (const auto& r : kept) text += std::to_string(r.at) + " " + r.checksum + " " + r.url + "\n";
    (void)writeFileAtomic(store.refusedArchives, text, kMarkerMode);
}

// A line that does not read as a refusal is skipped: the file is only ever
// written whole, so such a line is not ours to mend.
std::vector<RefusedArchive> refusedArchives(const Store& store) {
    std::vector<RefusedArchive> refusals;
    auto text = readFile(store.refusedArchives);
    if (!text) return refusals;
    forEachLine(*text, [&](std::string_view line) {
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) return;
        RefusedArchive r;
        const char* begin = line.data();
        if (auto [p, ec] = std::from_chars(begin, begin + first, r.at); ec != std::errc{} || p != begin + first) return;
        r.checksum = line.substr(first + 1, second - first - 1);
        r.url = line.substr(second + 1);
        if (r.checksum.empty() || r.url.empty()) return;
        refusals.push_back(std::move(r));
    });
    return refusals;
}

bool isRefusedArchive(std::span<const RefusedArchive> refused, std::string_view url, std::string_view checksum,
                      std::chrono::system_clock::time_point now) {
    const std::int64_t at = secondsOf(now);
    for (const auto& r : refused)
        if (sameArchive(r, url, checksum) && within(r, at)) return true;
    return false;
}

bool isRefusedArchive(const Store& store, std::string_view url, std::string_view checksum,
                      std::chrono::system_clock::time_point now) {
    return isRefusedArchive(refusedArchives(store), url, checksum, now);
}

}  // namespace tarvo
