// The support bundle of tarvo-status: a .tar.gz of the data directory's
// records for a support ticket, written with zlib in this process (no
// archiver, no shell).
//
// It holds, under "tarvo-status/": the event log (both files), the markers
// (.installed_version, .trial_version, app.pending.ready), the kept manifest,
// the small records (.failed_releases, .refused_archives, app.download.record)
// and the status text as "status.txt". Nothing from inside the application's
// folders (app/, app.*/) and no download. An entry that is absent, or no
// regular file, is left out. In every file the user's home folder, where it
// begins a path, reads "~": a ticket does not need the account's name.
//
// Reads without the lock, changes nothing in the data directory. Blocking; one thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "store.h"

namespace tarvo {

// `text` with every `home` that begins a path ("/home/ada", "/home/ada/x";
// not "/home/adam") written as "~", in its plain and its JSON-escaped form.
// Unchanged when `home` is empty or the root.
std::string hideHome(std::string_view text, std::string_view home);

// Writes the bundle of `store`, with `statusText`, to `file`, replacing what
// stands there only once the bundle is complete. Fails with the write's
// error (a folder that does not exist, no permission, a folder in its place).
Result<> writeBundle(const Store& store, std::string_view statusText, std::string_view home, const std::string& file);

}  // namespace tarvo
