// Error values.
//
// Every fallible operation returns Result<T>: the value, or an Error that
// carries the text the user may see and, when the error wraps another one
// ("imza başlığı çözülemedi: %w"), that cause, so a caller can still inspect
// what the underlying facility said. Nothing in the program throws across
// units; the one exception is the flow's fatal stop (flow.h).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvo {

class [[nodiscard]] Error {
public:
    explicit Error(std::string message, std::error_code code = {})
        : message_(std::move(message)), code_(code) {}

    // "%w": `prefix` followed by the cause's text; the cause stays reachable.
    // `code` is the wrapping error's own (the cause keeps its code).
    static Error wrap(std::string_view prefix, Error cause, std::error_code code = {}) {
        Error e(std::string(prefix) + cause.message(), code);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // The error of a failed system call: "<what>: <strerror(err)>", keeping
    // the code so that callers can tell ENOENT from the rest.
    static Error fromErrno(std::string_view what, int err) {
        std::error_code code(err, std::generic_category());
        return Error(std::string(what) + ": " + code.message(), code);
    }

    const std::string& message() const noexcept { return message_; }
    const std::error_code& code() const noexcept { return code_; }
    // The attached cause, or nullptr. Owned by this error (shared by copies).
    const Error* cause() const noexcept { return cause_.get(); }

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

// The value, or the error. A wrapper rather than an alias: the attribute on
// the class makes every function that returns one [[nodiscard]], so a result
// can only be dropped by saying so, with a (void) cast.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};

// The error of a failed result, handed on by a function of any result type:
//     if (!r) return propagate(r);
template <typename T>
std::unexpected<Error> propagate(std::expected<T, Error>& failed) {
    return std::unexpected(std::move(failed.error()));
}

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failErrno(std::string_view what, int err) {
    return std::unexpected(Error::fromErrno(what, err));
}

}  // namespace tarvo
