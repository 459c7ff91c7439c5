// Why the update policy decides as it does (update_policy.h): every reason,
// its name in the event log and its words for people, in one switch. A reason
// added without them does not build (-Wswitch, warnings are errors).
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvo {

// Numbered from 0 without gaps: no reason has a value of its own, so that
// every reason can be listed (kUpdateReasons).
enum class UpdateReason {
    newerRelease,       // stage: its version is newer than the installed one
    belowMinimum,       // force: the installed copy is older than its "min_version"
    nothingForced,      // none: no "min_version", or the installed copy meets it
    notNewer,           // none: its version is not newer than the installed one
    alreadyStaged,      // none: the very release is staged and waits for its swap
    failedRelease,      // none: rolled back from once (trial.h)
    refusedArchive,     // none: its archive was refused for its bytes lately (refused_archives.h)
    noVersion,          // refuse: no version (white space is none): it could not be recorded
    noArchive,          // refuse: no download URL or checksum for this platform
    staleSerial,        // none: a serial below the highest seen, or the same with other bytes (a replay)
    expired,            // refuse (updater), none (start): past "expires" and the clocks' grace
    halted,             // none, or unstage: the publisher halted the release
    rolloutWaits,       // none: the rollout's share has not reached this installation's draw
    withdrawn,          // unstage: the staged release is later than the one a manifest with a serial names
};

struct ReasonWords {
    std::string_view name;   // in the event log: "newer_release", ...
    std::string_view words;  // in Turkish, for support (tarvo-status) and the user
};

// The reason's name and words; both empty for a value that names no reason.
constexpr ReasonWords reasonWords(UpdateReason reason) {
    switch (reason) {
        case UpdateReason::newerRelease: return {"newer_release", "daha yeni bir sürüm yayımlanmış"};
        case UpdateReason::belowMinimum:
            return {"below_minimum", "kurulu sürüm yayıncının izin verdiği en düşük sürümden eski"};
        case UpdateReason::nothingForced: return {"nothing_forced", "zorunlu bir güncelleme yok"};
        case UpdateReason::notNewer: return {"not_newer", "yayımlanan sürüm kurulu olandan yeni değil"};
        case UpdateReason::alreadyStaged:
            return {"already_staged", "bu sürüm zaten hazırlanmış, değiştirmeyi bekliyor"};
        case UpdateReason::failedRelease: return {"failed_release", "bu sürüm açılamadığı için geri alınmıştı"};
        case UpdateReason::refusedArchive: return {"refused_archive", "bu arşiv yakın zamanda reddedilmişti"};
        case UpdateReason::noVersion: return {"no_version", "manifestte sürüm yok"};
        case UpdateReason::noArchive: return {"no_archive", "manifestte bu platform için arşiv yok"};
        case UpdateReason::staleSerial:
            return {"stale_serial", "manifest daha önce görülenden eski (yeniden gönderilmiş olabilir)"};
        case UpdateReason::expired: return {"expired", "manifestin geçerlilik süresi dolmuş"};
        case UpdateReason::halted: return {"halted", "yayıncı bu sürümü durdurdu"};
        case UpdateReason::rolloutWaits:
            return {"rollout_waits", "kademeli dağıtımda bu kuruluma sıra henüz gelmedi"};
        case UpdateReason::withdrawn: return {"withdrawn", "hazırlanan sürüm yayıncı tarafından geri çekildi"};
    }
    return {};
}

// Every reason, in the enumeration's order.
inline constexpr std::size_t kUpdateReasonCount = [] {
    std::size_t n = 0;
    while (!reasonWords(static_cast<UpdateReason>(n)).name.empty()) ++n;
    return n;
}();
inline constexpr std::array<UpdateReason, kUpdateReasonCount> kUpdateReasons = [] {
    std::array<UpdateReason, kUpdateReasonCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<UpdateReason>(i);
    return all;
}();

// The name of `reason` in the event log.
constexpr std::string_view reasonName(UpdateReason reason) { return reasonWords(reason).name; }
// The reason the event log names `name`; nothing for a name no reason has.
std::optional<UpdateReason> reasonNamed(std::string_view name);

}  // namespace tarvo
