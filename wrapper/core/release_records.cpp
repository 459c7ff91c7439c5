#include "release_records.h"

#include <charconv>

#include "ascii.h"
#include "datadir.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

// 53 bits: every such number is exact as a double, so the draw reads back as
// the very value that was drawn.
constexpr int kDrawBits = 53;
constexpr double kDrawScale = 1.0 / static_cast<double>(std::uint64_t{1} << kDrawBits);

// One line of two words, the first a whole number from 0 up.
std::optional<std::pair<std::int64_t, std::string>> readRecord(const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::nullopt;
    const std::string line = trimSpace(*text);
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

std::optional<RolloutDraw> rolloutDraw(const Store& store) {
    auto record = readRecord(store.rolloutDraw);
    if (!record || record->first >= (std::int64_t{1} << kDrawBits)) return std::nullopt;
    return RolloutDraw{std::move(record->second), static_cast<double>(record->first) * kDrawScale};
}

RolloutDraw drawForVersion(const UpdateLock&, const Store& store, std::string_view version, RandomSource& random) {
    const std::string wanted = trimSpace(version);
    if (auto kept = rolloutDraw(store); kept && kept->version == wanted) return *kept;
    const std::uint64_t n = random.draw() >> (64 - kDrawBits);
    // A version with white space inside cannot be read back as one word: it
    // is drawn again at every run, which is still a fair draw.
    if (!wanted.empty() && wanted.find_first_of(" \t\r\n") == std::string::npos) {
        (void)makeDirs(store.dataDir);
        (void)writeFileAtomic(store.rolloutDraw, std::to_string(n) + " " + wanted + "\n", kMarkerMode);
    }
    return RolloutDraw{wanted, static_cast<double>(n) * kDrawScale};
}

}  // namespace tarvo
