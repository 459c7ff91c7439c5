#include "event_log.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include <mutex>

#include "platform/fs.h"

namespace tarvo {

namespace {

std::string_view processName(LogProcess process) {
    switch (process) {
        case LogProcess::start: return "start";
        case LogProcess::updater: return "updater";
        case LogProcess::window: return "window";
    }
    return "start";
}

// `value` in `width` digits, zero-padded; to_chars never consults the locale.
void appendDigits(std::string& out, long long value, int width) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (end - buf))), '0').append(buf, end);
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss clock(ms - day);
    std::string out;
    appendDigits(out, static_cast<int>(date.year()), 4);
    out += '-';
    appendDigits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    appendDigits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    appendDigits(out, clock.hours().count(), 2);
    out += ':';
    appendDigits(out, clock.minutes().count(), 2);
    out += ':';
    appendDigits(out, clock.seconds().count(), 2);
    out += '.';
    appendDigits(out, clock.subseconds().count(), 3);
    out += 'Z';
    return out;
}

namespace {

}  // namespace

std::string eventLine(std::chrono::system_clock::time_point time, LogProcess process, std::string_view event,
                      std::span<const LogField> fields) {
    // Ordered: time, process and event lead every line, for a reader's eye.
    nlohmann::ordered_json line;
    line["time"] = rfc3339(time);
    line["process"] = processName(process);
    line["event"] = event;
    for (const LogField& field : fields) {
        const std::string key(field.key);
        if (const auto* text = std::get_if<std::string_view>(&field.value)) {
            line[key] = *text;
        } else if (const auto* number = std::get_if<std::int64_t>(&field.value)) {
            line[key] = *number;
        } else if (const auto* truth = std::get_if<bool>(&field.value)) {
            line[key] = *truth;
        } else if (const Error* error = *std::get_if<const Error*>(&field.value)) {
            line["error"] = error->message();
            auto causes = nlohmann::ordered_json::array();
            for (const Error* cause = error->cause(); cause; cause = cause->cause()) causes.push_back(cause->message());
            if (!causes.empty()) line["causes"] = std::move(causes);
        }
    }
    // The replace handler writes U+FFFD for bytes that are not UTF-8 instead
    // of throwing: a window's output may hold anything.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string eventLine(std::chrono::system_clock::time_point time, LogProcess process, std::string_view event,
                      std::initializer_list<LogField> fields) {
    return eventLine(time, process, event, std::span<const LogField>(fields.begin(), fields.size()));
}

void EventLog::record(std::string_view event, std::initializer_list<LogField> fields) const noexcept {
    record(event, std::span<const LogField>(fields.begin(), fields.size()));
}

void EventLog::record(std::string_view event, std::span<const LogField> fields) const noexcept {
    if (path_.empty() || !clock_) return;
    try {
        // A line that cannot be written is dropped: the log never decides a road.
        (void)appendLogLine(path_, eventLine(clock_->wallNow(), process_, event, fields), kEventLogLimit);
    } catch (...) {
        // Out of memory while building the line: dropped as well.
    }
}

void HeldEventLog::record(std::string_view event, std::initializer_list<LogField> fields) noexcept {
    try {
        // The time is the record's, not the write's: a held line keeps when it was said.
        std::string line = eventLine(clock_->wallNow(), process_, event, fields);
        std::lock_guard lock(mu_);
        if (attached_) {
            if (!path_.empty()) (void)appendLogLine(path_, line, kEventLogLimit);
        } else if (held_.size() < kHeldEventLines && heldBytes_ + line.size() <= kHeldEventBytes) {
            heldBytes_ += line.size();
            held_.push_back(std::move(line));
        }
    } catch (...) {
        // Out of memory: the line is dropped, as every line that cannot be written.
    }
}

void HeldEventLog::attach(std::string path) noexcept {
    std::lock_guard lock(mu_);
    if (attached_) return;
    attached_ = true;
    path_ = std::move(path);
    if (!path_.empty())
        for (const std::string& line : held_) (void)appendLogLine(path_, line, kEventLogLimit);
    held_ = {};
    heldBytes_ = 0;
}

WindowOutputLog::~WindowOutputLog() {
    std::lock_guard lock(mu_);
    recordDropped();
}

void WindowOutputLog::line(std::string_view text) noexcept {
    std::lock_guard lock(mu_);
    if (lines_ >= kWindowOutputLines) {
        ++dropped_;
        return;
    }
    ++lines_;
    log_.record(kEventWindowOutput, {{"text", text}});
}

void WindowOutputLog::ended(std::string_view how) noexcept {
    std::lock_guard lock(mu_);
    recordDropped();
    log_.record(kEventWindowEnd, {{"status", how}});
}

void WindowOutputLog::recordDropped() noexcept {
    if (dropped_ == 0) return;
    log_.record(kEventWindowOutput, {{"dropped", dropped_}});
    dropped_ = 0;
}

}  // namespace tarvo
