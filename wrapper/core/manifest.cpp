#include "manifest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "base64.h"
#include "excerpt.h"
#include "manifest_schema.h"
#include "network_route.h"
#include "platform/crypto.h"
#include "platform/http.h"

namespace tarvo {

namespace {

constexpr std::string_view kSignatureHeader = "X-Signature-Ed25519";
// A real manifest is a few KiB. Without a bound, an endless body or a small
// gzip body that decodes to gigabytes would take the process's memory; 1 MiB
// leaves any real manifest far below it.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

constexpr std::string_view kUnsigned = "manifest imzasız (X-Signature-Ed25519 yok) — reddedildi";
constexpr std::string_view kBadBuiltInKey = "gömülü pubkey bozuk";
constexpr std::string_view kUndecodableSignature = "imza başlığı çözülemedi: ";
constexpr std::string_view kInvalidSignature = "manifest Ed25519 imzası GEÇERSİZ — tahrif şüphesi, reddedildi";
constexpr std::string_view kBadJson = "manifest JSON bozuk: ";
constexpr std::string_view kTooLargeBefore = "manifest çok büyük (en çok ";
constexpr std::string_view kTooLargeAfter = " bayt)";

// The whole body, or a failure as soon as it passes kMaxManifestBytes: never
// more than one byte past the bound is read.
Result<std::string> readBounded(HttpBody& body) {
    std::string out;
    std::array<char, 16384> chunk;
    for (;;) {
        const std::size_t room = kMaxManifestBytes + 1 - out.size();
        auto n = body.read(std::span(chunk.data(), std::min(chunk.size(), room)));
        if (!n) return propagate(n);
        if (*n == 0) return out;
        out.append(chunk.data(), *n);
        if (out.size() > kMaxManifestBytes)
            return fail(std::string(kTooLargeBefore) + std::to_string(kMaxManifestBytes) + std::string(kTooLargeAfter));
    }
}

// What a JSON value other than an object is, in words.
std::string jsonKind(const nlohmann::json& value) {
    if (value.is_array()) return "dizi";
    if (value.is_string()) return "metin";
    if (value.is_number()) return "sayı";
    if (value.is_boolean()) return "doğru/yanlış";
    return "başka bir değer";
}

// The only place that parses a manifest: nlohmann's exceptions end here.
Result<nlohmann::json> parseObject(const std::string& body) {
    nlohmann::json value;
    try {
        // Strict: the whole text is one value, nothing but white space after
        // it, no comments. A repeated member keeps its later value.
        value = nlohmann::json::parse(body, nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        // The parser quotes what it last read, which may be most of the body.
        return fail(Error::wrap(kBadJson, Error(excerpt(e.what()))));
    }
    if (value.is_null()) return nlohmann::json::object();
    if (!value.is_object())
        return fail(Error::wrap(kBadJson, Error("manifest bir JSON nesnesi değil (" + jsonKind(value) + ")")));
    return value;
}

std::string member(const std::shared_ptr<const nlohmann::json>& fields, std::string_view name) {
    return fields ? schema::text(*fields, name) : std::string();
}

}  // namespace

std::string str(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return {};
    return value->get<std::string>();
}

std::string manifest::downloadURL() const { return member(fields, schema::downloadUrl(platform)); }

std::string manifest::checksum() const { return member(fields, schema::checksum(platform)); }

Result<std::string> b64urlDecode(std::string_view text) {
    if (auto raw = b64Decode(text, B64Alphabet::urlSafe, B64Padding::forbidden)) return raw;
    std::string padded(text);
    while (padded.size() % 4 != 0) padded += '=';
    return b64Decode(padded, B64Alphabet::urlSafe, B64Padding::required);
}


Result<SignedManifest> fetchSignedManifest(const Settings& settings, std::optional<std::chrono::milliseconds> timeout) {
    // The settings are unreserved characters by contract, so they go in as
    // they stand.
    std::string url(settings.manifestURL);
    url += "?profile=";
    url += settings.profile;
    url += "&channel=";
    url += settings.channel;
    url += "&platform=";
    url += platform;

    // gzip is offered: a JSON text gains much from it, and the signature
    // covers the decoded bytes.
    auto response =
        httpGet(url, HttpOptions{.timeout = timeout.value_or(kManifestTimeout), .caFile = settings.caFile,
                                 .offerGzip = true,
                                 .proxies = settings.proxies ? settings.proxies->proxies : std::vector<std::string>{}});
    if (settings.proxies)
        recordRoute(*settings.proxies, url, response ? response->proxyIndex : 0, response ? nullptr : &response.error());
    if (!response) return propagate(response);
    // The body closes when `response` goes out of scope, on every way out.

    // Read in full before the status is looked at, so that a failing read
    // wins over a bad status.
    auto body = readBounded(*response->body);
    if (!body) return propagate(body);

    // A service's error page says what it is in its first lines; whole, it
    // would fill the event log and the status tool.
    if (response->status != 200)
        return fail("sunucu " + std::to_string(response->status) + ": " + excerpt(*body));

    const auto signature = response->header(kSignatureHeader);
    const std::string header = signature ? std::string(*signature) : std::string();
    auto m = verifyManifest(*body, header, settings);
    if (!m) return propagate(m);
    return SignedManifest{std::move(*m), std::move(*body), header, response->proxyIndex};
}

Result<manifest> fetchManifest(const Settings& settings, std::optional<std::chrono::milliseconds> timeout) {
    auto signedManifest = fetchSignedManifest(settings, timeout);
    if (!signedManifest) return propagate(signedManifest);
    return std::move(signedManifest->decoded);
}

Result<manifest> verifyManifest(const std::string& body, std::string_view signatureHeader, const Settings& settings) {
    if (signatureHeader.empty()) return fail(Error(std::string(kUnsigned), SignatureRefusal::unsigned_));

    // Decoded on every call: no decoded copy of a key lives in memory. No
    // key at all (a build without one) refuses every manifest, as a damaged
    // one does.
    std::vector<std::string> keys;
    for (std::string_view text : settings.manifestPublicKey) {
        auto key = b64Decode(text, B64Alphabet::standard, B64Padding::required);
        if (!key || key->size() != kEd25519PublicKeySize)
            return fail(Error(std::string(kBadBuiltInKey), SignatureRefusal::badBuiltInKey));
        keys.push_back(std::move(*key));
    }
    if (keys.empty()) return fail(Error(std::string(kBadBuiltInKey), SignatureRefusal::badBuiltInKey));

    auto sig = b64urlDecode(signatureHeader);
    if (!sig) return fail(Error::wrap(kUndecodableSignature, std::move(sig.error()), SignatureRefusal::undecodable));

    // Only verified bytes reach the JSON reader. Any trusted key will do: a
    // launcher trusts the outgoing and the incoming key while the publisher
    // changes keys.
    const bool verified =
        std::any_of(keys.begin(), keys.end(), [&](const std::string& key) { return ed25519Verify(key, body, *sig); });
    if (!verified) return fail(Error(std::string(kInvalidSignature), SignatureRefusal::invalid));

    return decodeManifest(body);
}

const std::error_category& signatureRefusalCategory() {
    class Category final : public std::error_category {
    public:
        const char* name() const noexcept override { return "signature refused"; }
        std::string message(int refusal) const override {
            switch (static_cast<SignatureRefusal>(refusal)) {
            case SignatureRefusal::unsigned_: return "unsigned";
            case SignatureRefusal::badBuiltInKey: return "no usable built-in key";
            case SignatureRefusal::undecodable: return "signature undecodable";
            case SignatureRefusal::invalid: return "signature invalid";
            }
            return "signature refused " + std::to_string(refusal);
        }
    };
    static const Category category;
    return category;
}

std::error_code make_error_code(SignatureRefusal refusal) {
    return {static_cast<int>(refusal), signatureRefusalCategory()};
}

bool signatureRefused(const Error& error) { return error.code().category() == signatureRefusalCategory(); }

Result<manifest> decodeManifest(const std::string& body) {
    auto object = parseObject(body);
    if (!object) return propagate(object);

    auto size = schema::archiveSize(*object, platform);
    if (!size) return fail(Error::wrap(kBadJson, std::move(size.error())));
    auto index = schema::indexPlace(*object, platform);
    if (!index) return fail(Error::wrap(kBadJson, std::move(index.error())));
    auto serial = schema::serial(*object);
    if (!serial) return fail(Error::wrap(kBadJson, std::move(serial.error())));
    auto expires = schema::expires(*object);
    if (!expires) return fail(Error::wrap(kBadJson, std::move(expires.error())));
    auto rollout = schema::rollout(*object);
    if (!rollout) return fail(Error::wrap(kBadJson, std::move(rollout.error())));
    auto halted = schema::halted(*object);
    if (!halted) return fail(Error::wrap(kBadJson, std::move(halted.error())));
    Sha256 hash;
    hash.update(body);
    auto digest = hash.finish();
    if (!digest) return propagate(digest);

    manifest m;
    m.archiveSize = *size;
    m.serial = *serial;
    m.expires = *expires;
    m.rollout = *rollout;
    m.halted = *halted;
    m.index = std::move(*index);
    m.digest = toHex(*digest);
    m.fields = std::make_shared<const nlohmann::json>(std::move(*object));
    m.version = member(m.fields, schema::kVersion);
    m.updateType = member(m.fields, schema::kUpdateType);
    m.minVersion = member(m.fields, schema::kMinVersion);
    return m;
}

}  // namespace tarvo
