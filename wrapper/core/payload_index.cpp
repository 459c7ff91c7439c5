/*
 * Turns the entry list of a payload into compact JSON and back. Encoding checks nothing and writes
 * the members in a fixed order. Decoding parses without exceptions, then tests each entry's shape,
 * path and place in the archive before it joins the result, and the first broken rule fails the
 * whole index. The order of entries matters when reading: a directory has to come before whatever
 * lies in it.
 */
#include "payload_index.h"

#include <nlohmann/json.hpp>
#include <set>


namespace tarvo {

namespace {

constexpr std::string_view kBroken = "dizin bozuk: ";
constexpr int kFormat = 1;

// The words here have to match those that decodeIndex compares with, or an encoded index would not
// read back.
std::string_view kindName(IndexEntry::Kind kind) {
    switch (kind) {
        case IndexEntry::Kind::directory: return "directory";
        case IndexEntry::Kind::symlink: return "symlink";
        case IndexEntry::Kind::file: break;
    }
    return "file";
}

// Upper-case digits are refused, so a digest has a single spelling and can be compared as text.
bool isHexDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Why `path` may not stand in a payload tree, or "".
std::string unsoundPath(std::string_view path) {
    if (path.empty()) return "an empty path";
    if (path.front() == '/') return "an absolute path";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // For "a/b" the parts are "a", then "b" with no slash after it, which ends the loop. For
        // "a/" the second part starts at the very end of the path, where substr still gives an
        // empty view, so a trailing slash is refused as an empty part.
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return "a path with an empty, . or .. part";
        if (part.find('\0') != std::string_view::npos) return "a path with a NUL byte";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Markers count at the root of the tree alone: ".payload_version" is refused,
    // "usr/.payload_version" passes.
    if (path.find('/') == std::string_view::npos && isPayloadMarkerName(path)) return "a marker's name";
    return {};
}

// A whole number from 0 up, held exactly.
bool count(const nlohmann::json& object, const char* name, std::int64_t& out) {
    const auto it = object.find(name);
    // The parser keeps only integers without a minus sign as unsigned, so -1, 1.0 and "1" all fail
    // here.
    if (it == object.end() || !it->is_number_unsigned()) return false;
    const auto n = it->get<std::uint64_t>();
    // A larger value would turn negative in the cast below and slip past the callers' upper
    // limits.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(n);
    return true;
}

// Moved out of the parsed document, which is dropped once read: the index
// is held once, not twice, at the peak.
bool text(nlohmann::json& object, const char* name, std::string& out) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    out = std::move(it->get_ref<std::string&>());
    return true;
}

}  // namespace

bool isPayloadMarkerName(std::string_view name) {
    return name == kIndexEntryName || name == ".payload_version" || name == ".payload_checksum";
}

std::string encodeIndex(const PayloadIndex& index) {
    // ordered_json keeps the members in the order written here; dump() with
    // no indent writes no white space: the bytes follow from the entries alone.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const IndexEntry& e : index.entries) {
        nlohmann::ordered_json j;
        j["path"] = e.path;
        j["kind"] = kindName(e.kind);
        j["mode"] = e.mode;
        if (e.kind == IndexEntry::Kind::file) {
            j["size"] = e.size;
            j["sha256"] = e.sha256;
            j["method"] = e.deflated ? "deflate" : "store";
            j["offset"] = e.offset;
            j["length"] = e.length;
        } else if (e.kind == IndexEntry::Kind::symlink) {
            j["target"] = e.target;
        }
        entries.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["format"] = kFormat;
    out["entries"] = std::move(entries);
    // Names are UTF-8 (the zip writer refuses others), so this cannot throw.
    return out.dump();
}

Result<PayloadIndex> decodeIndex(std::string_view text, std::int64_t archiveSize) {
    // With exceptions off, malformed input yields a discarded value, tested on the next line;
    // comments in the JSON count as malformed.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false, false);
    if (value.is_discarded() || !value.is_object()) return fail(std::string(kBroken) + "not a JSON object");
    PayloadIndex index;
    std::int64_t format = 0;
    if (!count(value, "format", format) || format != kFormat) return fail(std::string(kBroken) + "unknown format");
    const auto list = value.find("entries");
    index.entries.reserve(list != value.end() && list->is_array() ? list->size() : 0);
    if (list == value.end() || !list->is_array()) return fail(std::string(kBroken) + "no entries");

    // Only entries of kind directory enter `directories`, so nothing can be listed beneath a file
    // or a symlink. std::less<> lets a string_view be looked up without building a string.
    std::set<std::string, std::less<>> seen, directories;
    for (nlohmann::json& j : *list) {
        IndexEntry e;
        std::string kind;
        std::int64_t mode = 0;
        // The parameter `text` hides the function of that name, hence the qualification. The limit
        // of 0777 keeps out the setuid, setgid and sticky bits.
        if (!j.is_object() || !tarvo::text(j, "path", e.path) || !tarvo::text(j, "kind", kind) ||
            !count(j, "mode", mode) || mode > 0777)
            return fail(std::string(kBroken) + "an entry without path, kind or mode");
        if (auto why = unsoundPath(e.path); !why.empty()) return fail(std::string(kBroken) + why + ": " + e.path);
        const std::size_t slash = e.path.rfind('/');
        // "usr/bin/x" needs "usr/bin" earlier in the list, which in turn needed "usr"; a name
        // without a slash needs no parent.
        if (slash != std::string::npos && !directories.contains(std::string_view(e.path).substr(0, slash)))
            return fail(std::string(kBroken) + "no directory listed before " + e.path);
        if (!seen.insert(e.path).second) return fail(std::string(kBroken) + "listed twice: " + e.path);
        e.mode = static_cast<unsigned>(mode);
        if (kind == "directory") {
            e.kind = IndexEntry::Kind::directory;
            directories.insert(e.path);
        } else if (kind == "symlink") {
            e.kind = IndexEntry::Kind::symlink;
            if (!tarvo::text(j, "target", e.target) || e.target.empty() || e.target.find('\0') != std::string::npos)
                return fail(std::string(kBroken) + "a symlink without target: " + e.path);
        } else if (kind == "file") {
            std::string method;
            if (!count(j, "size", e.size) || !tarvo::text(j, "sha256", e.sha256) || !isHexDigest(e.sha256) ||
                !tarvo::text(j, "method", method) || (method != "deflate" && method != "store") ||
                !count(j, "offset", e.offset) || !count(j, "length", e.length))
                return fail(std::string(kBroken) + "a file without size, digest, method or place: " + e.path);
            e.deflated = method == "deflate";
            // Stored bytes lie in the archive unchanged, so both sizes must agree; a deflated
            // length has no such tie.
            if (!e.deflated && e.length != e.size) return fail(std::string(kBroken) + "a stored file's length: " + e.path);
            // Subtracting avoids the overflow that offset + length could cause, and the first test
            // keeps the difference from going negative. With an archive of 100 bytes and offset
            // 90, length 10 passes and 11 fails.
            if (e.offset > archiveSize || e.length > archiveSize - e.offset)
                return fail(std::string(kBroken) + "a place outside the archive: " + e.path);
        } else {
            return fail(std::string(kBroken) + "an unknown kind: " + e.path);
        }
        index.entries.push_back(std::move(e));
    }
    return index;
}

}  // namespace tarvo
