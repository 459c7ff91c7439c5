// Archives refused for their bytes. The manifest is signed: while it names
// the same archive, a digest other than its checksum, a body past its
// "size_<platform>", or bytes of its very digest that are no zip or hold no
// program (archive_refusal.h), come back at every download until the
// publisher mends the release. So the updater remembers such an archive, by URL and checksum,
// and leaves it for kRefusalBackOff or until the manifest names another one;
// the back-off covers a publisher who replaces the file under the same URL.
// A failure of the line or of the server says nothing of the bytes and is not
// remembered (refusesArchive, download.h). The installation roads, which a user waits on, do not look here.
//
// Entry of the data directory (recovery.h has the table of them all):
//   .refused_archives   (the store's refusedArchives) one archive a line, the newest last:
//                       "<seconds since 1970, UTC> <checksum> <URL>"
//
// rememberRefusedArchive changes the store: the caller holds the update lock.
// Blocking file-system work; the updater's thread. Failures are silent: an
// archive that cannot be remembered is fetched again at the next run.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// How long a refused archive is left alone while the manifest still names it.
inline constexpr std::chrono::hours kRefusalBackOff{24};

// The archive at `url` with the checksum `checksum` was refused at `now`.
// Remembered in place of an earlier refusal of the same archive; refusals
// older than the back-off, and past the newest few, are forgotten.
void rememberRefusedArchive(const UpdateLock& held, const Store& store, std::string_view url,
                            std::string_view checksum, std::chrono::system_clock::time_point now);

// An archive refused, as remembered.
struct RefusedArchive {
    std::int64_t at = 0;  // seconds since 1970, UTC
    std::string checksum;
    std::string url;
};

// The refusals remembered, the oldest first; none when the record is missing
// or unreadable.
std::vector<RefusedArchive> refusedArchives(const Store& store);

// Whether the archive at `url` with `checksum` (letter case aside) was refused
// within kRefusalBackOff before `now`, among `refused` or in `store`. A
// refusal dated after `now` (the clock was set back since) does not count.
bool isRefusedArchive(std::span<const RefusedArchive> refused, std::string_view url, std::string_view checksum,
                      std::chrono::system_clock::time_point now);
bool isRefusedArchive(const Store& store, std::string_view url, std::string_view checksum,
                      std::chrono::system_clock::time_point now);

}  // namespace tarvo
