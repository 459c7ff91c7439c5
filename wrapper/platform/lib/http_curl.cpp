// libcurl backend of http.h.
//
// A session keeps one easy handle, driven through a multi handle of its own;
// the connections live in the multi handle's pool and are taken up again by
// the session's next request. Header fields are curl's own store
// (curl_easy_header), looked up in the final response's block.
//
// The body is pulled: read() drives a private multi handle until the write
// callback has put something into a bounded buffer. When that buffer is full
// the callback pauses the transfer, and the next read() resumes it, so memory
// stays constant however large the body is and however slowly it is consumed.
//
// A gzip-coded body is decoded here, in read(), into the caller's buffer, and
// not by curl: curl decodes all of one network read at once and, while the
// transfer is paused, holds everything that read decoded to, so a small body
// that decodes to gigabytes would cost tens of MiB per exchange before curl
// gave up with "Out of memory".
#include "platform/http.h"
#include "platform/proxy.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credentials.h"
#include "url.h"

namespace tarvo {

namespace {

// Enough for a redirect chain that a CDN or a load balancer builds, short
// enough to end a loop quickly.
constexpr long kMaxRedirects = 10;
// Only the web schemes, for the first request and for every redirect: a
// redirect must never make the client read a local file or speak another
// protocol.
constexpr const char* kWebSchemes = "http,https";
// Redirects from an https URL: on a plain leg anyone on the path could answer
// with an old signed manifest or archive.
constexpr const char* kSecureScheme = "https";
// Offered to the server where the options ask for it; read() decodes it.
constexpr const char* kAcceptEncoding = "gzip";
// Body bytes, as they arrive (still coded), held before the transfer is
// paused. curl hands over at most CURL_MAX_WRITE_SIZE per call, so the buffer
// never grows past the sum.
constexpr std::size_t kBufferLimit = 64 * 1024;
// Longest wait for socket activity in one step; curl shortens it to its own
// time-outs, so this only bounds how long a step may sleep.
constexpr int kPollMs = 1000;
// How long a proxy that is not the last on the list has to answer: from the
// start of the request to its answer to CONNECT (for an http URL, the first
// line of a response through it). One that drops the SYNs or takes the
// connection and never says a word would otherwise hold the request for its
// whole time-out, and the entries after it, DIRECT among them, would never be
// tried. A proxy at work answers within a few round trips and a look-up of
// the service's name. The last entry has the whole time-out, as any request.
constexpr std::chrono::milliseconds kProxyAnswerLimit{3000};

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not thread-safe on every build; run it once, first.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kWhitespace = " \t\r\n";
    const auto b = s.find_first_not_of(kWhitespace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kWhitespace) - b + 1);
}

bool isHttps(std::string_view url) { return hasScheme(url, "https"); }

// How the final response's body is coded. Only gzip is offered; deflate (zlib
// format) is taken as well, since the same decoder reads it. Codings applied
// one over the other are not decoded.
enum class Coding { none, zlib, unknown };

// `codings`: every coding the response names, in order, identity left out.
Coding codingOf(const std::vector<std::string>& codings) {
    if (codings.empty()) return Coding::none;
    if (codings.size() > 1) return Coding::unknown;
    for (std::string_view known : {"gzip", "x-gzip", "deflate"})
        if (equalsIgnoringAsciiCase(codings.front(), known)) return Coding::zlib;
    return Coding::unknown;
}

// Adds the codings that one Content-Encoding field lists to `codings`.
void addCodings(std::string_view value, std::vector<std::string>& codings) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        const auto c = trim(value.substr(0, comma));
        if (!c.empty() && !equalsIgnoringAsciiCase(c, "identity")) codings.emplace_back(c);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
}

// curl's codes, kept in the errors of the transport (platform/http.h).
class CurlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<CURLcode>(code)) {
        case CURLE_OPERATION_TIMEDOUT: return TransportFailure::timedOut;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::couldNotConnect;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return TransportFailure::connectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: return TransportFailure::tlsFailed;
        case CURLE_UNSUPPORTED_PROTOCOL: return TransportFailure::schemeRefused;
        case CURLE_TOO_MANY_REDIRECTS: return TransportFailure::tooManyRedirects;
        case CURLE_BAD_CONTENT_ENCODING: return TransportFailure::badContentCoding;
        // Only a proxy ever asks this client to sign in.
        case CURLE_AUTH_ERROR: return TransportFailure::proxySignInRefused;
        default: return {code, *this};
        }
    }
};

std::error_code curlCode(CURLcode rc) { return {static_cast<int>(rc), transportCategory()}; }

// curl's words for `rc`, its error buffer's when it wrote some, without the
// credentials of `proxy` or of any URL that they quote.
std::string curlWords(const char* errbuf, CURLcode rc, std::string_view proxy) {
    return withoutCredentialsIn(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), proxy);
}

Error badCoding(std::string_view detail) {
    return Error(std::string(curl_easy_strerror(CURLE_BAD_CONTENT_ENCODING)) + ": " + std::string(detail),
                 curlCode(CURLE_BAD_CONTENT_ENCODING));
}

// The body's content coding undone: one zlib inflate stream, gzip or zlib
// format told apart by its first bytes (platform/inflate.h's Inflater reads
// zip's raw deflate instead).
// Neither copied nor moved: zlib keeps the stream's address.
class ContentDecoder {
public:
    ContentDecoder() = default;
    ~ContentDecoder() {
        if (ready_) inflateEnd(&z_);
    }
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    Result<> begin() {
        // 32: detect the gzip or zlib header.
        if (const int rc = inflateInit2(&z_, 32 + MAX_WBITS); rc != Z_OK) return fail(badCoding(zError(rc)));
        ready_ = true;
        return {};
    }

    struct Step {
        std::size_t consumed = 0, produced = 0;
        bool ended = false;  // the stream's end, trailer checked
    };
    // Decodes from `in` into `out` as far as both allow.
    Result<Step> inflate(std::span<const char> in, std::span<char> out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
        const uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
        const int rc = ::inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR: no progress was possible, more input or room is needed.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(badCoding(z_.msg != nullptr ? z_.msg : zError(rc)));
        return Step{inBefore - z_.avail_in, outBefore - z_.avail_out, rc == Z_STREAM_END};
    }

    bool started() const { return z_.total_in > 0; }

private:
    z_stream z_{};
    bool ready_ = false;
};

}  // namespace

// What a session's requests share: the handles, and the options they were
// set up with. An open response holds it too, so that it may outlive the
// session.
struct HttpSession::State {
    std::chrono::milliseconds timeout{0};
    std::string caFile;
    bool offerGzip = false;
    std::chrono::seconds stallTimeout{0};
    std::vector<std::string> proxies;

    MultiHandle multi;  // declared first: the easy handle goes before its pool
    EasyHandle easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool open = false;  // a response is open: the handle is its

    // Creates the handles and sets what every request of the session keeps.
    Result<> setUp();
};

namespace {

// curl_easy_header reads a name that ends in NUL.
const curl_header* findHeader(CURL* easy, std::string_view name, std::size_t index) {
    curl_header* h = nullptr;
    if (curl_easy_header(easy, std::string(name).c_str(), index, CURLH_HEADER, -1, &h) != CURLHE_OK) return nullptr;
    return h;
}

class CurlExchange final : public HttpBody {
public:
    // `proxy`: the one this exchange goes through, as it was given ("" none),
    // whose credentials none of its errors may show.
    CurlExchange(std::shared_ptr<HttpSession::State> session, std::string proxy)
        : session_(std::move(session)), proxy_(std::move(proxy)) {
        session_->open = true;
        session_->errbuf[0] = '\0';
    }
    ~CurlExchange() override {
        if (attached_) curl_multi_remove_handle(session_->multi.get(), easy());
        // The list goes with this exchange; the next request sets its own.
        curl_easy_setopt(easy(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        session_->open = false;
    }
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    Result<> start(std::string_view url, const HttpRequest& request);

    // The exchange fails as a proxy that cannot be reached does, unless the
    // proxy has answered by `deadline` (kProxyAnswerLimit).
    void proxyAnswersBy(std::chrono::steady_clock::time_point deadline) { answerBy_ = deadline; }

    Result<std::size_t> read(std::span<char> out) override {
        if (coding_ != Coding::none) return readDecoded(out);
        while (buffered() == 0) {
            if (finished_) {
                if (result_ != CURLE_OK) return fail(transferError());
                return 0;
            }
            if (auto r = step(); !r) return propagate(r);
        }
        const std::size_t n = std::min(out.size(), buffered());
        std::memcpy(out.data(), buf_.data() + head_, n);
        consume(n);
        return n;
    }

    std::optional<std::string> header(std::string_view name) const override {
        const curl_header* h = findHeader(easy(), name, 0);
        if (h == nullptr) return std::nullopt;
        // curl 7.88 leaves the line's CR in a value that is empty.
        return std::string(trim(h->value));
    }

    std::chrono::seconds retryAfter() const override {
        curl_off_t seconds = 0;
        if (curl_easy_getinfo(easy(), CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK) return {};
        return std::chrono::seconds(seconds);
    }

    // The proxy's answer to CONNECT; 0 when there was none.
    int connectStatus() const {
        long code = 0;
        curl_easy_getinfo(easy(), CURLINFO_HTTP_CONNECTCODE, &code);
        return static_cast<int>(code);
    }

    int status() const {
        long code = 0;
        curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    std::int64_t contentLength() const {
        if (coding_ != Coding::none) return -1;
        curl_off_t len = -1;
        if (curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
        return len < 0 ? -1 : static_cast<std::int64_t>(len);
    }

    // Drives the transfer until the final response's header block is complete,
    // or the exchange has failed before that.
    Result<> awaitHeader() {
        while (!headerComplete())
            if (auto r = step(); !r) return r;
        // A failure after the header block belongs to the body: what arrived
        // of it is still read before the failure is (a download continues
        // from there).
        if (!headerDone_ && finished_ && result_ != CURLE_OK) return fail(transferError());
        coding_ = codingOf(codings());
        if (coding_ == Coding::zlib) return decoder_.begin();
        return {};
    }

    // curl's callbacks, set up with the session (State::setUp).
    static std::size_t onHeader(char* data, std::size_t, std::size_t n, void* self) {
        auto* x = static_cast<CurlExchange*>(self);
        const std::string_view line(data, n);
        x->headerSeen_ = true;
        // Later lines are trailers after the body.
        if (x->headerDone_) return n;
        if (line == "\r\n" || line == "\n") x->endOfHeaderBlock();
        return n;
    }

    static std::size_t onWrite(char* data, std::size_t, std::size_t n, void* self) {
        auto* x = static_cast<CurlExchange*>(self);
        // curl skips the bodies of the redirects it follows, so the first
        // body byte belongs to the final response, whatever its header block
        // looked like.
        x->headerDone_ = true;
        if (x->buffered() >= kBufferLimit) {
            x->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (x->head_ > 0) {
            x->buf_.erase(x->buf_.begin(), x->buf_.begin() + static_cast<std::ptrdiff_t>(x->head_));
            x->head_ = 0;
        }
        x->buf_.insert(x->buf_.end(), data, data + n);
        return n;
    }

private:
    CURL* easy() const { return session_->easy.get(); }

    // Every coding the final response names, in order, identity left out;
    // every Content-Encoding field counts, not only the first.
    std::vector<std::string> codings() const {
        std::vector<std::string> found;
        for (std::size_t i = 0;; ++i) {
            const curl_header* h = findHeader(easy(), "Content-Encoding", i);
            if (h == nullptr) break;
            addCodings(h->value, found);
            if (i + 1 >= h->amount) break;
        }
        return found;
    }

    std::size_t buffered() const { return buf_.size() - head_; }
    void consume(std::size_t n) {
        head_ += n;
        if (head_ == buf_.size()) {
            buf_.clear();
            head_ = 0;
        }
    }

    // At most what fills `out` is decoded per call, so a body that decodes to
    // any size costs no more memory than the coded bytes held back.
    Result<std::size_t> readDecoded(std::span<char> out) {
        for (;;) {
            // Whatever follows the end of the coded stream is not body.
            if (streamEnded_) return 0;
            if (buffered() > 0) {
                if (coding_ == Coding::unknown)
                    return fail(badCoding("content coding \"" + codingNames() + "\""));
                auto s = decoder_.inflate(std::span<const char>(buf_.data() + head_, buffered()), out);
                if (!s) return propagate(s);
                consume(s->consumed);
                streamEnded_ = s->ended;
                // Otherwise all that was held is taken in and more is needed.
                if (s->produced > 0 || s->ended || out.empty()) return s->produced;
            } else if (finished_) {
                if (result_ != CURLE_OK) return fail(transferError());
                // An empty body carries no coded stream at all.
                if (coding_ == Coding::unknown || !decoder_.started()) return 0;
                return fail(badCoding("the body ended inside its coded stream"));
            } else if (auto r = step(); !r) {
                return propagate(r);
            }
        }
    }

    std::string codingNames() const {
        std::string names;
        for (const auto& c : codings()) names += (names.empty() ? "" : ", ") + c;
        return names;
    }

    bool headerComplete() const { return headerDone_ || finished_; }

    Error transferError() const {
        if (unanswered_)
            return Error("Proxy " + proxyWithoutCredentials(proxy_) + " did not answer within " +
                             std::to_string(kProxyAnswerLimit.count()) + " ms",
                         curlCode(CURLE_COULDNT_CONNECT));
        return Error(curlWords(session_->errbuf, result_, proxy_), curlCode(result_));
    }

    // One step of the transfer: resume it if the buffer had filled up, let
    // curl do what it can, and wait for the sockets when that gave nothing.
    Result<> step() {
        CURLM* multi = session_->multi.get();
        const bool headerBefore = headerDone_;
        if (paused_) {
            paused_ = false;
            // May call the write callback at once with what curl held back.
            if (CURLcode rc = curl_easy_pause(easy(), CURLPAUSE_CONT); rc != CURLE_OK)
                return fail(Error(curl_easy_strerror(rc), curlCode(rc)));
        }
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
            return fail(curl_multi_strerror(mc));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            result_ = msg->data.result;
            finished_ = true;
        }
        int pollMs = kPollMs;
        if (answerBy_ && !finished_) {
            if (proxyAnswered()) {
                answerBy_.reset();
            } else {
                const auto now = std::chrono::steady_clock::now();
                if (now >= *answerBy_) {
                    // Left attached: the destructor removes it, and curl
                    // closes a connection whose transfer did not end.
                    result_ = CURLE_COULDNT_CONNECT;
                    finished_ = unanswered_ = true;
                    return {};
                }
                const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*answerBy_ - now);
                pollMs = static_cast<int>(std::min<std::int64_t>(pollMs, rest.count()));
            }
        }
        // Nothing to wait for when this step completed the final header block:
        // the caller looks at it now, whether or not a body byte follows.
        if (!finished_ && buffered() == 0 && !paused_ && headerDone_ == headerBefore) {
            if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr); mc != CURLM_OK)
                return fail(curl_multi_strerror(mc));
        }
        return {};
    }

    // The proxy has said something: its answer to CONNECT, or for an http
    // URL, which it fetches itself, a response's first line.
    bool proxyAnswered() const { return isHttps(url_) ? connectStatus() != 0 : headerSeen_; }

    // The blank line that ends a header block. The block is the final
    // response's unless it is an interim 1xx or a redirect that curl is about
    // to follow: curl follows every 3xx with a non-empty Location, and fails
    // the exchange when it may not (too many hops, a refused scheme).
    void endOfHeaderBlock() {
        const int code = status();
        if (code >= 100 && code < 200) return;
        if (code >= 300 && code < 400) {
            const curl_header* location = findHeader(easy(), "Location", 0);
            if (location != nullptr && !trim(location->value).empty()) return;
        }
        headerDone_ = true;
    }

    std::shared_ptr<HttpSession::State> session_;
    std::string proxy_;
    HeaderList requestHeaders_;  // read by curl while the exchange lasts
    bool attached_ = false;
    std::string url_;

    std::vector<char> buf_;
    std::size_t head_ = 0;
    bool paused_ = false;
    bool headerSeen_ = false;  // a line of a response's header has arrived
    bool headerDone_ = false;  // the final response's header block is complete
    std::optional<std::chrono::steady_clock::time_point> answerBy_;  // proxyAnswersBy
    bool unanswered_ = false;  // ended because the proxy had not answered in time
    Coding coding_ = Coding::none;
    ContentDecoder decoder_;
    bool streamEnded_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
};

Error setupError(const char* errbuf, CURLcode rc, std::string_view proxy = {}) {
    return Error(curlWords(errbuf, rc, proxy), curlCode(rc));
}

Result<> CurlExchange::start(std::string_view url, const HttpRequest& request) {
    url_ = std::string(url);
    CURL* h = easy();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? kSecureScheme : kWebSchemes);
    // curl writes "bytes=" in front.
    std::string range;
    if (request.range) {
        range = std::to_string(request.range->first) + "-";
        if (request.range->last >= 0) range += std::to_string(request.range->last);
    }
    set(CURLOPT_RANGE, range.empty() ? static_cast<const char*>(nullptr) : range.c_str());
    if (request.range && !request.ifRange.empty()) {
        const std::string line = "If-Range: " + request.ifRange;
        requestHeaders_.reset(curl_slist_append(nullptr, line.c_str()));
        if (!requestHeaders_) return fail("curl: cannot add a request header");
    }
    set(CURLOPT_HTTPHEADER, requestHeaders_.get());
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    if (rc != CURLE_OK) return fail(setupError(session_->errbuf, rc, proxy_));

    if (CURLMcode mc = curl_multi_add_handle(session_->multi.get(), h); mc != CURLM_OK)
        return fail(curl_multi_strerror(mc));
    attached_ = true;
    return {};
}

}  // namespace

Result<> HttpSession::State::setUp() {
    globalInit();
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (!multi || !easy) {
        easy.reset();
        multi.reset();
        return fail("curl: cannot create a handle");
    }
    CURL* h = easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_PROTOCOLS_STR, kWebSchemes);
    if (offerGzip) set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // A proxy's answer to CONNECT is no response of the server's: it must not
    // be taken for the final header block.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Whatever the proxy asks for, with the credentials of its URL: Basic,
    // Digest, NTLM, and Negotiate where GSS-API holds a ticket. Basic is
    // offered only when the proxy asks for it.
    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (stallTimeout.count() > 0) {
        // Below one byte a second for that long: the line has gone quiet.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout.count()));
    }
    if (!caFile.empty()) {
        // In place of the system's roots, not beside them.
        set(CURLOPT_CAINFO, caFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    set(CURLOPT_WRITEFUNCTION, &CurlExchange::onWrite);
    if (rc != CURLE_OK) {
        Error e = setupError(errbuf, rc);
        easy.reset();
        multi.reset();
        return fail(std::move(e));
    }
    return {};
}

const std::error_category& transportCategory() {
    static const CurlCategory category;
    return category;
}

HttpSession::HttpSession(const HttpOptions& options) : state_(std::make_shared<State>()) {
    state_->timeout = options.timeout;
    state_->caFile = std::string(options.caFile);
    state_->offerGzip = options.offerGzip;
    state_->stallTimeout = options.stallTimeout;
    state_->proxies = options.proxies;
}

HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

namespace {

// Whether a proxy URL carries a user name: "[scheme://]user[:password]@host".
bool namesUser(std::string_view url) { return proxyWithoutCredentials(url) != url; }

constexpr const char* kSignInWithout =
    "vekil sunucu oturum açılmasını istiyor (407), ama kullanıcı adı ve parola verilmemiş";
constexpr const char* kSignInRefused =
    "vekil sunucu verilen kullanıcı adını ve parolayı kabul etmedi (407)";

Error signInRefused(bool hadCredentials) {
    // curl's code for a sign-in that failed; its condition is the proxy's.
    return Error(hadCredentials ? kSignInRefused : kSignInWithout, curlCode(CURLE_AUTH_ERROR));
}

// A proxy's own failure that the next one may not share: refused or unknown,
// or a 502/503 of its own in answer to CONNECT.
bool proxyFailed(const Error& error, int connectStatus) {
    if (connectStatus == 502 || connectStatus == 503) return true;
    return error.code() == TransportFailure::couldNotConnect;
}

}  // namespace

Result<HttpResponse> HttpSession::get(std::string_view url, const HttpRequest& request) {
    if (state_->open) return fail("curl: the session's previous response is still open");
    if (!state_->easy) {
        if (auto r = state_->setUp(); !r) return propagate(r);
    }
    const std::vector<std::string>& proxies = state_->proxies;
    const std::size_t routes = std::max<std::size_t>(proxies.size(), 1);
    for (std::size_t i = 0;; ++i) {
        const bool last = i + 1 == routes;
        bool viaProxy = true, hadCredentials = false;
        std::string given;  // the proxy as it was given, credentials and all
        if (proxies.empty()) {
            // For telling a proxy's 407 and its wording, and for its errors.
            const char* proxy = environmentProxyVariable(url);
            viaProxy = proxy != nullptr;
            hadCredentials = viaProxy && namesUser(proxy);
            if (viaProxy) given = proxy;
        } else {
            viaProxy = proxies[i] != kDirect;
            hadCredentials = viaProxy && namesUser(proxies[i]);
            // "": no proxy at all, whatever the environment says.
            const char* proxy = viaProxy ? proxies[i].c_str() : "";
            if (CURLcode rc = curl_easy_setopt(state_->easy.get(), CURLOPT_PROXY, proxy); rc != CURLE_OK)
                return fail(Error(curl_easy_strerror(rc), curlCode(rc)));
            given = proxy;
        }
        auto x = std::make_unique<CurlExchange>(state_, std::move(given));
        if (auto r = x->start(url, request); !r) return propagate(r);
        if (viaProxy && !last) x->proxyAnswersBy(std::chrono::steady_clock::now() + kProxyAnswerLimit);
        if (auto r = x->awaitHeader(); !r) {
            const int connect = x->connectStatus();
            if (connect == 407) return fail(signInRefused(hadCredentials));
            if (viaProxy && !last && proxyFailed(r.error(), connect)) continue;
            return propagate(r);
        }
        const int status = x->status();
        // Over a plain http leg the proxy answers in the server's place.
        if (viaProxy && status == 407) return fail(signInRefused(hadCredentials));
        if (viaProxy && !last && (status == 502 || status == 503) && !isHttps(url)) continue;

        HttpResponse response;
        response.status = status;
        response.contentLength = x->contentLength();
        response.proxyIndex = i;
        response.body = std::move(x);
        return response;
    }
}

Result<HttpResponse> httpGet(std::string_view url, const HttpOptions& options) {
    HttpSession session(options);
    return session.get(url);
}

}  // namespace tarvo
