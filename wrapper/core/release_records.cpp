#include "release_records.h"

#include <charconv>
#include <vector>

#include "ascii.h"
#include "datadir.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

// 53 bits: every such number is exact as a double, so the draw reads back as
// the very value that was drawn.
constexpr int kDrawBits = 53;
constexpr double kDrawScale = 1.0 / static_cast<double>(std::uint64_t{1} << kDrawBits);
// Far more than kDrawsKept lines; a bigger file is no record of ours.
constexpr std::size_t kMaxDrawRecord = 4096;

// A line of two words, the first a whole number from 0 up.
std::optional<std::pair<std::int64_t, std::string>> readLine(std::string_view text) {
    const std::string line = trimSpace(text);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) return std::nullopt;
    std::int64_t n = 0;
    if (auto [p, ec] = std::from_chars(line.data(), line.data() + space, n);
        ec != std::errc{} || p != line.data() + space || n < 0)
        return std::nullopt;
    std::string rest = line.substr(space + 1);
    if (rest.find_first_of(" \n") != std::string::npos) return std::nullopt;
    return std::pair{n, std::move(rest)};
}

// A record of one such line.
std::optional<std::pair<std::int64_t, std::string>> readRecord(const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::nullopt;
    return readLine(*text);
}

// The draws kept, the oldest first; none when the record does not read as
// such (a damaged record costs only a new draw).
std::vector<std::pair<std::int64_t, std::string>> readDraws(const Store& store) {
    std::vector<std::pair<std::int64_t, std::string>> draws;
    auto text = readPrefix(store.rolloutDraw, kMaxDrawRecord + 1);
    if (!text || text->size() > kMaxDrawRecord) return draws;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (trimSpace(line).empty()) continue;
        auto draw = readLine(line);
        if (!draw || draw->first >= (std::int64_t{1} << kDrawBits)) return {};
        draws.push_back(std::move(*draw));
    }
    return draws;
}

}  // namespace

std::optional<SeenSerial> seenSerial(const Store& store) {
    auto record = readRecord(store.manifestSerial);
    if (!record || record->first < 1) return std::nullopt;
    return SeenSerial{record->first, std::move(record->second)};
}

Result<> noteSerial(const UpdateLock&, const Store& store, const manifest& m) {
    if (m.serial < 1 || m.digest.empty()) return {};
    if (auto seen = seenSerial(store); seen && seen->serial >= m.serial) return {};
    (void)makeDirs(store.dataDir);
    return writeFileAtomic(store.manifestSerial, std::to_string(m.serial) + " " + m.digest + "\n", kMarkerMode);
}

namespace {

// The draw among `draws` for `version` (trimmed already).
std::optional<RolloutDraw> drawFor(const std::vector<std::pair<std::int64_t, std::string>>& draws,
                                   const std::string& version) {
    for (const auto& [n, v] : draws)
        if (v == version) return RolloutDraw{v, static_cast<double>(n) * kDrawScale};
    return std::nullopt;
}

}  // namespace

std::optional<RolloutDraw> rolloutDraw(const Store& store, std::string_view version) {
    return drawFor(readDraws(store), trimSpace(version));
}

RolloutDraw drawForVersion(const UpdateLock&, const Store& store, std::string_view version, RandomSource& random) {
    const std::string wanted = trimSpace(version);
    auto draws = readDraws(store);
    if (auto kept = drawFor(draws, wanted)) return *kept;
    const std::uint64_t n = random.draw() >> (64 - kDrawBits);
    // A version with white space inside cannot be read back as one word: it
    // is drawn again at every run, which is still a fair draw.
    if (!wanted.empty() && wanted.find_first_of(" \t\r\n") == std::string::npos) {
        draws.emplace_back(static_cast<std::int64_t>(n), wanted);
        if (draws.size() > kDrawsKept) draws.erase(draws.begin(), draws.end() - kDrawsKept);
        std::string text;
        for (const auto& [drawn, v] : draws) text += std::to_string(drawn) + " " + v + "\n";
        (void)makeDirs(store.dataDir);
        (void)writeFileAtomic(store.rolloutDraw, text, kMarkerMode);
    }
    return RolloutDraw{wanted, static_cast<double>(n) * kDrawScale};
}

}  // namespace tarvo
