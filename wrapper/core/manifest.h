// The signed update manifest: fetching it from the update endpoint and
// accepting it only when its exact bytes verify under the built-in Ed25519
// key. No other unit talks to the update endpoint.
//
// Threads: no state; callable from any thread. A call blocks for at most
// about 6 seconds (the whole-request time-out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "settings.h"

namespace tarvo {

// Text of one decoded JSON value: a JSON string gives its text; anything else
// (missing, number, boolean, null, array, object) gives "".
std::string str(const nlohmann::json* value);

// A verified manifest. A plain value: copies share the decoded object, which
// nothing changes after fetchManifest has returned it.
struct manifest {
    std::string version;     // "version"
    std::string updateType;  // "update_type"; carried, acted on by nothing
    std::string minVersion;  // "min_version": an installed copy older than this must be replaced
    // "size_<platform>" of the built-in platform tag: the archive's length in
    // bytes, which bounds its download; -1 when the manifest gives none.
    std::int64_t archiveSize = -1;
    std::shared_ptr<const nlohmann::json> fields;  // the whole decoded object

    std::string downloadURL(std::string_view platform) const;  // "download_url_<platform>"
    std::string checksum(std::string_view platform) const;     // "checksum_<platform>"
};

// Fetches, verifies and decodes the manifest from the update service that
// `settings` name, under their key. A body past 1 MiB is refused with
// "manifest çok büyük (en çok 1048576 bayt)" before any more of it is read.
Result<manifest> fetchManifest(const Settings& settings);

// The manifest in `body`, bytes whose signature fetchManifest has already
// verified: one JSON object (null reads as an object without members). Fails
// with "manifest JSON bozuk: ..." for anything else, and for a "size_<platform>"
// that is not a whole number from 0 up. Never throws.
Result<manifest> decodeManifest(const std::string& body);

// URL-safe Base64, unpadded first, then padded after filling to a multiple of 4.
Result<std::string> b64urlDecode(std::string_view text);

}  // namespace tarvo
