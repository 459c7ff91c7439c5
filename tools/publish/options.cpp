// What every subcommand shares: its one line of error, its output, and its
// options of the form "--name value".
#include <charconv>
#include <chrono>
#include <cstdio>

#include "publish.h"

namespace tarvo::publish {

int failure(const Error& e) {
    std::fprintf(stderr, "tarvo-publish: %s\n", e.message().c_str());
    return kExitFailure;
}

// One line, like every other error; --help prints the whole usage.
int usage(std::string_view why) {
    // The view need not end in a null byte, so its length goes in as the precision, which printf
    // takes as an int.
    std::fprintf(stderr, "tarvo-publish: %.*s (see \"tarvo-publish --help\")\n", static_cast<int>(why.size()),
                 why.data());
    return kExitUsage;
}

void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

std::optional<std::string> parseOptions(const std::vector<std::string>& args, const KnownOptions& known,
                                        Options& opts) {
    // Words go in pairs, and a value is taken as it stands: in "--key --serial 5", --key gets
    // "--serial" and "5" is then the unknown option.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (!known.contains(args[i])) return "unknown option " + args[i];
        if (i + 1 >= args.size()) return args[i] + " needs a value";
        // emplace leaves an existing entry alone and reports false, so a repeated name is refused
        // rather than overriding the first.
        if (!opts.emplace(args[i], args[i + 1]).second) return args[i] + " given twice";
    }
    // Presence is what counts here: an empty value passes as given.
    for (const auto& [name, required] : known)
        if (required && !opts.contains(std::string(name))) return std::string(name) + " is required";
    return std::nullopt;
}

std::chrono::sys_seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

Result<std::int64_t> wholeOption(const std::string& name, const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    // from_chars stops at the first character it cannot use, so "12x" leaves p short of end; empty
    // text, a leading space or "+", and overflow are refused too.
    if (auto [p, ec] = std::from_chars(text.data(), end, n); ec != std::errc{} || p != end || n < low || n > high)
        return tarvo::fail(name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return n;
}

}  // namespace tarvo::publish
