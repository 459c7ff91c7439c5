// The manifest decoding that follows a valid signature: the body is whatever
// the holder of the signing key published, so decoding must turn every byte
// string into either a manifest or the manifest's JSON error, never a crash or
// an exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "manifest.h"

namespace {

std::string textOf(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto m = tarvo::decodeManifest(body);

    // The same strictness as the JSON reader's own check: one value, no comments.
    const bool wellFormed = nlohmann::json::accept(body, false);
    if (!m) {
        FUZZ_CHECK(m.error().message().starts_with("manifest JSON bozuk: "));
        if (wellFormed) {
            const auto value = nlohmann::json::parse(body);
            FUZZ_CHECK(!value.is_object() && !value.is_null());
        }
        return 0;
    }

    FUZZ_CHECK(wellFormed);
    FUZZ_CHECK(m->fields && m->fields->is_object());
    FUZZ_CHECK(m->version == textOf(*m->fields, "version"));
    FUZZ_CHECK(m->updateType == textOf(*m->fields, "update_type"));
    FUZZ_CHECK(m->minVersion == textOf(*m->fields, "min_version"));
    FUZZ_CHECK(m->downloadURL("mac") == textOf(*m->fields, "download_url_mac"));
    FUZZ_CHECK(m->checksum("mac") == textOf(*m->fields, "checksum_mac"));
    // A copy shares the decoded object.
    const tarvo::manifest copy = *m;
    FUZZ_CHECK(copy.fields == m->fields);
    return 0;
}
