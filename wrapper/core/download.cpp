#include "download.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base64.h"
#include "digest_thread.h"
#include "ranged_request.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kChunkSize = 32768;
constexpr std::string_view kArchivePrefix = "tarvo-payload-";
constexpr std::string_view kArchiveSuffix = ".zip";

constexpr std::string_view kTooLarge = "indirme beklenen boyutu aşıyor: en çok ";
constexpr std::string_view kTooLargeUnit = " bayt";
constexpr std::string_view kBadRange = "indirme: sunucunun aralık yanıtı istenen aralığa uymuyor";

// Where the bytes go: a new temporary archive, created at the first answer
// that brings any, or a kept download, opened as it stands.
class Destination {
public:
    virtual ~Destination() = default;
    // The open file, created on first use.
    virtual Result<NewFile*> file() = 0;
    // The bytes in the file are those of the response with `validator` ("":
    // none, the bytes cannot be continued by another run).
    virtual void describe(const std::string& validator) = 0;
};

// The attempts of one download, and what they have put into the file.
class Transfer {
public:
    Transfer(const Settings& settings, std::string_view url, std::string_view expectedDigest,
             const DownloadOptions& options, Destination& to)
        : expected_(expectedDigest), options_(options), to_(to), digest_(std::make_unique<DigestThread>()),
          request_(settings, url, options.timing, options.clock != nullptr ? *options.clock : systemClock(),
                   options.retrying) {
        const auto now = Steady::now();
        reader_.start = reader_.last = now;
        reader_.cb = &options_.progress;
        reader_.total = options_.expectedSize;
    }

    // Continues from the `have` bytes already in the file, which the caller
    // has fed into digest(), and which the server sent under `validator`.
    // False when that validator cannot name them (a weak one, as earlier
    // launchers kept): the caller discards them then.
    bool continueFrom(std::int64_t have, std::string validator) {
        if (!request_.continueUnder(std::move(validator))) return false;
        reader_.done = furthest_ = have;
        return true;
    }
    // Forgets what continueFrom or the digest were told: the file starts afresh.
    void forget() {
        reader_.done = 0;
        request_.forget();
        newDigest();
    }
    DigestThread& digest() { return *digest_; }

    // The digest's verdict on the file's bytes so far: whether they are the
    // archive expected. The digest takes no more bytes afterwards, until the
    // file starts afresh.
    Result<> verify();

    // Attempts until the file holds a whole body (nullopt), a failure that
    // retrying cannot mend, or the budget is spent: the last attempt's failure.
    std::optional<RangeFailure> run();

private:
    // One request; nullopt once the file holds the whole body.
    std::optional<RangeFailure> attempt();

    // A range the server will not serve here: the next attempt starts over
    // without asking for one.
    RangeFailure refuseRange() {
        if (auto failed = startOver()) return std::move(*failed);
        return RangeFailure{Error(std::string(kBadRange)), true, {}, RangeTrouble::refused};
    }

    // The file starts afresh, and what it held is no longer named.
    std::optional<RangeFailure> startOver();

    void newDigest() {
        digest_.reset();  // its thread ends before the next one starts
        digest_ = std::make_unique<DigestThread>();
        sum_.reset();
    }

    // Empties the file and the digest, so that the file holds what comes next.
    // The file holds exactly `reader_.done` bytes here. An empty one is left
    // alone: truncating it would gain nothing, and on ext4 a file truncated to
    // zero and then written is flushed to the disk when it is closed (its
    // guard for files replaced by truncation), which costs a fresh download
    // of 512 MiB most of a second.
    std::optional<RangeFailure> clear();

    // The whole file, from its first byte, `length` long (-1: unannounced),
    // under the validator the request took from it.
    std::optional<RangeFailure> restart(std::int64_t length);

    RangeFailure tooLarge() const {
        return permanentFailure(Error(std::string(kTooLarge) + std::to_string(options_.expectedSize) +
                                          std::string(kTooLargeUnit),
                                      ArchiveRefusal::pastExpectedSize));
    }

    std::optional<RangeFailure> copy(HttpBody& body);

    std::string expected_;  // the archive's digest, hex, any letter case
    const DownloadOptions& options_;
    Destination& to_;
    std::unique_ptr<DigestThread> digest_;  // of the file's bytes so far
    std::optional<std::string> sum_;  // its hex once finished (verify)
    // One session for all the attempts: a retry or a range goes over the
    // connection of the attempt before when the server kept it open.
    RangedRequest request_;
    progReader reader_;
    bool begun_ = false;       // the first body has begun: the download's clock runs
    std::int64_t furthest_ = 0;  // the most bytes the file has held
};

Result<> Transfer::verify() {
    if (!sum_) {
        auto sum = digest_->finish();
        if (!sum) return propagate(sum);
        sum_ = toHex(*sum);
    }
    if (!equalsIgnoringAsciiCase(*sum_, expected_))
        return fail(Error("SHA-256 uyuşmuyor: beklenen=" + expected_ + " alınan=" + *sum_,
                          ArchiveRefusal::wrongDigest));
    return {};
}

std::optional<RangeFailure> Transfer::run() {
    return request_.retrying([this] {
        auto failed = attempt();
        if (options_.fetched != nullptr) *options_.fetched = reader_.fetched;
        return failed;
    });
}

std::optional<RangeFailure> Transfer::attempt() {
    // As many bytes as the manifest announced (a run ended after its
    // download, or a line cut after the last byte): the digest decides
    // before anything is asked for; bytes it refuses are started over.
    if (reader_.done > 0 && reader_.done == options_.expectedSize) {
        if (verify()) return std::nullopt;
        if (auto failed = startOver()) return failed;
    }
    const std::int64_t from = reader_.done;
    std::optional<ByteRange> range;
    if (from > 0 && request_.continuable()) range = ByteRange{.first = from};
    RangeAnswer answer = request_.get(range, reader_.total);
    using Kind = RangeAnswer::Kind;
    switch (answer.kind) {
        case Kind::part:
            if (answer.length >= 0) reader_.total = answer.length;
            break;
        case Kind::whole:
            if (auto restarted = restart(answer.length)) return restarted;
            break;
        case Kind::unsatisfied:
            // Nothing left past the bytes kept. When the server's length
            // says they are the whole file, the digest decides; otherwise
            // (or the file shrank) the next attempt asks for the whole file.
            if (answer.length == from && verify()) return std::nullopt;
            return refuseRange();
        case Kind::refused:
            return refuseRange();
        case Kind::failed:
            return std::move(answer.failure);
    }
    if (options_.expectedSize >= 0 && reader_.total > options_.expectedSize) return tooLarge();
    return copy(*answer.response->body);
}

std::optional<RangeFailure> Transfer::startOver() {
    if (auto cleared = clear()) return cleared;
    request_.forget();
    to_.describe(request_.validator());
    return std::nullopt;
}

std::optional<RangeFailure> Transfer::clear() {
    auto f = to_.file();
    if (!f) return permanentFailure(std::move(f.error()));
    if (reader_.done > 0) {
        if (auto t = (*f)->truncate(); !t) return permanentFailure(std::move(t.error()));
    }
    reader_.done = 0;
    newDigest();
    return std::nullopt;
}

std::optional<RangeFailure> Transfer::restart(std::int64_t length) {
    if (auto cleared = clear()) return cleared;
    to_.describe(request_.continuable() ? request_.validator() : std::string());
    reader_.total = length >= 0 ? length : options_.expectedSize;
    return std::nullopt;
}

std::optional<RangeFailure> Transfer::copy(HttpBody& body) {
    auto f = to_.file();
    if (!f) return permanentFailure(std::move(f.error()));
    NewFile& file = **f;
    reader_.r = &body;
    // The download begins with the first body, as the user sees it: the
    // rate and the reports' interval do not count the connection's set-up.
    if (!begun_) {
        begun_ = true;
        reader_.start = reader_.last = Steady::now();
    }
    // The bytes are read straight into the digest's buffers, written from
    // there and then handed to its thread: the hash runs beside the next
    // reads, and memory stays the digest's few buffers whatever the size.
    for (;;) {
        std::span<char> room = digest_->room();
        // At most one byte past the announced size is ever read.
        if (options_.expectedSize >= 0)
            room = room.first(static_cast<std::size_t>(
                std::min<std::int64_t>(room.size(), options_.expectedSize - reader_.done + 1)));
        auto n = reader_.Read(room);
        if (!n) return lineFailure(std::move(n.error()));
        if (*n == 0) return std::nullopt;
        // New only past the furthest byte any attempt reached: a server
        // that breaks off at the same place every time spends the budget.
        if (reader_.done > furthest_) {
            furthest_ = reader_.done;
            request_.progressed();
        }
        if (options_.expectedSize >= 0 && reader_.done > options_.expectedSize) return tooLarge();
        const std::string_view bytes(room.data(), *n);
        if (auto w = file.write(bytes); !w) return permanentFailure(std::move(w.error()));
        digest_->commit(*n);
    }
}

class TempArchive final : public Destination {
public:
    Result<NewFile*> file() override {
        if (!file_) {
            auto created = NewFile::create(tempDir(), kArchivePrefix, kArchiveSuffix);
            if (!created) return propagate(created);
            file_.emplace(std::move(*created));
            cleanup_.emplace(file_->path());
        }
        return &*file_;
    }
    void describe(const std::string&) override {}

    // Closes the file; a failure to close it is not reported.
    void close() {
        if (file_) (void)file_->close();
    }
    std::string release() { return cleanup_ ? cleanup_->release() : std::string(); }

private:
    std::optional<RemoveOnExit> cleanup_;  // declared first: removed after the close below
    std::optional<NewFile> file_;
};

// The record beside a kept download, a JSON object. The validator is the
// server's, any bytes (HTTP allows 0x80 to 0xFF in an ETag), and goes back
// unchanged in If-Range: it is stored in Base64 ("validator_base64"), since a
// JSON text holds UTF-8 only. Records that hold it as text ("validator"), as
// earlier launchers wrote them, are read as well. The URL and checksum come
// from the manifest, whose JSON reader takes UTF-8 only; should one not be,
// its record names another download and is discarded by the next run.
struct KeptRecord {
    std::string url, digest, validator;
};

constexpr const char* kValidatorField = "validator_base64";
constexpr const char* kTextValidatorField = "validator";

std::optional<KeptRecord> readRecord(const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::nullopt;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto field = [&](const char* name) -> std::optional<std::string> {
        const auto it = json.find(name);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto url = field("url"), digest = field("checksum");
    std::optional<std::string> validator;
    if (const auto encoded = field(kValidatorField)) {
        auto decoded = b64Decode(*encoded, B64Alphabet::standard, B64Padding::required);
        if (decoded) validator = std::move(*decoded);
    } else {
        validator = field(kTextValidatorField);
    }
    if (!url || !digest || !validator) return std::nullopt;
    return KeptRecord{*url, *digest, *validator};
}

std::string recordText(const KeptRecord& record) {
    const nlohmann::json json = {
        {"url", record.url}, {"checksum", record.digest}, {kValidatorField, b64Encode(record.validator)}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class KeptFile final : public Destination {
public:
    KeptFile(const KeptDownload& kept, std::string_view url, std::string_view digest)
        : kept_(kept), url_(url), digest_(digest) {}

    Result<NewFile*> file() override {
        if (!file_) {
            auto opened = NewFile::continueAt(kept_.path);
            if (!opened) return propagate(opened);
            file_.emplace(std::move(*opened));
        }
        return &*file_;
    }
    // Only bytes that can be continued are worth a record: without one, the
    // next run (or recovery) removes them.
    void describe(const std::string& validator) override {
        if (validator.empty()) {
            (void)removeFile(kept_.recordPath);
            return;
        }
        if (!writeFileAtomic(kept_.recordPath, recordText({url_, digest_, validator}), 0600))
            (void)removeFile(kept_.recordPath);
    }
    void close() {
        if (file_) (void)file_->close();
    }

private:
    const KeptDownload& kept_;
    std::string url_, digest_;
    std::optional<NewFile> file_;
};

}  // namespace

bool isTempArchiveName(std::string_view name) {
    return name.size() > kArchivePrefix.size() + kArchiveSuffix.size() && name.starts_with(kArchivePrefix) &&
           name.ends_with(kArchiveSuffix);
}

Result<std::size_t> progReader::Read(std::span<char> buf) {
    auto n = r->read(buf);
    if (n) {
        done += static_cast<std::int64_t>(*n);
        fetched += static_cast<std::int64_t>(*n);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool ended = !n || *n == 0;
    if (ended || now - last >= kProgressInterval) {
        last = now;
        const double seconds = std::chrono::duration<double>(now - start).count();
        const double bytesPerSecond = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        if (cb != nullptr && *cb) (*cb)(done, total, bytesPerSecond);
    }
    return n;
}

Result<std::string> downloadVerified(const Settings& settings, std::string_view url, std::string_view expectedDigest,
                                     const DownloadOptions& options) {
    TempArchive archive;
    Transfer transfer(settings, url, expectedDigest, options, archive);
    if (auto failed = transfer.run()) return fail(std::move(failed->error));
    archive.close();
    if (auto verified = transfer.verify(); !verified) return propagate(verified);
    return archive.release();
}

void discardKept(const KeptDownload& kept) {
    (void)removeFile(kept.path);
    (void)removeFile(kept.recordPath);
}

bool keptDownloadIsFor(const KeptDownload& kept, std::string_view url, std::string_view expectedDigest) {
    const auto record = readRecord(kept.recordPath);
    return record && record->url == url && record->digest == expectedDigest;
}

Result<> downloadKept(const Settings& settings, std::string_view url, std::string_view expectedDigest,
                      const KeptDownload& kept, const DownloadOptions& options) {
    KeptFile file(kept, url, expectedDigest);
    Transfer transfer(settings, url, expectedDigest, options, file);
    // What an earlier run left goes into the digest first: the digest covers
    // the whole file, not the bytes of this run.
    const auto record = readRecord(kept.recordPath);
    std::int64_t have = 0;
    const bool continuable =
        record && record->url == url && record->digest == expectedDigest && pathExists(kept.path) &&
        readInPieces(kept.path, kChunkSize, [&](std::string_view piece) -> Result<> {
            transfer.digest().update(piece);
            have += static_cast<std::int64_t>(piece.size());
            return {};
        });
    if (!continuable || !transfer.continueFrom(have, record->validator)) {
        discardKept(kept);
        transfer.forget();
    }
    auto failed = transfer.run();
    file.close();
    if (failed) {
        // Kept for the next run only when the line was the trouble and the
        // server named the bytes (a record stands beside them then).
        if (!failed->transient || !pathExists(kept.recordPath)) discardKept(kept);
        return fail(std::move(failed->error));
    }
    if (auto verified = transfer.verify(); !verified) {
        discardKept(kept);
        return propagate(verified);
    }
    return {};
}

}  // namespace tarvo
