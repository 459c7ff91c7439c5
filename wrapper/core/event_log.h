// The event log: why an update happened or did not, on record for support.
//
// "events.jsonl" in the data directory (store.h), outside every folder that a
// swap replaces, one JSON object per line:
//
//   {"time":"2026-12-17T22:19:56.123Z","process":"updater","event":"policy",
//    "action":"stage","reason":"newer_release","version":"2.1.0"}
//
// "time" is UTC (RFC 3339, milliseconds), "process" one of "start",
// "updater", "window", and "event" one of the kEvent names below; the other
// members belong to the event. An error goes in as "error" (its whole text)
// and "causes" (the texts of the errors it wraps, outermost first). Texts that
// are not UTF-8 are written with U+FFFD in place of the bad bytes, so every
// line is valid JSON. Nothing secret is ever recorded: no key material, no
// credentials; callers pass URLs as the manifest names them.
//
// Each line goes out as one append (appendLogLine, platform/fs.h), so the lines of a
// start, an updater and the window never interleave. At kEventLogLimit bytes
// the file moves to "events.jsonl.1", replacing the one there: two files at
// most. Recording never blocks and never fails a road: a line that cannot be
// written (full disk, unwritable file) is dropped.
//
// Threads: record() may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"
#include "error.h"

namespace tarvo {

inline constexpr std::int64_t kEventLogLimit = 1 << 20;

enum class LogProcess { start, updater, window };

// The events, by name. Members each carries:
inline constexpr std::string_view kEventRoad = "road";          // road: first_install | installed | forced
inline constexpr std::string_view kEventManifest = "manifest";  // source: fetched | kept | none; version;
                                                                // signature: verified | refused; error
inline constexpr std::string_view kEventPolicy = "policy";      // action: stage | force | none | refuse | skip;
                                                                // reason; version
inline constexpr std::string_view kEventDownload = "download";  // url; announced; fetched; outcome: done | failed; error
inline constexpr std::string_view kEventRetry = "retry";        // error (the cause)
inline constexpr std::string_view kEventProxy = "proxy";        // url; via: a proxy | DIRECT; source: environment |
                                                                // desktop | pac | none; kept; outcome; error
inline constexpr std::string_view kEventDelta = "delta";        // outcome: staged | fallback; cause; fetched;
                                                                // planned; copied; received; detail (not an
                                                                // error: the whole archive follows)
inline constexpr std::string_view kEventInstall = "install";    // version; outcome; error
inline constexpr std::string_view kEventStage = "stage";        // version; outcome; error
inline constexpr std::string_view kEventSwap = "swap";          // version; outcome: done | waits; reason
inline constexpr std::string_view kEventTrial = "trial";        // version; outcome: started | proved | rolled_back | undecided
inline constexpr std::string_view kEventRollBack = "roll_back"; // from; to; outcome
inline constexpr std::string_view kEventRecovery = "recovery"; // action; version | from, to; outcome; error (recovery.h)
inline constexpr std::string_view kEventOpen = "open";          // version; outcome; error
inline constexpr std::string_view kEventCheck = "check";        // the updater's run ended: outcome; reason; error
inline constexpr std::string_view kEventFatal = "fatal";        // stage; error; causes
inline constexpr std::string_view kEventWindowEnd = "window_end";       // status: how it ended, or not_started; error
inline constexpr std::string_view kEventWindowOutput = "window_output"; // text: a line the window wrote | dropped

// One member of an event: a text, a number, a truth value, or an error (which
// becomes "error" and "causes", whatever the key).
struct LogField {
    using Value = std::variant<std::string_view, std::int64_t, bool, const Error*>;
    std::string_view key;
    Value value;

    LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
    LogField(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
    LogField(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
    LogField(std::string_view k, std::int64_t v) : key(k), value(v) {}
    LogField(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
    LogField(std::string_view k, bool v) : key(k), value(v) {}
    explicit LogField(const Error& e) : key("error"), value(&e) {}
};

// `time` as RFC 3339 in UTC with milliseconds: "2026-12-17T22:19:56.123Z".
std::string rfc3339(std::chrono::system_clock::time_point time);

// One line, newline included, as record() writes it.
std::string eventLine(std::chrono::system_clock::time_point time, LogProcess process, std::string_view event,
                      std::span<const LogField> fields);
std::string eventLine(std::chrono::system_clock::time_point time, LogProcess process, std::string_view event,
                      std::initializer_list<LogField> fields);

// The writer of one process. A default-made log records nothing (a test that
// does not look at it). Copyable; refers to `clock`, which must outlive it.
class EventLog {
public:
    EventLog() = default;
    EventLog(std::string path, LogProcess process, const Clock& clock = systemClock())
        : path_(std::move(path)), process_(process), clock_(&clock) {}

    void record(std::string_view event, std::initializer_list<LogField> fields = {}) const noexcept;
    // The same for fields gathered first, where some are there only at times.
    void record(std::string_view event, std::span<const LogField> fields) const noexcept;

    const std::string& path() const { return path_; }
    LogProcess process() const { return process_; }

private:
    std::string path_;
    LogProcess process_ = LogProcess::start;
    const Clock* clock_ = nullptr;
};

// A writer whose log is named later: the window process starts, and writes,
// before the data directory is resolved. Until attach() its lines wait here,
// each with the time it was recorded, at most kHeldEventLines lines and
// kHeldEventBytes bytes of them; later ones are dropped (a window that says
// that much before the launcher knows its data directory is only repeating
// itself). attach() writes them in order and every line after them goes
// straight to the log, as EventLog writes. Never attached, it writes nothing.
//
// Threads: record() and attach() may be called from any thread at once; a line
// recorded while attach() runs follows the held ones. Refers to `clock`, which
// must outlive it.
inline constexpr std::size_t kHeldEventLines = 64;
inline constexpr std::size_t kHeldEventBytes = 64 << 10;

class HeldEventLog {
public:
    explicit HeldEventLog(LogProcess process, const Clock& clock = systemClock()) : process_(process), clock_(&clock) {}
    HeldEventLog(const HeldEventLog&) = delete;
    HeldEventLog& operator=(const HeldEventLog&) = delete;

    void record(std::string_view event, std::initializer_list<LogField> fields = {}) noexcept;
    // The log's path; only the first call counts.
    void attach(std::string path) noexcept;

private:
    const LogProcess process_;
    const Clock* const clock_;
    std::mutex mu_;  // guards the fields below, and orders the writes
    std::string path_;
    bool attached_ = false;
    std::vector<std::string> held_;
    std::size_t heldBytes_ = 0;
};

// The window's own lines of one start, at most kWindowOutputLines of them: a
// window that logs without end (a toolkit warning at every frame) would
// otherwise push every line of the start and the updater out of both log
// files. The lines past the bound are counted, and one "window_output" event
// with "dropped" says how many, before the window's end is recorded, or when
// this goes if that never comes.
//
// Threads: any; a mutex orders the calls. Refers to `log`, which must outlive it.
inline constexpr std::size_t kWindowOutputLines = 200;

class WindowOutputLog {
public:
    explicit WindowOutputLog(HeldEventLog& log) : log_(log) {}
    WindowOutputLog(const WindowOutputLog&) = delete;
    WindowOutputLog& operator=(const WindowOutputLog&) = delete;
    ~WindowOutputLog();

    // A line the window wrote.
    void line(std::string_view text) noexcept;
    // How the window process ended ("window_end").
    void ended(std::string_view how) noexcept;

private:
    void recordDropped() noexcept;  // with mu_ held

    HeldEventLog& log_;
    std::mutex mu_;
    std::size_t lines_ = 0;
    std::int64_t dropped_ = 0;
};

}  // namespace tarvo
