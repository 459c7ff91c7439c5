/*
 * Turns a TransportFailure into a std::error_condition by pairing its number with one shared
 * category, which also supplies the text for each number.
 */
#include "platform/http.h"

namespace tarvo {

namespace {

class TransportFailureCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "transport failure"; }
    std::string message(int failure) const override {
        switch (static_cast<TransportFailure>(failure)) {
        case TransportFailure::timedOut: return "timed out";
        case TransportFailure::couldNotConnect: return "could not connect";
        case TransportFailure::connectionLost: return "connection lost";
        case TransportFailure::tlsFailed: return "TLS failed";
        case TransportFailure::schemeRefused: return "scheme refused";
        case TransportFailure::tooManyRedirects: return "too many redirects";
        case TransportFailure::badContentCoding: return "bad content coding";
        case TransportFailure::proxySignInRefused: return "proxy sign-in refused";
        }
        // Reached for a number that no enumerator has: 0 gives "transport failure 0", since they
        // start at 1.
        return "transport failure " + std::to_string(failure);
    }
};

}  // namespace

const std::error_category& transportFailureCategory() {
    // Categories compare by address, so conditions match only while all share this one object.
    static const TransportFailureCategory category;
    return category;
}

// Found by argument-dependent lookup when a TransportFailure converts implicitly; timedOut becomes
// value 1.
std::error_condition make_error_condition(TransportFailure failure) {
    return {static_cast<int>(failure), transportFailureCategory()};
}


}  // namespace tarvo
