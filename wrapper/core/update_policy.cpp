#include "update_policy.h"

#include <utility>

#include "version.h"
#include "platform/fs.h"
#include "ascii.h"

namespace tarvo {

std::string_view actionName(UpdateAction action) {
    switch (action) {
        case UpdateAction::none: return "none";
        case UpdateAction::stage: return "stage";
        case UpdateAction::force: return "force";
        case UpdateAction::refuse: return "refuse";
        case UpdateAction::unstage: return "unstage";
    }
    return "none";
}

namespace {

// A manifest whose own version falls short of its minimum forces nothing: it
// would reinstall at every start, for ever.
bool forcesInstalled(const manifest& m, const PolicyFacts& facts) {
    return !m.minVersion.empty() && isNewer(facts.installed, m.minVersion) && !isNewer(m.version, m.minVersion);
}

UpdateDecision decideForStart(const manifest& m, const PolicyFacts& facts) {
    if (replayedManifest(m, facts.seen)) return {UpdateAction::none, UpdateReason::staleSerial};
    if (!forcesInstalled(m, facts)) return {UpdateAction::none, UpdateReason::nothingForced};
    if (isFailedRelease(facts.failedReleases, m.version, m.checksum()))
        return {UpdateAction::none, UpdateReason::failedRelease};
    if (expiredManifest(m, facts.now)) return {UpdateAction::none, UpdateReason::expired};
    if (m.halted) return {UpdateAction::none, UpdateReason::halted};
    return {UpdateAction::force, UpdateReason::belowMinimum};
}

// A staged release later than the version that a manifest with a serial names
// was withdrawn since it was staged: a manifest with a higher serial names an
// earlier version only then. Without a serial, today's rule: it stays.
bool withdrawnStaged(const manifest& m, const std::optional<KnownRelease>& staged) {
    return m.serial > 0 && staged && isNewer(m.version, staged->version);
}

UpdateDecision decideForUpdaterAlone(const manifest& m, const PolicyFacts& facts) {
    if (auto why = unusableManifest(m, facts))
        return {*why == UpdateReason::staleSerial ? UpdateAction::none : UpdateAction::refuse, *why};
    const std::string url = m.downloadURL();
    const std::string checksum = m.checksum();
    if (!isNewer(facts.installed, m.version)) return {UpdateAction::none, UpdateReason::notNewer};
    // A staged copy of a halted release must not be swapped in. Whatever its
    // archive: the publisher halted the version.
    if (m.halted)
        return {facts.pending && facts.pending->version == trimSpace(m.version) ? UpdateAction::unstage
                                                                                : UpdateAction::none,
                UpdateReason::halted};
    // While a running copy defers the swap, every start runs the updater
    // again: the same release is not fetched and unpacked again meanwhile.
    if (facts.pending && facts.pending->version == trimSpace(m.version) && !facts.pending->checksum.empty() &&
        equalsIgnoringAsciiCase(facts.pending->checksum, checksum))
        return {UpdateAction::none, UpdateReason::alreadyStaged};
    // Rolled back from once, or refused for its bytes lately: the same
    // archive would fail again.
    if (isFailedRelease(facts.failedReleases, m.version, checksum))
        return {UpdateAction::none, UpdateReason::failedRelease};
    if (isRefusedArchive(facts.refusedArchives, url, checksum, facts.now))
        return {UpdateAction::none, UpdateReason::refusedArchive};
    // The forced road never waits for a ramp, so neither does the staging of
    // what it would install: the next start then swaps rather than downloads.
    if (m.rollout && !forcesInstalled(m, facts)) {
        // Drawn from [0, 1): a share of 0 reaches no one, the whole share
        // everyone. No draw for this version: only the whole share reaches it.
        const double share = rolloutShare(*m.rollout, facts.now);
        const double draw = facts.draw && facts.draw->version == trimSpace(m.version) ? facts.draw->value : 1.0;
        if (share < 1.0 && !(draw < share))
            return {UpdateAction::none, UpdateReason::rolloutWaits};
    }
    return {UpdateAction::stage, UpdateReason::newerRelease};
}

UpdateDecision decideForUpdater(const manifest& m, const PolicyFacts& facts) {
    const UpdateDecision decision = decideForUpdaterAlone(m, facts);
    // A replay withdraws nothing; staging replaces the staged copy anyway.
    if (decision.action == UpdateAction::none && decision.reason != UpdateReason::staleSerial &&
        withdrawnStaged(m, facts.pending))
        return {UpdateAction::unstage, UpdateReason::withdrawn};
    return decision;
}

}  // namespace

std::optional<UpdateReason> unusableManifest(const manifest& m, const PolicyFacts& facts, bool versionRequired) {
    // White space is no version, as the marker reads it: installed or staged,
    // such a release could not be recorded and would be fetched at every run.
    if (versionRequired && trimSpace(m.version).empty()) return UpdateReason::noVersion;
    if (m.downloadURL().empty() || m.checksum().empty()) return UpdateReason::noArchive;
    if (replayedManifest(m, facts.seen)) return UpdateReason::staleSerial;
    if (expiredManifest(m, facts.now)) return UpdateReason::expired;
    return std::nullopt;
}

namespace {

// Three ways to be older than what was seen, each said as it is.
Error replayError(const manifest& m, const PolicyFacts& facts) {
    const std::string seen = std::to_string(facts.seen ? facts.seen->serial : 0);
    const std::string replayed = " — yeniden gönderilmiş olabilir, reddedildi";
    if (m.serial == 0) return Error("manifestin serisi yok (görülen " + seen + ")" + replayed);
    if (facts.seen && m.serial == facts.seen->serial)
        return Error("manifestin serisi daha önce başka bir içerikle görüldü (seri " + seen + ")" + replayed);
    return Error("manifest daha önce görülenden eski (seri " + std::to_string(m.serial) + ", görülen " + seen + ")" +
                 replayed);
}

}  // namespace

Error unusableManifestError(UpdateReason why, const manifest& m, const PolicyFacts& facts) {
    switch (why) {
        case UpdateReason::noVersion: return Error("version yok");
        case UpdateReason::noArchive: return Error(std::string(platform) + " için download_url/checksum yok");
        case UpdateReason::staleSerial: return replayError(m, facts);
        case UpdateReason::expired:
            return Error("manifestin geçerlilik süresi dolmuş (son geçerlilik: " +
                         (m.expires ? schema::formatUtcTime(*m.expires) : std::string()) +
                         ") — yayıncı yeniden imzalamalı");
        case UpdateReason::newerRelease:
        case UpdateReason::belowMinimum:
        case UpdateReason::nothingForced:
        case UpdateReason::notNewer:
        case UpdateReason::alreadyStaged:
        case UpdateReason::failedRelease:
        case UpdateReason::refusedArchive:
        case UpdateReason::halted:
        case UpdateReason::rolloutWaits:
        case UpdateReason::withdrawn: break;
    }
    return Error(std::string(reasonWords(why).words));
}

bool replayedManifest(const manifest& m, const std::optional<SeenSerial>& seen) {
    if (!seen) return false;
    if (m.serial != seen->serial) return m.serial < seen->serial;
    return !equalsIgnoringAsciiCase(m.digest, seen->digest);
}

bool expiredManifest(const manifest& m, std::chrono::system_clock::time_point now) {
    return m.expires && now > *m.expires + kExpiryGrace;
}

double rolloutShare(const schema::Rollout& rollout, std::chrono::system_clock::time_point now) {
    const std::chrono::duration<double> into = now - rollout.start;
    const std::chrono::duration<double> whole = std::chrono::hours(rollout.hours);
    if (into.count() <= 0) return 0.0;
    if (into >= whole) return 1.0;
    return into / whole;
}

PolicyFacts readPolicyFacts(PolicyAsker asker, const Store& store, std::string installed,
                            std::chrono::system_clock::time_point now) {
    PolicyFacts facts;
    facts.installed = std::move(installed);
    facts.now = now;
    facts.failedReleases = failedReleases(store);
    facts.seen = seenSerial(store);
    // The start's rules look no further, and it reads nothing it does not need.
    if (asker == PolicyAsker::start) return facts;
    facts.pending = stagedRelease(store);
    facts.refusedArchives = refusedArchives(store);
    return facts;
}

UpdateDecision decideUpdate(PolicyAsker asker, const manifest& m, const PolicyFacts& facts) {
    return asker == PolicyAsker::start ? decideForStart(m, facts) : decideForUpdater(m, facts);
}

bool stopsStaged(const manifest& latest, std::string_view staged, const PolicyFacts& facts) {
    if (replayedManifest(latest, facts.seen)) return false;
    if (latest.halted && trimSpace(latest.version) == trimSpace(staged)) return true;
    return withdrawnStaged(latest, KnownRelease{trimSpace(staged), ""});
}

std::optional<manifest> fresherManifest(std::optional<manifest> fetched, std::optional<manifest> kept) {
    if (fetched && kept && fetched->serial != kept->serial)
        return fetched->serial > kept->serial ? std::move(fetched) : std::move(kept);
    if (fetched && kept) return isNewer(fetched->version, kept->version) ? std::move(kept) : std::move(fetched);
    return fetched ? std::move(fetched) : std::move(kept);
}

}  // namespace tarvo
