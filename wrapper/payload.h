// The payload store: unpacking an archive with the system archiver into a side
// directory and swapping it into the payload directory by renames, with
// roll-back. The payload directory never holds a partly unpacked copy.
//
// Threads: blocking; flow thread in window mode, main thread in updater mode.
// Takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tarvo {

// The archiver every unpacking runs.
inline constexpr std::string_view kArchiver = "/usr/bin/bsdtar";

// Runs `command` to its end (stdin the null device, stdout and stderr captured
// together). Fails with "<command>: <how it failed> (<trimmed output>)".
Result<> run(const std::string& command, const std::vector<std::string>& args);

// Creates `dest` (with parents, 0755) and unpacks the zip `archive` into it.
Result<> extractPayload(const std::string& archive, const std::string& dest);

// Unpacks `archive` beside the payload directory and swaps it in. The caller
// keeps ownership of the archive file.
Result<> installPayload(const std::string& archive);

}  // namespace tarvo
