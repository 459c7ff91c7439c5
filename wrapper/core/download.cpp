#include "download.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base64.h"
#include "digest_thread.h"
#include "network_route.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunkSize = 32768;
constexpr std::string_view kArchivePrefix = "tarvo-payload-";
constexpr std::string_view kArchiveSuffix = ".zip";

constexpr std::string_view kTooLarge = "indirme beklenen boyutu aşıyor: en çok ";
constexpr std::string_view kTooLargeUnit = " bayt";
constexpr std::string_view kBadRange = "indirme: sunucunun aralık yanıtı istenen aralığa uymuyor";

// The answer a failed attempt gets: whether another attempt may do better.
struct Failure {
    Error error;
    bool transient = false;
    std::chrono::seconds retryAfter{0};  // as the server asked, not yet bounded
};

Failure permanent(Error e) { return Failure{std::move(e), false, {}}; }

// Refused, reset or quiet lines, and the client's own time-out: the server
// or the path to it may come back.
bool transientTransport(const Error& e) {
    return e.code() == TransportFailure::couldNotConnect || e.code() == TransportFailure::connectionLost ||
           e.code() == TransportFailure::timedOut;
}

bool transientStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Retry-After in either form; a date already past asks for no wait.
std::chrono::seconds retryAfterOf(const HttpResponse& response) {
    return std::max(response.retryAfter(), std::chrono::seconds(0));
}

bool isCoded(const HttpResponse& response) {
    const auto coding = response.header("Content-Encoding");
    return coding && !coding->empty() && !equalsIgnoringAsciiCase(*coding, "identity");
}

constexpr std::string_view kRangeUnit = "bytes ";

// A count in a Content-Range: decimal digits only.
bool countOf(std::string_view text, std::int64_t& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// "bytes <first>-<last>/<length>": the first byte, and the whole length (-1
// for "*"); nullopt when the field is missing or malformed.
struct ContentRange {
    std::int64_t first = 0, length = -1;
};
std::optional<ContentRange> contentRangeOf(const HttpResponse& response) {
    const auto value = response.header("Content-Range");
    if (!value || !value->starts_with(kRangeUnit)) return std::nullopt;
    const std::string_view rest = std::string_view(*value).substr(kRangeUnit.size());
    const auto dash = rest.find('-'), slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    ContentRange range;
    std::int64_t last = 0;
    if (!countOf(rest.substr(0, dash), range.first) || !countOf(rest.substr(dash + 1, slash - dash - 1), last))
        return std::nullopt;
    if (const auto length = rest.substr(slash + 1); length != "*" && !countOf(length, range.length))
        return std::nullopt;
    return range;
}

// "bytes */<length>", as a 416 names the whole file's length; nullopt when
// the field is missing or says otherwise.
std::optional<std::int64_t> unsatisfiedLengthOf(const HttpResponse& response) {
    const auto value = response.header("Content-Range");
    constexpr std::string_view kNoRange = "*/";
    if (!value || !value->starts_with(kRangeUnit)) return std::nullopt;
    const std::string_view rest = std::string_view(*value).substr(kRangeUnit.size());
    std::int64_t length = 0;
    if (!rest.starts_with(kNoRange) || !countOf(rest.substr(kNoRange.size()), length)) return std::nullopt;
    return length;
}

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
        : settings_(settings), url_(url), expected_(expectedDigest), options_(options), to_(to),
          clock_(options.clock != nullptr ? *options.clock : systemClock()), digest_(std::make_unique<DigestThread>()),
          // gzip is not offered: an archive is compressed already, and a
          // proxy or CDN that compressed it on the way would send ranges of
          // its own coded bytes, which cannot continue the file's.
          session_(HttpOptions{.timeout = options.timing.attempt, .caFile = settings.caFile, .offerGzip = false,
                               .stallTimeout = std::chrono::duration_cast<std::chrono::seconds>(options.timing.stall),
                               .proxies = settings.proxies ? settings.proxies->proxies : std::vector<std::string>{}}) {
        const auto now = Steady::now();
        reader_.start = reader_.last = now;
        reader_.cb = &options_.progress;
        reader_.total = options_.expectedSize;
    }

    // Continues from the `have` bytes already in the file, which the caller
    // has fed into digest(), and which the server sent under `validator`.
    void continueFrom(std::int64_t have, std::string validator) {
        reader_.done = furthest_ = have;
        validator_ = std::move(validator);
    }
    // Forgets what continueFrom or the digest were told: the file starts afresh.
    void forget() {
        reader_.done = 0;
        validator_.clear();
        newDigest();
    }
    DigestThread& digest() { return *digest_; }

    // The digest's verdict on the file's bytes so far: whether they are the
    // archive expected. The digest takes no more bytes afterwards, until the
    // file starts afresh.
    Result<> verify() {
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

    // Attempts until the file holds a whole body (nullopt), a failure that
    // retrying cannot mend, or the budget is spent: the last attempt's failure.
    std::optional<Failure> run() {
        const DownloadTiming& timing = options_.timing;
        auto wait = timing.firstRetryWait;
        std::optional<Steady::time_point> failingSince;
        for (;;) {
            progressed_ = false;
            auto failed = attempt();
            if (options_.fetched != nullptr) *options_.fetched = reader_.fetched;
            if (!failed || !failed->transient) return failed;
            const auto now = clock_.now();
            // The budget counts from the first failure since the last new byte.
            if (progressed_ || !failingSince) {
                failingSince = now;
                if (progressed_) wait = timing.firstRetryWait;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *failingSince + settings_.downloadRetryBudget - now);
            if (left <= 0ms) return failed;
            // A server's Retry-After may lengthen the wait, never shorten it:
            // "0" would otherwise ask again at once, a new connection each
            // time, for the whole budget.
            const std::chrono::milliseconds pause =
                std::max<std::chrono::milliseconds>(std::min<std::chrono::milliseconds>(failed->retryAfter, timing.longestRetryAfter), wait);
            wait = std::min(wait * 2, timing.longestRetryWait);
            if (options_.retrying) options_.retrying(failed->error);
            clock_.sleepFor(std::min(pause, left));
        }
    }

private:
    void noteRoute(const Result<HttpResponse>& response) {
        if (settings_.proxies == nullptr) return;
        if (!response) {
            // Once, before any attempt is answered: the retries say the rest.
            if (!routed_ && !routeFailed_) recordRoute(*settings_.proxies, url_, 0, &response.error());
            routeFailed_ = true;
            return;
        }
        if (routed_ == response->proxyIndex) return;
        routed_ = response->proxyIndex;
        recordRoute(*settings_.proxies, url_, *routed_, nullptr);
    }

    // One request; nullopt once the file holds the whole body.
    std::optional<Failure> attempt() {
        // As many bytes as the manifest announced (a run ended after its
        // download, or a line cut after the last byte): the digest decides
        // before anything is asked for; bytes it refuses are started over.
        if (reader_.done > 0 && reader_.done == options_.expectedSize) {
            if (verify()) return std::nullopt;
            if (auto failed = startOver()) return failed;
        }
        const std::int64_t from = reader_.done;
        const bool ranged = from > 0 && !validator_.empty();
        HttpRequest request;
        if (ranged) request = HttpRequest{.range = ByteRange{.first = from}, .ifRange = validator_};
        auto response = session_.get(url_, request);
        noteRoute(response);
        if (!response) return Failure{std::move(response.error()), transientTransport(response.error()), {}};
        // The body closes when `response` goes out of scope, on every way out.

        const int status = response->status;
        if (ranged && status == 206) {
            if (auto refused = checkRange(*response, from)) return refused;
        } else if (ranged && status == 416) {
            // Nothing left past the bytes kept. When the server's length says
            // they are the whole file, the digest decides; otherwise (or the
            // file shrank) the next attempt asks for the whole file.
            if (unsatisfiedLengthOf(*response) == from && verify()) return std::nullopt;
            return refuseRange();
        } else if (status == 200) {
            // The whole file, from its first byte: a server that does not
            // continue, or whose file changed since (If-Range), sends this.
            if (auto restarted = restart(*response)) return restarted;
        } else {
            return Failure{Error("indirme " + std::to_string(status)), transientStatus(status),
                           retryAfterOf(*response)};
        }
        if (options_.expectedSize >= 0 && reader_.total > options_.expectedSize) return tooLarge();
        return copy(*response->body);
    }

    // A 206 continues the file only when it starts where the file ends and
    // belongs to a file of the same length. Anything else is refused, and the
    // next attempt starts over without asking for a range.
    std::optional<Failure> checkRange(const HttpResponse& response, std::int64_t from) {
        const auto range = contentRangeOf(response);
        if (!range || range->first != from || isCoded(response) ||
            (reader_.total >= 0 && range->length >= 0 && range->length != reader_.total))
            return refuseRange();
        if (range->length >= 0) reader_.total = range->length;
        return std::nullopt;
    }

    Failure refuseRange() {
        if (auto failed = startOver()) return std::move(*failed);
        return Failure{Error(std::string(kBadRange)), true, {}};
    }

    // The file starts afresh, and what it held is no longer named.
    std::optional<Failure> startOver() {
        if (auto cleared = clear()) return cleared;
        validator_.clear();
        to_.describe(validator_);
        return std::nullopt;
    }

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
    std::optional<Failure> clear() {
        auto f = to_.file();
        if (!f) return permanent(std::move(f.error()));
        if (reader_.done > 0) {
            if (auto t = (*f)->truncate(); !t) return permanent(std::move(t.error()));
        }
        reader_.done = 0;
        newDigest();
        return std::nullopt;
    }

    std::optional<Failure> restart(const HttpResponse& response) {
        if (auto cleared = clear()) return cleared;
        // A coded body's bytes are not the file's: they cannot be continued.
        const auto etag = response.header("ETag");
        const auto modified = response.header("Last-Modified");
        validator_ = isCoded(response) ? std::string()
                     : etag && !etag->empty()   ? *etag
                     : modified                  ? *modified
                                                 : std::string();
        to_.describe(validator_);
        reader_.total = response.contentLength >= 0 ? response.contentLength : options_.expectedSize;
        return std::nullopt;
    }

    Failure tooLarge() const {
        return permanent(Error(std::string(kTooLarge) + std::to_string(options_.expectedSize) +
                                   std::string(kTooLargeUnit),
                               ArchiveRefusal::pastExpectedSize));
    }

    std::optional<Failure> copy(HttpBody& body) {
        auto f = to_.file();
        if (!f) return permanent(std::move(f.error()));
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
            if (!n) return Failure{std::move(n.error()), transientTransport(n.error()), {}};
            if (*n == 0) return std::nullopt;
            // New only past the furthest byte any attempt reached: a server
            // that breaks off at the same place every time spends the budget.
            if (reader_.done > furthest_) {
                furthest_ = reader_.done;
                progressed_ = true;
            }
            if (options_.expectedSize >= 0 && reader_.done > options_.expectedSize) return tooLarge();
            const std::string_view bytes(room.data(), *n);
            if (auto w = file.write(bytes); !w) return permanent(std::move(w.error()));
            digest_->commit(*n);
        }
    }

    const Settings& settings_;
    std::string url_;
    std::string expected_;  // the archive's digest, hex, any letter case
    const DownloadOptions& options_;
    Destination& to_;
    // The route of the last attempt that got an answer: each change of it goes
    // on record, not every attempt.
    std::optional<std::size_t> routed_;
    bool routeFailed_ = false;
    const Clock& clock_;
    std::unique_ptr<DigestThread> digest_;  // of the file's bytes so far
    std::optional<std::string> sum_;  // its hex once finished (verify)
    // One client for all the attempts: a retry or a range goes over the
    // connection of the attempt before when the server kept it open.
    HttpSession session_;
    progReader reader_;
    std::string validator_;  // of the response whose bytes the file holds; "": cannot continue
    bool progressed_ = false;  // the current attempt brought new bytes
    bool begun_ = false;       // the first body has begun: the download's clock runs
    std::int64_t furthest_ = 0;  // the most bytes the file has held
};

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
    if (continuable) {
        transfer.continueFrom(have, record->validator);
    } else {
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
