#include "delta.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "payload.h"
#include "payload_index.h"
#include "ranged_request.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/inflate.h"

namespace tarvo {

std::string_view fallbackName(DeltaFallback cause) {
    switch (cause) {
        case DeltaFallback::none: return "none";
        case DeltaFallback::noIndex: return "no_index";
        case DeltaFallback::noInstalledCopy: return "no_installed_copy";
        case DeltaFallback::rangeIgnored: return "range_ignored";
        case DeltaFallback::rangeRefused: return "range_refused";
        case DeltaFallback::archiveChanged: return "archive_changed";
        case DeltaFallback::wrongDigest: return "wrong_digest";
        case DeltaFallback::badIndex: return "bad_index";
        case DeltaFallback::tooLarge: return "too_large";
        case DeltaFallback::line: return "line";
        case DeltaFallback::disk: return "disk";
    }
    return "none";
}

namespace {

// Entries whose bytes lie at most this far apart are fetched in one request:
// on a fast line such a gap costs less than another round trip. All the gaps
// together stay within kGapBudget plus 1/64 of the planned bytes, so merging
// never costs much more than what changed.
constexpr std::int64_t kMergeGap = 16 * 1024;
constexpr std::int64_t kGapBudget = 32 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

std::string joinPath(std::string_view dir, std::string_view relative) {
    std::string out(dir);
    out += '/';
    out += relative;
    return out;
}

// Why a range could not be read, as the delta road names it.
DeltaFallback causeOf(const RangeFailure& failure) {
    switch (failure.trouble) {
        case RangeTrouble::line: return DeltaFallback::line;
        case RangeTrouble::ignored: return DeltaFallback::rangeIgnored;
        case RangeTrouble::changed: return DeltaFallback::archiveChanged;
        case RangeTrouble::status:
        case RangeTrouble::refused: return DeltaFallback::rangeRefused;
        case RangeTrouble::other: return DeltaFallback::disk;
    }
    return DeltaFallback::disk;
}

using Digests = std::map<std::string, std::string, std::less<>>;

// One run of the delta road; its cause is set by the first failure.
class DeltaRun {
public:
    DeltaRun(const Settings& settings, const manifest& m, std::string_view url, const Store& store,
             const std::string& pending, const DownloadOptions& options, DeltaOutcome& out)
        : m_(m), installed_(store.payloadDir), pending_(pending), options_(options), out_(out),
          request_(settings, url, options.timing, options.clock != nullptr ? *options.clock : systemClock(),
                   options.retrying) {}

    // Stages the release into the pending directory and stamps it; a
    // failure leaves cause() saying why.
    Result<> run(const UpdateLock& held, std::string_view digest);

    DeltaFallback cause() const { return cause_; }

private:
    std::unexpected<Error> stop(DeltaFallback cause, Error error) {
        if (cause_ == DeltaFallback::none) cause_ = cause;
        return std::unexpected<Error>(std::move(error));
    }
    std::unexpected<Error> stop(const RangeFailure& failure);

    // Every piece received, copied or checked moves the holder's progress
    // record, however slow the line: a start that waits for the lock gives
    // up on a holder whose record stands still. The record itself limits
    // its writes (progress_record.h).
    void beat() const {
        if (options_.progress) options_.progress(out_.fetched, -1, 0.0);
    }
    void received(std::int64_t n) {
        out_.fetched += n;
        beat();
    }

    // The index's bytes, by one absolute range (some servers refuse suffix
    // ranges), checked against the manifest's digest. The validator of this
    // answer guards every later range.
    Result<std::string> fetchIndex();

    // The index decoded, with nothing in it that this road cannot lay out.
    Result<PayloadIndex> readIndex(std::string_view text);

    // The files to fetch, once the pending tree holds everything else.
    Result<std::vector<const IndexEntry*>> plan(const PayloadIndex& index);

    // The pending tree keeps its index, is checked whole, and is stamped.
    Result<> finish(const UpdateLock& held, std::string_view indexText, std::string_view digest);

    // The installed copy's index, path by path: its files' digests as they
    // were installed. Nothing when it has none or it does not read: every
    // file is then judged by its bytes alone.
    std::optional<Digests> installedDigests() const;

    Result<> withinBudget(const std::vector<const IndexEntry*>& wanted);

    // Directories and symlinks as the index lists them, and every candidate
    // file that the installed copy holds with the same bytes, copied; the
    // others join `wanted`.
    Result<> layOut(const PayloadIndex& index, const std::vector<const IndexEntry*>& candidates,
                    std::vector<const IndexEntry*>& wanted);

    // Whether the installed copy's file at `e.path` had `e`'s bytes; it is at
    // `to` then. The copy is what is hashed: it cannot change under us.
    Result<bool> copyUnchanged(const IndexEntry& e, const std::string& to);

    // The wanted entries, in the archive's order, in merged ranges.
    Result<> fetchEntries(std::vector<const IndexEntry*>& wanted);

    // One range for `entries`, which lie in the archive in this order and end
    // at `end`: one request, and more only where the line breaks.
    Result<> fetchRange(std::span<const IndexEntry* const> entries, std::int64_t end);

    // Reads a range in exact counts.
    struct BodyReader {
        RangeStream& stream;
        DeltaRun& run;
        std::array<char, kPiece> buf{};
        std::size_t head = 0, tail = 0;

        Result<> take(std::int64_t n, const std::function<Result<>(std::string_view)>& consume);
        Result<> skip(std::int64_t n) {
            return take(n, [](std::string_view) -> Result<> { return {}; });
        }
    };

    // The file `e` from its entry's bytes in `reader` (none when it is
    // empty), inflated as needed, checked by its length and digest.
    Result<> writeEntry(const IndexEntry& e, BodyReader* reader);

    // The installed copy keeps the index it was made from, as one unpacked
    // from the archive does.
    Result<> writeIndexCopy(std::string_view text);

    const manifest& m_;
    const std::string& installed_;
    const std::string& pending_;
    const DownloadOptions& options_;
    DeltaOutcome& out_;
    // Every range over one session, under the index's validator.
    RangedRequest request_;
    DeltaFallback cause_ = DeltaFallback::none;
};

Result<> DeltaRun::run(const UpdateLock& held, std::string_view digest) {
    if (!m_.index) return stop(DeltaFallback::noIndex, Error("the manifest names no index"));
    if (!stampedVersion(installed_))
        return stop(DeltaFallback::noInstalledCopy, Error("no complete installed copy"));
    auto text = fetchIndex();
    if (!text) return propagate(text);
    auto index = readIndex(*text);
    if (!index) return propagate(index);
    auto wanted = plan(*index);
    if (!wanted) return propagate(wanted);
    if (auto fetched = fetchEntries(*wanted); !fetched) return fetched;
    return finish(held, *text, digest);
}

std::unexpected<Error> DeltaRun::stop(const RangeFailure& failure) {
    // A failure worth retrying comes back only once the budget has run out.
    if (failure.transient) out_.unreachable = true;
    if (failure.trouble == RangeTrouble::status)
        return stop(DeltaFallback::rangeRefused,
                    Error("a range was answered with status " + std::to_string(failure.status)));
    return stop(causeOf(failure), failure.error);
}

Result<std::string> DeltaRun::fetchIndex() {
    const std::int64_t first = m_.index->offset, last = first + m_.index->length - 1;
    if (m_.index->length > kMaxIndexBytes) return stop(DeltaFallback::badIndex, Error("the index is too large"));
    RangeStream stream(request_, ByteRange{.first = first, .last = last}, m_.archiveSize);
    std::string text;
    std::array<char, kPiece> buf;
    for (;;) {
        auto n = stream.read(buf);
        if (!n) return stop(n.error());
        if (*n == 0) break;
        received(static_cast<std::int64_t>(*n));
        text.append(buf.data(), *n);
    }
    Sha256 hash;
    hash.update(text);
    auto got = hash.finish();
    if (!got) return stop(DeltaFallback::disk, got.error());
    if (toHex(*got) != m_.index->sha256 || static_cast<std::int64_t>(text.size()) != m_.index->length)
        return stop(DeltaFallback::wrongDigest, Error("the index is not the one the manifest signs"));
    return text;
}

Result<PayloadIndex> DeltaRun::readIndex(std::string_view text) {
    const std::int64_t bound = m_.archiveSize >= 0 ? m_.archiveSize : INT64_MAX;
    auto index = decodeIndex(text, bound);
    if (!index) return stop(DeltaFallback::badIndex, index.error());
    for (const IndexEntry& e : index->entries)
        if (e.kind == IndexEntry::Kind::directory && (e.mode & 0700) != 0700)
            // Its owner could not fill it; the archiver's road handles it.
            return stop(DeltaFallback::badIndex, Error(e.path + ": a directory its owner cannot fill"));
    return index;
}

Result<std::vector<const IndexEntry*>> DeltaRun::plan(const PayloadIndex& index) {
    // What the installed copy's own index says differs is fetched without
    // a look at the file; the rest is judged by the bytes themselves.
    std::vector<const IndexEntry*> wanted, candidates;
    const auto before = installedDigests();
    for (const IndexEntry& e : index.entries) {
        if (e.kind != IndexEntry::Kind::file) continue;
        const auto it = before ? before->find(e.path) : Digests::const_iterator();
        if (before && (it == before->end() || it->second != e.sha256))
            wanted.push_back(&e);
        else
            candidates.push_back(&e);
    }
    // Past half of the archive the whole archive costs little more, in
    // one stream, and the delta road's requests would cost more than it
    // saves: decided before any file is touched when the installed index
    // tells, and again once the files themselves have.
    if (auto fits = withinBudget(wanted); !fits) return propagate(fits);
    if (auto made = makeDirs(pending_); !made) return stop(DeltaFallback::disk, made.error());
    if (auto laid = layOut(index, candidates, wanted); !laid) return propagate(laid);
    if (auto fits = withinBudget(wanted); !fits) return propagate(fits);
    return wanted;
}

Result<> DeltaRun::finish(const UpdateLock& held, std::string_view indexText, std::string_view digest) {
    if (auto kept = writeIndexCopy(indexText); !kept) return stop(DeltaFallback::disk, kept.error());
    if (auto tree = checkPayloadTree(pending_); !tree) return stop(DeltaFallback::badIndex, tree.error());
    if (auto stamped = stampPayload(held, pending_, m_.version, digest); !stamped)
        return stop(DeltaFallback::disk, stamped.error());
    return {};
}

std::optional<Digests> DeltaRun::installedDigests() const {
    // Read as a file of its own or not at all: whatever stands at its name
    // (a FIFO, a link to a device) must neither block nor fill memory.
    auto text = readRegularFile(joinPath(installed_, kIndexEntryName), kMaxIndexBytes);
    if (!text) return std::nullopt;
    auto index = decodeIndex(*text, INT64_MAX);
    if (!index) return std::nullopt;
    Digests out;
    for (const IndexEntry& e : index->entries)
        if (e.kind == IndexEntry::Kind::file) out.emplace(e.path, e.sha256);
    return out;
}

Result<> DeltaRun::withinBudget(const std::vector<const IndexEntry*>& wanted) {
    out_.planned = 0;
    for (const IndexEntry* e : wanted) out_.planned += e->length;
    if (m_.archiveSize >= 0 && (out_.planned + m_.index->length) * 2 > m_.archiveSize)
        return stop(DeltaFallback::tooLarge, Error(std::to_string(out_.planned) + " of " +
                                                   std::to_string(m_.archiveSize) + " bytes would be fetched"));
    return {};
}

Result<> DeltaRun::layOut(const PayloadIndex& index, const std::vector<const IndexEntry*>& candidates,
                          std::vector<const IndexEntry*>& wanted) {
    for (const IndexEntry& e : index.entries) {
        const std::string to = joinPath(pending_, e.path);
        if (e.kind == IndexEntry::Kind::directory) {
            if (auto r = makeDir(to, e.mode); !r) return stop(DeltaFallback::disk, r.error());
        } else if (e.kind == IndexEntry::Kind::symlink) {
            if (auto r = makeSymlink(e.target, to); !r) return stop(DeltaFallback::disk, r.error());
        }
    }
    for (const IndexEntry* e : candidates) {
        auto copied = copyUnchanged(*e, joinPath(pending_, e->path));
        if (!copied) return propagate(copied);
        if (*copied)
            ++out_.copied;
        else
            wanted.push_back(e);
    }
    return {};
}

Result<bool> DeltaRun::copyUnchanged(const IndexEntry& e, const std::string& to) {
    const std::string from = joinPath(installed_, e.path);
    auto size = regularFileSize(from);
    if (!size || *size != e.size) return false;
    beat();
    if (auto r = copyFileInto(from, to, e.mode); !r) {
        // A file that went away meanwhile is fetched; a full disk is not
        // mended by fetching.
        (void)removeFile(to);
        if (r.error().code() == std::errc::no_space_on_device) return stop(DeltaFallback::disk, r.error());
        return false;
    }
    Sha256 hash;
    if (auto r = readInPieces(to, kPiece,
                              [&](std::string_view piece) -> Result<> {
                                  hash.update(piece);
                                  beat();
                                  return {};
                              });
        !r)
        return stop(DeltaFallback::disk, r.error());
    auto digest = hash.finish();
    if (digest && toHex(*digest) == e.sha256) return true;
    if (auto r = removeFile(to); !r) return stop(DeltaFallback::disk, r.error());
    return false;
}

Result<> DeltaRun::fetchEntries(std::vector<const IndexEntry*>& wanted) {
    std::sort(wanted.begin(), wanted.end(),
              [](const IndexEntry* a, const IndexEntry* b) { return a->offset < b->offset; });
    const std::int64_t budget = kGapBudget + out_.planned / 64;
    std::int64_t gaps = 0;
    std::size_t i = 0;
    while (i < wanted.size()) {
        std::size_t j = i + 1;
        std::int64_t end = wanted[i]->offset + wanted[i]->length;
        while (j < wanted.size() && wanted[j]->offset >= end && wanted[j]->offset - end <= kMergeGap &&
               gaps + (wanted[j]->offset - end) <= budget) {
            gaps += wanted[j]->offset - end;
            end = wanted[j]->offset + wanted[j]->length;
            ++j;
        }
        if (auto r = fetchRange(std::span(wanted).subspan(i, j - i), end); !r) return r;
        i = j;
    }
    return {};
}

Result<> DeltaRun::fetchRange(std::span<const IndexEntry* const> entries, std::int64_t end) {
    const std::int64_t first = entries.front()->offset;
    // An empty file has no bytes to fetch: it is written from nothing.
    if (end == first) {
        for (const IndexEntry* e : entries)
            if (auto r = writeEntry(*e, nullptr); !r) return r;
        return {};
    }
    RangeStream stream(request_, ByteRange{.first = first, .last = end - 1}, m_.archiveSize);
    BodyReader reader{stream, *this};
    std::int64_t at = first;
    for (const IndexEntry* e : entries) {
        if (auto r = reader.skip(e->offset - at); !r) return r;
        if (auto r = writeEntry(*e, &reader); !r) return r;
        at = e->offset + e->length;
    }
    return {};
}

Result<> DeltaRun::BodyReader::take(std::int64_t n, const std::function<Result<>(std::string_view)>& consume) {
    while (n > 0) {
        if (head == tail) {
            auto got = stream.read(buf);
            if (!got) return run.stop(got.error());
            if (*got == 0) return run.stop(DeltaFallback::line, Error("a range ended early"));
            head = 0;
            tail = *got;
            run.received(static_cast<std::int64_t>(*got));
        }
        const std::size_t piece = std::min<std::size_t>(tail - head, static_cast<std::size_t>(n));
        if (auto r = consume(std::string_view(buf.data() + head, piece)); !r) return r;
        head += piece;
        n -= static_cast<std::int64_t>(piece);
    }
    return {};
}

Result<> DeltaRun::writeEntry(const IndexEntry& e, BodyReader* reader) {
    const std::string to = joinPath(pending_, e.path);
    auto file = NewFile::createAt(to, e.mode);
    if (!file) return stop(DeltaFallback::disk, file.error());
    Sha256 hash;
    std::int64_t size = 0;
    bool diskFailed = false;
    auto write = [&](std::string_view piece) -> Result<> {
        size += static_cast<std::int64_t>(piece.size());
        if (size > e.size) return fail(e.path + ": longer than the index says");
        hash.update(piece);
        auto r = file->write(piece);
        if (!r) diskFailed = true;
        return r;
    };
    Inflater inflater;
    if (reader != nullptr) {
        auto r = reader->take(e.length, [&](std::string_view piece) -> Result<> {
            return e.deflated ? inflater.feed(piece, write) : write(piece);
        });
        if (!r) {
            if (cause_ != DeltaFallback::none) return r;
            return stop(diskFailed ? DeltaFallback::disk : DeltaFallback::wrongDigest, r.error());
        }
    } else if (e.deflated && e.length == 0) {
        return stop(DeltaFallback::badIndex, Error(e.path + ": a deflated entry without bytes"));
    }
    if (auto closed = file->close(); !closed) return stop(DeltaFallback::disk, closed.error());
    auto digest = hash.finish();
    if ((e.deflated && !inflater.finished()) || size != e.size || !digest || toHex(*digest) != e.sha256)
        return stop(DeltaFallback::wrongDigest, Error(e.path + ": not the bytes the index vouches for"));
    ++out_.received;
    return {};
}

Result<> DeltaRun::writeIndexCopy(std::string_view text) {
    auto file = NewFile::createAt(joinPath(pending_, kIndexEntryName), 0644);
    if (!file) return propagate(file);
    if (auto r = file->write(text); !r) return r;
    return file->close();
}

}  // namespace

DeltaOutcome stageDelta(const UpdateLock& held, const Settings& settings, const manifest& m, std::string_view url,
                        std::string_view digest, const Store& store, const std::string& pending,
                        const DownloadOptions& options) {
    DeltaOutcome out;
    DeltaRun run(settings, m, url, store, pending, options, out);
    if (auto staged = run.run(held, digest); !staged) {
        out.fallback = run.cause() == DeltaFallback::none ? DeltaFallback::disk : run.cause();
        out.detail = staged.error().message();
    }
    return out;
}

}  // namespace tarvo
