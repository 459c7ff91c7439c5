// The signed update manifest: fetching it from the update endpoint and
// accepting it only when its exact bytes verify under the built-in Ed25519
// key. No other unit talks to the update endpoint.
//
// Threads: no state; callable from any thread. A call blocks for at most
// about 6 seconds (the whole-request time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "manifest_schema.h"
#include "settings.h"
#include "timing.h"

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
    // What the publisher says of the release as a whole (manifest_schema.h;
    // the update policy acts on them):
    std::int64_t serial = 0;                         // "serial"; 0 when absent
    std::optional<schema::UtcSeconds> expires;       // "expires"; never when absent
    std::optional<schema::Rollout> rollout;          // "rollout"; everyone at once when absent
    bool halted = false;                             // "halted"
    // "index_<platform>" of the built-in platform tag: where the archive's
    // per-file index lies (payload_index.h); none when not given.
    std::optional<schema::IndexPlace> index;
    // SHA-256 (hex) of the exact bytes it was decoded from: two manifests with
    // the same serial are the same manifest only when these agree.
    std::string digest;
    std::shared_ptr<const nlohmann::json> fields;  // the whole decoded object

    // "download_url_<platform>" and "checksum_<platform>" of the built-in
    // platform tag, like the size and the index: the tag is the build's
    // alone, so that no caller can take one platform's archive with another's
    // size or index.
    std::string downloadURL() const;
    std::string checksum() const;
};

// The whole-request time-out of a manifest fetch: a start never waits longer
// than this for the update service.
inline constexpr std::chrono::milliseconds kManifestTimeout = FlowTiming{}.manifestTimeout;

// A verified manifest with what vouches for it: the exact body bytes and the
// signature header's value, so that it can be kept and verified again later.
struct SignedManifest {
    manifest decoded;
    std::string body;
    std::string signature;
    // Which of the settings' proxies served it (HttpResponse::proxyIndex).
    std::size_t proxyIndex = 0;
};

// Fetches, verifies and decodes the manifest from the update service that
// `settings` name, under their key, within `timeout` (kManifestTimeout when
// not given). A body past 1 MiB is refused with "manifest çok büyük (en çok
// 1048576 bayt)" before any more of it is read.
Result<manifest> fetchManifest(const Settings& settings, std::optional<std::chrono::milliseconds> timeout = {});
// The same, handing back the signed bytes beside the record.
Result<SignedManifest> fetchSignedManifest(const Settings& settings,
                                           std::optional<std::chrono::milliseconds> timeout = {});

// The check that fetchManifest makes of a 200 response: `signatureHeader` (the
// value of "X-Signature-Ed25519"; empty when absent) must verify under the key
// of `settings` over the exact bytes of `body`, which must then decode. Fails
// with the texts of a fetch (imzasız, gömülü pubkey bozuk, imza başlığı
// çözülemedi, GEÇERSİZ, JSON bozuk). Used again on bytes kept on disk.
Result<manifest> verifyManifest(const std::string& body, std::string_view signatureHeader, const Settings& settings);

// How verifyManifest refuses a manifest for its signature, as the code of its
// error; the line's, the service's and the JSON's failures carry other codes.
enum class SignatureRefusal {
    unsigned_ = 1,  // "manifest imzasız (X-Signature-Ed25519 yok) — reddedildi"
    badBuiltInKey,  // "gömülü pubkey bozuk": no built-in key decodes to one
    undecodable,    // "imza başlığı çözülemedi: <why>"
    invalid,        // "manifest Ed25519 imzası GEÇERSİZ — tahrif şüphesi, reddedildi"
};
const std::error_category& signatureRefusalCategory();
std::error_code make_error_code(SignatureRefusal refusal);

// Whether `error`, of a fetch or of verifyManifest, is the signature's
// refusal rather than the line's or the service's failure.
bool signatureRefused(const Error& error);

// The manifest in `body`, bytes whose signature fetchManifest has already
// verified: one JSON object (null reads as an object without members). Fails
// with "manifest JSON bozuk: ..." for anything else, and for a malformed
// "size_<platform>", "index_<platform>", "serial", "expires", "rollout" or
// "halted"
// (manifest_schema.h). Never throws.
Result<manifest> decodeManifest(const std::string& body);

// URL-safe Base64, unpadded first, then padded after filling to a multiple of 4.
Result<std::string> b64urlDecode(std::string_view text);

}  // namespace tarvo

template <>
struct std::is_error_code_enum<tarvo::SignatureRefusal> : std::true_type {};
