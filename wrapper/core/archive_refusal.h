// Archives refused for their bytes: the manifest is signed, so while it names
// the same archive, fetching it again would be refused again (refused_archives.h
// remembers such an archive for a while). Failures of the line, the server or
// the disk carry other codes: they say nothing of the bytes.
//
// Pure; any thread.
#pragma once

#include <system_error>

#include "error.h"

namespace tarvo {

enum class ArchiveRefusal {
    wrongDigest = 1,   // "SHA-256 uyuşmuyor: ..."
    pastExpectedSize,  // "indirme beklenen boyutu aşıyor: ..."
    notAZip,           // its digest, but "<path>: zip arşivi değil"
    noProgram,         // its digest, but "tarvo.app/AppRun yok" or "... çalıştırılabilir bir dosya değil"
};
const std::error_category& archiveRefusalCategory();
std::error_code make_error_code(ArchiveRefusal refusal);
// Whether `error` refused the archive's bytes (download.h, payload.h).
bool refusesArchive(const Error& error);

}  // namespace tarvo

template <>
struct std::is_error_code_enum<tarvo::ArchiveRefusal> : std::true_type {};
