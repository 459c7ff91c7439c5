// A payload archive served the way real servers and bad lines serve it: with
// or without ranges (Range, and If-Range judged as a server must: an entity
// tag only by strong comparison, a date only against the Last-Modified it
// sent), with a strong, a weak or no ETag, breaking off part-way,
// answering a few requests with a failing status first, or replacing the
// file between requests. Counts the body bytes it sent, so that a test sees
// what a retry cost on the wire.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

class ArchiveRoute {
public:
    struct Behaviour {
        bool ranges = true;           // honours "Range: bytes=N-" and "bytes=N-M" (If-Range: see holds());
                                      // N at or past the end: 416, "Content-Range: bytes */<length>"
        std::int64_t cutAfter = -1;   // a response breaks off after this many body bytes
        int cuts = 1;                 // how many responses break off so,
        int cutFrom = 1;              // from this request (counted from 1) on
        int failures = 0;             // this many requests get `failStatus`,
        int failFrom = 1;             // from this request (counted from 1) on
        int failStatus = 503;
        std::string retryAfter = {};  // sent with the failing status when not empty
        std::int64_t rangeSkew = 0;   // a 206 starts this many bytes off the asked one
        std::optional<std::string> changeTo = {};  // the file after the first request (new ETag, new date)
        enum class Tag { strong, weak, none };
        Tag etag = Tag::strong;         // "v1" as sent: "\"v1\"", "W/\"v1\"", or no ETag at all
        std::string lastModified = {};  // sent as Last-Modified when not empty
        // Sent as Date with every answer, as servers do; a Last-Modified
        // serves as a validator only when it is at least a second older.
        std::string date = "Tue, 01 Jan 2030 00:00:00 GMT";
    };

    ArchiveRoute(std::string body, Behaviour behaviour) : body_(std::move(body)), b_(std::move(behaviour)) {}

    // Serves at `path` of `server` until the server is gone; this object must outlive it.
    void install(httplib::Server& server, const std::string& path) {
        server.Get(path, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    }

    // Behaves so from the next request on; the counts go on.
    void behave(Behaviour behaviour) {
        std::lock_guard lock(mu_);
        b_ = std::move(behaviour);
    }

    // Serves `body` under `etag` from the next request on, counted afresh.
    void reset(std::string body, std::string etag, Behaviour behaviour) {
        std::lock_guard lock(mu_);
        body_ = std::move(body);
        etag_ = std::move(etag);
        b_ = std::move(behaviour);
        sent_ = 0;
        requests_ = 0;
        asked_.clear();
    }

    std::int64_t sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    int requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // "Range" and "If-Range" of each request, "" when absent.
    std::vector<std::pair<std::string, std::string>> rangesAsked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        ++requests_;
        asked_.emplace_back(req.get_header_value("Range"), req.get_header_value("If-Range"));
        // cpp-httplib would cut whatever this answers down to the asked
        // range itself: the route answers ranges on its own terms instead.
        // (The request object is the server's own, not const.)
        const_cast<httplib::Request&>(req).ranges.clear();
        if (b_.failures > 0 && requests_ >= b_.failFrom) {
            --b_.failures;
            res.status = b_.failStatus;
            if (!b_.retryAfter.empty()) res.set_header("Retry-After", b_.retryAfter);
            res.set_content("busy", "application/octet-stream");
            return;
        }
        const std::string body = body_, modified = b_.lastModified;
        using Tag = Behaviour::Tag;
        const std::string etag = b_.etag == Tag::none ? "" : b_.etag == Tag::weak ? "W/" + etag_ : etag_;
        if (b_.changeTo) {
            body_ = *std::exchange(b_.changeTo, std::nullopt);
            etag_ = "\"v2\"";
            if (!b_.lastModified.empty()) b_.lastModified = "Mon, 01 Jan 2029 00:00:00 GMT";
        }
        std::size_t from = 0;
        const std::string range = req.get_header_value("Range");
        const bool ifRangeHolds =
            !req.has_header("If-Range") || holds(req.get_header_value("If-Range"), etag, modified);
        const auto validators = [&] {
            if (!b_.date.empty()) res.set_header("Date", b_.date);
            if (!etag.empty()) res.set_header("ETag", etag);
            if (!modified.empty()) res.set_header("Last-Modified", modified);
        };
        std::size_t to = body.size();  // one past the last byte sent
        const std::size_t dash = range.find('-');
        if (b_.ranges && range.starts_with("bytes=") && dash != std::string::npos && ifRangeHolds) {
            std::size_t asked = 0, last = body.size() - 1;
            std::from_chars(range.data() + 6, range.data() + dash, asked);
            if (dash + 1 < range.size()) std::from_chars(range.data() + dash + 1, range.data() + range.size(), last);
            if (asked >= body.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
                validators();
                return;
            }
            from = std::min(body.size(), asked + static_cast<std::size_t>(b_.rangeSkew));
            to = std::max(from, std::min(body.size(), last + 1));
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                                std::to_string(body.size()));
        }
        validators();
        auto data = std::make_shared<const std::string>(body.substr(from, to - from));
        std::int64_t cut = -1;
        if (b_.cutAfter >= 0 && b_.cuts > 0 && requests_ >= b_.cutFrom) {
            --b_.cuts;
            cut = b_.cutAfter;
        }
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [this, data, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::size_t n = std::min(length, data->size() - offset);
                                     if (cut >= 0) {
                                         if (offset >= static_cast<std::size_t>(cut)) return false;  // line drops
                                         n = std::min(n, static_cast<std::size_t>(cut) - offset);
                                     }
                                     n = std::min<std::size_t>(n, 65536);
                                     {
                                         std::lock_guard lock(mu_);
                                         sent_ += static_cast<std::int64_t>(n);
                                     }
                                     return sink.write(data->data() + offset, n);
                                 });
    }

    // If-Range: an entity tag holds only when it is strong and the same as
    // the file's strong one; a date only when it is the file's Last-Modified.
    static bool holds(const std::string& ifRange, const std::string& etag, const std::string& modified) {
        if (ifRange.starts_with("\"") || ifRange.starts_with("W/"))
            return ifRange.starts_with("\"") && etag.starts_with("\"") && ifRange == etag;
        return !modified.empty() && ifRange == modified;
    }

    mutable std::mutex mu_;
    std::string body_;
    std::string etag_ = "\"v1\"";
    Behaviour b_;
    std::int64_t sent_ = 0;
    int requests_ = 0;
    std::vector<std::pair<std::string, std::string>> asked_;
};

}  // namespace tarvo::test
