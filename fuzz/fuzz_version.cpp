// Version texts come from the update service and from marker files on disk:
// any bytes at all. Reading never fails, and the order it gives must be one
// that the update decisions can rely on.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "version.h"

namespace {

std::string canonical(const std::array<std::int64_t, 3>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string texts[] = {in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64),
                                 in.ConsumeRemainingBytesAsString()};

    for (const std::string& t : texts) {
        const auto v = tarvo::splitVer(t);
        for (const std::int64_t n : v) FUZZ_CHECK(n >= 0);
        // What was read is read again the same from its own canonical text.
        FUZZ_CHECK(tarvo::splitVer(canonical(v)) == v);
        // A leading "v" never matters.
        FUZZ_CHECK(tarvo::splitVer("v" + t) == v);
        // An empty installed version is older than anything.
        FUZZ_CHECK(tarvo::isNewer("", t));
        // Nothing is newer than itself.
        if (!t.empty()) FUZZ_CHECK(!tarvo::isNewer(t, t));
    }

    // Among non-empty texts "newer" is a strict order: asymmetric and transitive,
    // and texts that read the same are never newer than each other.
    const std::string& a = texts[0];
    const std::string& b = texts[1];
    const std::string& c = texts[2];
    if (a.empty() || b.empty() || c.empty()) return 0;
    FUZZ_CHECK(!(tarvo::isNewer(a, b) && tarvo::isNewer(b, a)));
    if (tarvo::isNewer(a, b) && tarvo::isNewer(b, c)) FUZZ_CHECK(tarvo::isNewer(a, c));
    if (tarvo::splitVer(a) == tarvo::splitVer(b)) FUZZ_CHECK(!tarvo::isNewer(a, b));
    else FUZZ_CHECK(tarvo::isNewer(a, b) != tarvo::isNewer(b, a));
    return 0;
}
