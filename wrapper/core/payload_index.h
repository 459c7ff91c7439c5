// The per-file index of a payload archive: every entry of the tree with its
// kind, permission bits, size, SHA-256 and where its bytes lie in the zip, so
// that an updater can fetch only the entries it lacks, by range, without
// reading the zip's central directory.
//
// The publisher writes it as the stored entry kIndexEntryName, the last before
// the central directory; it is not an entry of itself. The manifest gives its
// SHA-256 and its place in the zip ("index_<platform>", manifest_schema.h), so
// the index is trusted exactly as far as the signed manifest. Unpacked by the
// archiver it lands beside the payload's stamp, where the installed copy keeps it.
//
// The text is JSON with its members in one fixed order and no white space, so
// one tree gives one index, byte for byte. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tarvo {

// The index's name in the archive and in a payload directory.
inline constexpr std::string_view kIndexEntryName = ".payload_index";
// An index past this is refused unread: 20,000 entries take about 4 MiB.
inline constexpr std::int64_t kMaxIndexBytes = 64 * 1024 * 1024;

struct IndexEntry {
    enum class Kind { file, directory, symlink };
    std::string path;  // relative, "/"-separated, no trailing "/"
    Kind kind = Kind::file;
    unsigned mode = 0;  // permission bits (0777 at most)
    // A file: its bytes' length and SHA-256 (hex), and its zip entry's data:
    // `offset` of its first byte in the archive, `length` bytes, deflated or
    // stored. A symlink: its target. A directory: nothing more.
    std::int64_t size = 0;
    std::string sha256;
    bool deflated = false;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::string target;

    bool operator==(const IndexEntry&) const = default;
};

struct PayloadIndex {
    std::vector<IndexEntry> entries;  // parents before their children
};

// The index as the publisher writes it.
std::string encodeIndex(const PayloadIndex& index);

// The index in `text`, refused unless every entry is sound: a path that is
// relative, without "", "." or ".." parts, given once, whose parent is a
// directory listed before it (so nothing lies below a symlink or a file), not
// one of the payload directory's own files at the top (stamp, checksum, the
// index); a file's byte range inside an archive of `archiveSize` bytes; a
// 64-digit lower-case digest. Fails with "dizin bozuk: <why>". Never throws.
Result<PayloadIndex> decodeIndex(std::string_view text, std::int64_t archiveSize);

// Whether `name`, a top-level name of a payload directory, is one of the
// directory's own files rather than the application's.
bool isPayloadMarkerName(std::string_view name);

}  // namespace tarvo
