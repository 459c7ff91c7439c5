// bsdtar (libarchive-tools) unpacks the payloads here: it refuses entries with
// ".." and will not extract through a symlink.
#include "platform/archiver.h"

namespace tarvo {

namespace {
constexpr const char* kArchiver = "/usr/bin/bsdtar";
}

Command unpackCommand(const std::string& archive, const std::string& dest) {
    // As root, bsdtar would otherwise restore the owners, set-id bits, ACLs,
    // extended attributes and file flags that the archive records: a payload
    // zipped on the publisher's machine would install files that belong to
    // whoever has that user id here, or that are writable by everyone. With
    // these two flags every user gets what an unprivileged extraction gives:
    // files owned by the caller, modes cut by the umask.
    return Command{kArchiver, {"-x", "--no-same-owner", "--no-same-permissions", "-f", archive, "-C", dest}};
}

}  // namespace tarvo
