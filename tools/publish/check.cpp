// check: a deployed release as a launcher meets it.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "ascii.h"
#include "base64.h"
#include "manifest.h"
#include "manifest_schema.h"
#include "payload_index.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/inflate.h"
#include "posix/unique_fd.h"
#include "publish.h"
#include "settings.h"
#include "update_policy.h"

namespace tarvo::publish {

namespace {

// One line per check of `check`: "ok" or "FAIL", what was checked, what was seen.
class CheckReport {
public:
    void ok(std::string_view what, std::string_view seen) { line("ok  ", what, seen); }
    // Each call adds to failures_, so one failed check makes exitStatus() return kExitFailure
    // however many later checks pass. ok() and skipped() leave the count alone: a check that did
    // not apply does not fail the release.
    void failed(std::string_view what, std::string_view seen) {
        line("FAIL", what, seen);
        ++failures_;
    }
    void skipped(std::string_view what, std::string_view why) { line("skip", what, why); }
    int exitStatus() const { return failures_ == 0 ? kExitOk : kExitFailure; }

private:
    // Goes out through printLine as soon as the result is known, so a run that returns early has
    // still reported what it found up to there.
    static void line(std::string_view mark, std::string_view what, std::string_view seen) {
        printLine(std::string(mark) + "  " + std::string(what) + ": " + std::string(seen));
    }
    int failures_ = 0;
};

// Set on the one session of checkCommand, which carries the archive download, the request for its
// tail and the request for the index.
constexpr std::chrono::minutes kArchiveTimeout{30};
// Re-sign before this: a manifest that expires locks new users out and stops
// every update.
constexpr std::chrono::days kExpiryWarning{3};

// What the publisher said of the release, as launchers read it now.
void reportPublishersWord(CheckReport& report, const tarvo::manifest& m) {
    namespace schema = tarvo::schema;
    // One reading of the clock serves both the expiry and the rollout, so the lines describe the
    // same moment.
    const auto now = std::chrono::system_clock::now();
    if (m.serial > 0)
        report.ok("serial", std::to_string(m.serial));
    else
        report.skipped("serial", "none: a replay of an older manifest cannot be told from it");
    if (!m.expires) {
        report.ok("expires", "never");
    } else {
        // floor rounds towards minus infinity: 90 minutes left print as 1 hour, 30 minutes past
        // the end as -1. The rounded value is for display; the test below uses the exact
        // difference.
        const auto left = std::chrono::floor<std::chrono::hours>(*m.expires - now);
        const std::string when = schema::formatUtcTime(*m.expires) + ", in " + std::to_string(left.count()) + " hours";
        // With 71 h 59 min left this fails, with exactly 72 h it passes. A time already past gives
        // a negative difference and so fails too.
        if (*m.expires - now < kExpiryWarning)
            report.failed("expires", when + ": re-sign it now (tarvo-publish resign) and upload the three files");
        else
            report.ok("expires", when);
    }
    if (!m.rollout) {
        report.ok("rollout", "none: everyone at once");
    } else {
        // The cast cuts the fraction off: a share of 0.999 prints as 99, so 100 is not shown
        // before the share is full.
        const int percent = static_cast<int>(tarvo::rolloutShare(*m.rollout, now) * 100.0);
        report.ok("rollout", std::to_string(percent) + " % now (from " + schema::formatUtcTime(m.rollout->start) +
                                 " over " + std::to_string(m.rollout->hours) + " hours)");
    }
    // Reported as ok either way: a halted release does not change the exit status.
    report.ok("halted", m.halted ? "yes: no launcher stages it, the forced road does not install it" : "no");
}

// The bytes [offset, offset + length) of the file `path`.
Result<std::string> readRange(const std::string& path, std::int64_t offset, std::int64_t length) {
    tarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tarvo::failErrno("open " + path, errno);
    // Neither number may be negative: the cast would turn a length of -1 into a huge size. The
    // whole range is held in memory.
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, so each turn continues where the last one
        // stopped: of 100 bytes at offset 500, a first read of 60 leaves 40 to read at 560.
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tarvo::failErrno("read " + path, errno);
        // Zero means the end of the file came before the range was full. Without this return the
        // loop would ask for the same bytes forever.
        if (n == 0) return tarvo::fail(path + ": shorter than the index says");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Why the file `e` of the index does not agree with the archive in `path`, or "".
std::string fileDisagrees(const tarvo::IndexEntry& e, const std::string& path) {
    // e.length counts the bytes as stored in the archive, e.size those after unpacking; the two
    // differ for a deflated file.
    auto raw = readRange(path, e.offset, e.length);
    if (!raw) return raw.error().message();
    tarvo::Sha256 hash;
    std::int64_t size = 0;
    // Both branches below send their bytes through here, so digest and size are those of the
    // unpacked content whichever way the file is stored. It never fails, so an error from feed
    // comes from the inflater itself.
    auto take = [&](std::string_view piece) -> Result<> {
        hash.update(piece);
        size += static_cast<std::int64_t>(piece.size());
        return {};
    };
    if (e.deflated) {
        tarvo::Inflater inflater;
        if (auto r = inflater.feed(*raw, take); !r) return r.error().message();
        // A stream that is cut short can be fed without an error; only this question tells that
        // its end was never reached.
        if (!inflater.finished()) return "the deflated bytes end early";
    } else {
        (void)take(*raw);
    }
    auto digest = hash.finish();
    if (!digest) return digest.error().message();
    if (size != e.size) return std::to_string(size) + " bytes, the index says " + std::to_string(e.size);
    // An exact comparison: the index must write its digest in the same letter case as toHex.
    if (tarvo::toHex(*digest) != e.sha256) return "SHA-256 " + tarvo::toHex(*digest) + ", the index says " + e.sha256;
    return {};
}

// The per-file index, as an updater fetches it: by one absolute range, its
// digest as the manifest gives it; then every file it lists, against the
// archive fetched already (in `copy`, `size` bytes).
void checkIndex(CheckReport& report, tarvo::HttpSession& session, const std::string& archiveUrl,
                const tarvo::manifest& m, const std::string& copy, std::int64_t size) {
    if (!m.index) {
        report.skipped("index", "none: every update downloads the whole archive");
        return;
    }
    // Both ends of an HTTP range are included, hence the -1: an index of 200 bytes at offset 1000
    // is asked for as bytes=1000-1199.
    const std::int64_t first = m.index->offset, last = m.index->offset + m.index->length - 1;
    const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    auto ranged = session.get(archiveUrl, tarvo::HttpRequest{.range = tarvo::ByteRange{.first = first, .last = last}});
    if (!ranged) {
        report.failed("index range", ranged.error().message());
        return;
    }
    const std::string expected =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    // A missing header becomes an empty string, which cannot equal the expected text, so it is
    // reported as a mismatch.
    const std::string got = ranged->header("Content-Range").value_or("");
    std::string body;
    std::array<char, kChunkSize> buf;
    // Any status but 206 leaves the body unread, as it could be the whole archive. With <= the
    // loop reads once more after the announced length has arrived: that read finds either the end
    // or surplus bytes, which then spoil the digest. An endless body is given up at most one
    // buffer past the length.
    while (ranged->status == 206 && static_cast<std::int64_t>(body.size()) <= m.index->length) {
        auto n = ranged->body->read(buf);
        if (!n) {
            report.failed("index range", "the body broke off: " + n.error().message());
            return;
        }
        if (*n == 0) break;
        body.append(buf.data(), *n);
    }
    tarvo::Sha256 hash;
    hash.update(body);
    auto digest = hash.finish();
    // Status first, then position, then content, so the report names the earliest cause. None of
    // these branches returns: the archive's own copy of the index is checked below even if the
    // server handles ranges badly.
    if (ranged->status != 206)
        report.failed("index range", "Range " + range + " answered with status " + std::to_string(ranged->status) +
                                         ": updates download the whole archive");
    else if (got != expected)
        report.failed("index range", "Range " + range + " answered with Content-Range \"" + got + "\", not \"" +
                                         expected + "\"");
    else if (!digest || tarvo::toHex(*digest) != m.index->sha256)
        report.failed("index range", "Range " + range + ": the bytes are not the index the manifest signs");
    else
        report.ok("index range", "Range " + range + " answered with 206, the index the manifest signs");

    // The same bytes again, now from the downloaded copy. This separates a bad archive from a
    // server that answers ranges wrongly.
    auto local = readRange(copy, m.index->offset, m.index->length);
    if (!local) {
        report.failed("index", local.error().message());
        return;
    }
    tarvo::Sha256 localHash;
    localHash.update(*local);
    auto localDigest = localHash.finish();
    // The digest is compared before decoding, so decodeIndex gets only bytes that the manifest
    // vouches for.
    if (!localDigest || tarvo::toHex(*localDigest) != m.index->sha256) {
        report.failed("index", "the archive's bytes at offset " + std::to_string(first) + " are not the index the manifest signs");
        return;
    }
    auto index = tarvo::decodeIndex(*local, size);
    if (!index) {
        report.failed("index", index.error().message());
        return;
    }
    std::size_t files = 0;
    for (const tarvo::IndexEntry& e : index->entries) {
        // Entries of another kind are not compared with the archive, but they do count in the
        // total of entries printed at the end.
        if (e.kind != tarvo::IndexEntry::Kind::file) continue;
        ++files;
        // The first file that disagrees ends the check, so a damaged archive gives one line and
        // not one for each file.
        if (auto why = fileDisagrees(e, copy); !why.empty()) {
            report.failed("index", e.path + ": " + why);
            return;
        }
    }
    report.ok("index", std::to_string(index->entries.size()) + " entries, the " + std::to_string(files) +
                           " files' bytes as the archive holds them");
}

}  // namespace

// The deployed release as a launcher meets it: the manifest fetched with the
// launcher's own client (query, redirects, gzip, signature under PUBKEY),
// then its archive: reachable, the announced size, the digest, and whether
// the server resumes a cut download (Range).
int checkCommand(const std::vector<std::string>& args) {
    static const KnownOptions kKnown{{"--pubkey", true}, {"--ca-file", false}};
    if (args.empty()) return usage("check needs the manifest URL");
    // The URL has to come last; everything before it is parsed as options.
    const std::string url = args.back();
    Options opts;
    if (auto bad = parseOptions(std::vector<std::string>(args.begin(), args.end() - 1), kKnown, opts))
        return usage(*bad);
    // Checked before anything is fetched. 32 raw bytes make ten groups of three and two bytes
    // over, thus eleven groups of four characters: 44 with the padding.
    auto key = tarvo::b64Decode(opts["--pubkey"], tarvo::B64Alphabet::standard, tarvo::B64Padding::required);
    if (!key || key->size() != tarvo::kEd25519PublicKeySize)
        return usage("--pubkey is not a public key (44 characters of standard Base64)");
    const tarvo::Settings& built = tarvo::builtInSettings();
    // The roots that this build's launchers trust, unless told otherwise.
    const std::string caFile = opts.contains("--ca-file") ? opts["--ca-file"] : std::string(built.caFile);
    // Only a view of the text in opts, so opts must stay alive and unchanged while the settings
    // are in use.
    const std::string_view keys[] = {opts["--pubkey"]};
    const tarvo::Settings settings{url, built.profile, built.channel, keys, caFile};

    CheckReport report;
    auto m = tarvo::fetchManifest(settings);
    if (!m) {
        report.failed("manifest", m.error().message());
        return report.exitStatus();
    }
    report.ok("manifest", "version " + m->version + ", signature holds under " + opts["--pubkey"]);
    reportPublishersWord(report, *m);

    const std::string archiveUrl = m->downloadURL();
    const std::string checksum = m->checksum();
    std::optional<std::int64_t> size;
    // A negative archiveSize stands for no announcement; 0 is a real size and is compared like any
    // other.
    if (m->archiveSize >= 0) size = m->archiveSize;

    // As a launcher asks for an archive: gzip not offered, the range over the
    // same client.
    tarvo::HttpSession session(tarvo::HttpOptions{.timeout = kArchiveTimeout, .caFile = caFile});
    auto response = session.get(archiveUrl);
    if (!response) {
        report.failed("archive", archiveUrl + ": " + response.error().message());
        return report.exitStatus();
    }
    if (response->status != 200) {
        report.failed("archive", archiveUrl + ": status " + std::to_string(response->status));
        return report.exitStatus();
    }
    report.ok("archive", archiveUrl + ": status 200");

    // Kept on disk for the index's check: an archive may be larger than memory.
    auto copy = tarvo::NewFile::create(tarvo::tempDir(), "tarvo-check-", ".zip");
    // Trouble on this machine, such as a temporary file that cannot be made or written, ends the
    // command through failure() and not as a FAIL line about the release.
    if (!copy) return failure(copy.error());
    // Must live until the function ends, because checkIndex opens the file again by its path. It
    // also covers the early returns below.
    const tarvo::RemoveOnExit removeCopy(copy->path());
    tarvo::Sha256 hash;
    std::int64_t read = 0;
    std::array<char, kChunkSize> buf;
    // Hash, file and count take each piece as it arrives, so memory use stays at one buffer
    // whatever the size of the archive.
    for (;;) {
        auto n = response->body->read(buf);
        if (!n) {
            report.failed("archive", "the body broke off after " + std::to_string(read) + " bytes: " +
                                         n.error().message());
            return report.exitStatus();
        }
        if (*n == 0) break;
        hash.update(std::string_view(buf.data(), *n));
        if (auto w = copy->write(std::string_view(buf.data(), *n)); !w) return failure(w.error());
        read += static_cast<std::int64_t>(*n);
    }
    // Closed before checkIndex reads the file, so a late write error shows up here and not as a
    // wrong index.
    if (auto closed = copy->close(); !closed) return failure(closed.error());
    const std::int64_t announced = response->contentLength;
    response->body.reset();  // the session's next request may start
    const std::string bytes = std::to_string(read) + " bytes";
    // Content-Length is compared only once the manifest's size matches the bytes received; a
    // negative value means that the server gave none.
    if (!size)
        report.skipped("size", "the manifest announces none; " + bytes + " served");
    else if (*size != read)
        report.failed("size", "the manifest announces " + std::to_string(*size) + ", the server sent " + bytes);
    else if (announced >= 0 && announced != read)
        report.failed("size", "Content-Length " + std::to_string(announced) + ", body " + bytes);
    else
        report.ok("size", bytes + ", as announced");

    auto digest = hash.finish();
    if (!digest) return failure(digest.error());
    // The manifest may give its digest in upper or lower case.
    if (tarvo::equalsIgnoringAsciiCase(tarvo::toHex(*digest), checksum))
        report.ok("digest", "SHA-256 " + tarvo::toHex(*digest));
    else
        report.failed("digest", "SHA-256 " + tarvo::toHex(*digest) + ", the manifest gives " + checksum);

    // A launcher resumes a cut download with a range of the rest; a server
    // that ignores it sends the whole archive again.
    const std::int64_t tailFrom = read > 0 ? read - 1 : 0;
    // The last byte alone is enough to see whether ranges work: after 1000 bytes the request is
    // bytes=999- and the answer must say bytes 999-999/1000.
    const std::string tail = "bytes=" + std::to_string(tailFrom) + "-";
    auto ranged = session.get(archiveUrl, tarvo::HttpRequest{.range = tarvo::ByteRange{.first = tailFrom}});
    if (!ranged) {
        report.failed("ranges", ranged.error().message());
    } else if (ranged->status != 206) {
        report.failed("ranges", "Range " + tail + " answered with status " + std::to_string(ranged->status) +
                                    ": a cut download would start over");
    } else {
        const std::string expected = "bytes " + std::to_string(read > 0 ? read - 1 : 0) + "-" +
                                     std::to_string(read > 0 ? read - 1 : 0) + "/" + std::to_string(read);
        const std::string got = ranged->header("Content-Range").value_or("");
        if (got == expected)
            report.ok("ranges", "Range " + tail + " answered with 206, " + got);
        else
            report.failed("ranges", "Range " + tail + " answered with Content-Range \"" + got + "\", not \"" +
                                        expected + "\"");
    }
    // Whatever the answer was, its body must go before checkIndex sends its own request over this
    // session.
    if (ranged) ranged->body.reset();
    // Runs even after a wrong size or digest, and takes the number of bytes received, not the
    // announced one, as the archive's size.
    checkIndex(report, session, archiveUrl, *m, copy->path(), read);
    return report.exitStatus();
}

}  // namespace tarvo::publish
