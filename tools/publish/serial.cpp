// The serial rules: every signing of a release folder grows the serial of
// the manifest it held last.
#include <algorithm>
#include <filesystem>

#include "manifest_schema.h"
#include "platform/fs.h"
#include "publish.h"

namespace tarvo::publish {

// The manifest in OUTDIR as the last signing left it; nothing when there is none.
Result<std::optional<nlohmann::ordered_json>> previousManifest(const std::string& outDir) {
    const std::string path = (std::filesystem::path(outDir) / "latest.json").string();
    auto text = tarvo::readFile(path);
    if (!text) {
        if (text.error().code() == std::errc::no_such_file_or_directory) return std::nullopt;
        return propagate(text);
    }
    auto object = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!object.is_object()) return tarvo::fail(path + " is not a manifest");
    return std::optional<nlohmann::ordered_json>(std::move(object));
}

// The serial of the next signing: --serial when given (it must grow), or
// max(now in seconds since 1970, the previous serial + 1), so that two
// signings in one second still grow it.
Result<std::int64_t> nextSerial(const std::optional<nlohmann::ordered_json>& previous,
                                const std::optional<std::string>& given) {
    std::int64_t before = 0;
    if (previous) {
        auto serial = tarvo::schema::serial(nlohmann::json::parse(previous->dump()));
        if (!serial) return tarvo::fail("latest.json: " + serial.error().message());
        before = *serial;
    }
    if (given) {
        auto n = wholeOption("--serial", *given, 1, tarvo::schema::kMaxSerial);
        if (!n) return propagate(n);
        if (*n <= before)
            return tarvo::fail("--serial " + *given + " does not grow: the last manifest has serial " +
                               std::to_string(before));
        return *n;
    }
    const std::int64_t next = std::max<std::int64_t>(nowSeconds().time_since_epoch().count(), before + 1);
    if (next > tarvo::schema::kMaxSerial) return tarvo::fail("the serial cannot grow any further");
    return next;
}

}  // namespace tarvo::publish
