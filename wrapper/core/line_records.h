// The policy's small records (failed releases, refused archives): a line a
// record, the newest last, the file always written whole by an atomic write,
// so that a reader never meets half a line of ours.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvo {

// Calls `fn` with each line of `text`, without its line end; a last line
// without one counts too.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        fn(text.substr(0, end));
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
}

// Forgets the oldest records past the newest `max`.
template <typename Record>
void keepNewest(std::vector<Record>& records, std::size_t max) {
    if (records.size() > max) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(max));
}

}  // namespace tarvo
