// A zip of a directory tree whose bytes depend on the tree alone: what
// `tarvo-publish release` ships, so that packing the same folder twice gives
// the same archive and its digest can be checked by anyone who packs it again.
//
// What makes it reproducible: entries sorted by their path's bytes, every
// time stamp the zip epoch (1980-01-01 00:00), no owner, no extra fields, one
// deflate level. What it keeps: the tree's files, directories and symlinks
// with their permission bits (rwx for owner, group and others), which the
// archiver on the users' machines restores; AppRun stays executable. Other
// kinds of entry (devices, sockets, pipes) are refused, as are names that are
// not UTF-8, and trees beyond the classic zip format's bounds (4 GiB, 65535
// entries).
//
// Beside the tree, the archive carries its per-file index (payload_index.h)
// as the stored entry ".payload_index", the last before the central
// directory. A file that deflating would shrink by less than 1/32 (one that
// is compressed already) is stored as it is, so that its bytes cost no
// inflating and its entry's length is its size. Every entry's sizes stand in
// its local header: no data descriptors. A tree that holds a top-level file
// of the payload directory's own (".payload_index", ".payload_version",
// ".payload_checksum") is refused.
//
// Threads: any; nothing is shared. The output is written to a new file that
// replaces `out` only when the archive is complete.
#pragma once

#include <string>

#include "error.h"
#include "manifest_schema.h"

namespace tarvo {

// Writes the archive of `dir` to `out`; returns where its index lies.
Result<schema::IndexPlace> writeReproducibleZip(const std::string& dir, const std::string& out);

}  // namespace tarvo
