// The system archiver that unpacks payload archives. Linux backend:
// linux/archiver_linux.cpp (bsdtar); macOS: "/usr/bin/ditto" (docs/macos.md).
#pragma once

#include <string>

#include "platform/process.h"

namespace tarvo {

// The command that unpacks the zip `archive` into the existing directory
// `dest`, giving every file to the calling user with the modes the umask
// allows, whatever owners, set-id bits or attributes the archive records.
// Its program file is the first part of the error text of a failed run.
Command unpackCommand(const std::string& archive, const std::string& dest);

}  // namespace tarvo
