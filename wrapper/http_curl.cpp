// libcurl backend of http.h.
//
// The body is pulled: read() drives a private multi handle until the write
// callback has put something into a bounded buffer. When that buffer is full
// the callback pauses the transfer, and the next read() resumes it, so memory
// stays constant however large the body is and however slowly it is consumed.
#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarvo {

namespace {

// Enough for a redirect chain that a CDN or a load balancer builds, short
// enough to end a loop quickly.
constexpr long kMaxRedirects = 10;
// Only the web schemes, for the first request and for every redirect: a
// redirect must never make the client read a local file or speak another
// protocol.
constexpr const char* kWebSchemes = "http,https";
// What curl's own decoder handles; the body is handed over decoded.
constexpr const char* kAcceptEncoding = "gzip";
// Decoded bytes held before the transfer is paused. curl hands over at most
// CURL_MAX_WRITE_SIZE per call, so the buffer never grows past the sum.
constexpr std::size_t kBufferLimit = 64 * 1024;
// Longest wait for socket activity in one step; curl shortens it to its own
// time-outs, so this only bounds how long a step may sleep.
constexpr int kPollMs = 1000;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// curl_global_init is not thread-safe on every build; run it once, first.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool isIdentityOrNone(const std::optional<std::string>& coding) {
    if (!coding) return true;
    const auto c = trim(*coding);
    return c.empty() || equalsIgnoringAsciiCase(c, "identity");
}

class CurlExchange final : public HttpBody {
public:
    ~CurlExchange() override {
        if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }

    static Result<std::unique_ptr<CurlExchange>> start(std::string_view url, const HttpOptions& options);

    Result<std::size_t> read(std::span<char> out) override {
        while (buffered() == 0) {
            if (finished_) {
                if (result_ != CURLE_OK) return fail(transferError());
                return 0;
            }
            if (auto r = step(); !r) return std::unexpected(std::move(r.error()));
        }
        const std::size_t n = std::min(out.size(), buffered());
        std::memcpy(out.data(), buf_.data() + head_, n);
        head_ += n;
        if (head_ == buf_.size()) {
            buf_.clear();
            head_ = 0;
        }
        return n;
    }

    int status() const {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    std::int64_t contentLength() const {
        if (!isIdentityOrNone(final_.get("Content-Encoding"))) return -1;
        curl_off_t len = -1;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
        return len < 0 ? -1 : static_cast<std::int64_t>(len);
    }

    HttpHeaders takeHeaders() { return std::move(final_); }

    // Drives the transfer until the final response's header is in, or the
    // exchange has failed before that.
    Result<> awaitHeader() {
        while (!headerComplete())
            if (auto r = step(); !r) return r;
        if (finished_ && result_ != CURLE_OK) return fail(transferError());
        return {};
    }

private:
    CurlExchange() { errbuf_[0] = '\0'; }

    std::size_t buffered() const { return buf_.size() - head_; }
    bool headerComplete() const { return bodyStarted_ || finished_; }

    std::string transferError() const {
        if (errbuf_[0] != '\0') return errbuf_;
        return curl_easy_strerror(result_);
    }

    // One step of the transfer: resume it if the buffer had filled up, let
    // curl do what it can, and wait for the sockets when that gave nothing.
    Result<> step() {
        if (paused_) {
            paused_ = false;
            // May call the write callback at once with what curl held back.
            if (CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT); rc != CURLE_OK)
                return fail(curl_easy_strerror(rc));
        }
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK)
            return fail(curl_multi_strerror(mc));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            result_ = msg->data.result;
            if (!finished_ && !bodyStarted_) final_ = current_;
            finished_ = true;
        }
        if (!finished_ && buffered() == 0 && !paused_) {
            if (CURLMcode mc = curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr); mc != CURLM_OK)
                return fail(curl_multi_strerror(mc));
        }
        return {};
    }

    static std::size_t onHeader(char* data, std::size_t, std::size_t n, void* self) {
        auto* x = static_cast<CurlExchange*>(self);
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect, a 1xx or a proxy's CONNECT):
            // only the last one's fields count.
            x->current_ = HttpHeaders();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0 &&
                                                      line[0] != ' ' && line[0] != '\t') {
            x->current_.add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        return n;
    }

    static std::size_t onWrite(char* data, std::size_t, std::size_t n, void* self) {
        auto* x = static_cast<CurlExchange*>(self);
        if (!x->bodyStarted_) {
            // curl skips the bodies of the redirects it follows, so the first
            // body byte belongs to the final response.
            x->bodyStarted_ = true;
            x->final_ = x->current_;
        }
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

    MultiHandle multi_;
    EasyHandle easy_;
    bool attached_ = false;
    char errbuf_[CURL_ERROR_SIZE];
    std::string url_;

    std::vector<char> buf_;
    std::size_t head_ = 0;
    bool paused_ = false;
    bool bodyStarted_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;

    HttpHeaders current_;  // fields of the response being received
    HttpHeaders final_;    // fields of the final response, once known
};

Result<std::unique_ptr<CurlExchange>> CurlExchange::start(std::string_view url, const HttpOptions& options) {
    globalInit();
    std::unique_ptr<CurlExchange> x(new CurlExchange());
    x->url_ = std::string(url);
    x->multi_.reset(curl_multi_init());
    x->easy_.reset(curl_easy_init());
    if (!x->multi_ || !x->easy_) return fail("curl: cannot create a handle");

    CURL* h = x->easy_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    const std::string caFile(options.caFile);
    set(CURLOPT_ERRORBUFFER, x->errbuf_);
    set(CURLOPT_URL, x->url_.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_PROTOCOLS_STR, kWebSchemes);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kWebSchemes);
    set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        // In place of the system's roots, not beside them.
        set(CURLOPT_CAINFO, caFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(x.get()));
    set(CURLOPT_WRITEFUNCTION, &CurlExchange::onWrite);
    set(CURLOPT_WRITEDATA, static_cast<void*>(x.get()));
    if (rc != CURLE_OK) return fail(x->errbuf_[0] ? std::string(x->errbuf_) : curl_easy_strerror(rc));

    if (CURLMcode mc = curl_multi_add_handle(x->multi_.get(), h); mc != CURLM_OK)
        return fail(curl_multi_strerror(mc));
    x->attached_ = true;
    return x;
}

}  // namespace

Result<HttpResponse> httpGet(std::string_view url, const HttpOptions& options) {
    auto started = CurlExchange::start(url, options);
    if (!started) return std::unexpected(std::move(started.error()));
    auto& x = *started;
    if (auto r = x->awaitHeader(); !r) return std::unexpected(std::move(r.error()));

    HttpResponse response;
    response.status = x->status();
    response.contentLength = x->contentLength();
    response.headers = x->takeHeaders();
    response.body = std::move(x);
    return response;
}

}  // namespace tarvo
