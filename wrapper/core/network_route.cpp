/*
 * Decides which proxies a request tries and in what order, and keeps the order that worked for the
 * next start. A proxy set in the environment wins; otherwise startProxyPlan takes the record on
 * disk, while updaterProxyPlan asks a discovery process and uses the record only to pick which
 * answer goes first. When a kept list fails, discoverPastKept replaces it with a discovered one.
 * The record and the discovery answers share one text form, written by routeText and checked by
 * readRoute. A plan's forUrl puts further URLs to the same process, and RoutedSettings applies it
 * to one request.
 */
#include "network_route.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "credentials.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// Every user of the machine can read the record, so no proxy credentials may reach it.
constexpr unsigned kRecordMode = 0644;
// Far more than any PAC script's list; a bigger file is no record of ours.
constexpr std::size_t kRecordLimit = 16 * 1024;

// A proxy as the record may hold it: DIRECT, or a URL of a scheme libcurl
// speaks to proxies, without spaces or control characters.
bool readsAsProxy(std::string_view line) {
    if (line == kDirect) return true;
    // Without the cast, bytes from 0x80 up would compare as negative where char is signed and be
    // refused as control characters.
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return false;
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
        if (line.starts_with(scheme) && line.size() > scheme.size()) return true;
    return false;
}

// The environment is not among the names tried, so a text that claims it as its source is
// unreadable.
std::optional<ProxySource> sourceNamed(std::string_view name) {
    for (ProxySource s : {ProxySource::desktop, ProxySource::pac, ProxySource::none})
        if (proxySourceName(s) == name) return s;
    return std::nullopt;
}

// The record's form: the source, then the proxies one a line.
std::string routeText(ProxySource source, const std::vector<std::string>& proxies) {
    std::string text(proxySourceName(source));
    for (const auto& proxy : proxies) text += '\n' + proxy;
    return text;
}

// One bad line refuses the whole text, so a damaged list is never used in part.
std::optional<ProxyPlan> readRoute(std::string_view text) {
    if (text.size() > kRecordLimit) return std::nullopt;
    std::string_view rest(text);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        // A newline at the very end adds no line, but an empty line between two others is kept and
        // later refused as a proxy.
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // A source with no proxy after it is refused, so a plan returned from here holds at least one.
    if (lines.size() < 2) return std::nullopt;
    auto source = sourceNamed(lines.front());
    if (!source) return std::nullopt;
    ProxyPlan plan;
    plan.source = *source;
    // Set for discovery answers too; askFinder copies only the proxies and the source, so the mark
    // stays with plans read from disk.
    plan.kept = true;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!readsAsProxy(lines[i])) return std::nullopt;
        plan.proxies.emplace_back(lines[i]);
    }
    return plan;
}

}  // namespace

std::optional<ProxyPlan> keptProxyRoute(const Store& store) {
    // Reading one byte past the limit lets readRoute see that a file is too big, instead of
    // accepting its first 16384 bytes as a complete list.
    auto text = readPrefix(store.proxyRoute, kRecordLimit + 1);
    if (!text) return std::nullopt;
    return readRoute(*text);
}

// The unnamed lock is not used here; it makes the caller have one before the record changes. A
// plan without proxies removes the record, and an index past the list leaves it as it is.
Result<> keepProxyRoute(const UpdateLock&, const Store& store, const ProxyPlan& plan, std::size_t worked) {
    if (plan.proxies.empty()) return removeFile(store.proxyRoute);
    if (worked >= plan.proxies.size()) return {};
    // The proxy that worked moves to the front and the others keep their order: A, B, C with
    // worked = 1 is stored as B, A, C.
    std::vector<std::string> order{proxyWithoutCredentials(plan.proxies[worked])};
    for (std::size_t i = 0; i < plan.proxies.size(); ++i)
        if (i != worked) order.push_back(proxyWithoutCredentials(plan.proxies[i]));
    return writeFileAtomic(store.proxyRoute, routeText(plan.source, order), kRecordMode);
}

// Starts no discovery: with neither an environment proxy nor a readable record, the plan comes
// back without proxies.
ProxyPlan startProxyPlan(const Store& store, std::string_view url, const EventLog& log) {
    ProxyPlan plan;
    plan.log = log;
    if (!environmentProxy(url).empty()) {
        plan.source = ProxySource::environment;
        return plan;
    }
    if (auto kept = keptProxyRoute(store)) {
        kept->log = log;
        return std::move(*kept);
    }
    return plan;
}

ProxyPlan updaterProxyPlan(const Store& store, std::string_view url, const EventLog& log, const std::string& program,
                           std::chrono::milliseconds limit) {
    ProxyPlan plan;
    plan.log = log;
    // The environment's, as libcurl reads it, no_proxy and all: nothing to discover.
    if (environmentProxyVariable(url) != nullptr) {
        plan.source = ProxySource::environment;
        return plan;
    }
    discoverProxies(plan, program, url, limit);
    // Discovery that failed leaves the list empty, and then the record is not consulted either.
    if (plan.proxies.empty()) return plan;
    // The one that worked last goes first, credentials and all, when
    // discovery still names it.
    const auto keptFirst = [store](ProxyPlan& p) {
        // The record is read anew at each call, from a copy of the store, since forUrl may outlive
        // this function's arguments.
        if (auto kept = keptProxyRoute(store); kept && !kept->proxies.empty()) {
            const std::string& first = kept->proxies.front();
            // The record holds no credentials, so the discovered proxies are compared without
            // theirs. A kept proxy that is no longer discovered is ignored.
            auto it = std::find_if(p.proxies.begin(), p.proxies.end(),
                                   [&](const std::string& proxy) { return proxyWithoutCredentials(proxy) == first; });
            // Moves one entry to the front without disturbing the rest: A, B, C with C found
            // becomes C, A, B.
            if (it != p.proxies.end()) std::rotate(p.proxies.begin(), it, it + 1);
        }
    };
    keptFirst(plan);
    // Another URL's plan comes from the same discovery process.
    if (plan.forUrl)
        plan.forUrl = [forUrl = std::move(plan.forUrl), keptFirst, log](std::string_view other) {
            // The environment is checked again because its answer depends on the URL; it may cover
            // this one though it did not cover the first.
            if (environmentProxyVariable(other) != nullptr) {
                ProxyPlan p;
                p.log = log;
                p.source = ProxySource::environment;
                return p;
            }
            ProxyPlan p = forUrl(other);
            keptFirst(p);
            return p;
        };
    return plan;
}

namespace {

// `plan` as the discovery process `finder` answers for `url`; left as it is,
// the failure on record, when it does not answer in time or readably.
void askFinder(ProxyPlan& plan, const std::shared_ptr<ProgramConversation>& finder, std::string_view url,
               std::chrono::milliseconds limit) {
    auto answer = finder->ask(url, limit);
    std::optional<ProxyPlan> found;
    if (answer) found = readRoute(*answer);
    if (!found) {
        const Error why = !answer ? answer.error() : Error("unreadable list");
        plan.log.record(kEventProxy, {{"discovery", "failed"}, LogField(why)});
        return;
    }
    plan.proxies = std::move(found->proxies);
    // The closure shares ownership of the conversation, which therefore lasts as long as any plan
    // holding it.
    plan.source = found->source;
    // Asked again for the plan's other URLs, by the same process.
    plan.forUrl = [finder, limit, log = plan.log](std::string_view other) {
        ProxyPlan forOther;
        forOther.log = log;
        askFinder(forOther, finder, other, limit);
        // The inner askFinder call has just set this; clearing it keeps a plan made for one URL
        // from asking about others or holding the process.
        forOther.forUrl = nullptr;
        return forOther;
    };
}

}  // namespace

void discoverProxies(ProxyPlan& plan, const std::string& program, std::string_view url,
                     std::chrono::milliseconds limit) {
    // A kept plan is left alone here; discoverPastKept gets around that by discovering into a
    // fresh plan.
    if (plan.kept || plan.source == ProxySource::environment || program.empty()) return;
    auto finder = ProgramConversation::start(Command{program, {std::string(kFindProxiesSwitch)}});
    if (!finder) {
        plan.log.record(kEventProxy, {{"discovery", "failed"}, LogField(finder.error())});
        return;
    }
    askFinder(plan, std::make_shared<ProgramConversation>(std::move(*finder)), url, limit);
}

// Returns true once the kept plan is replaced, even if discovery found nothing. The new plan is
// not marked as kept, so a second call returns false and a caller's retry ends.
bool discoverPastKept(ProxyPlan& plan, const std::string& program, std::string_view url,
                      std::chrono::milliseconds limit) {
    if (!plan.kept) return false;
    plan.log.record(kEventProxy, {{"outcome", "kept_failed"}, {"source", proxySourceName(plan.source)}});
    ProxyPlan found;
    found.log = plan.log;
    discoverProxies(found, program, url, limit);
    // DIRECT last, for this URL and every other: the network may need none.
    const auto directLast = [](ProxyPlan& p) {
        // An empty list stays empty, so failed discovery does not turn into a list of DIRECT
        // alone.
        if (!p.proxies.empty() && std::find(p.proxies.begin(), p.proxies.end(), kDirect) == p.proxies.end())
            p.proxies.emplace_back(kDirect);
    };
    directLast(found);
    if (found.forUrl)
        found.forUrl = [forUrl = std::move(found.forUrl), directLast](std::string_view other) {
            ProxyPlan p = forUrl(other);
            directLast(p);
            return p;
        };
    plan = std::move(found);
    return true;
}

RoutedSettings::RoutedSettings(const Settings& settings, std::string_view url) : settings_(settings) {
    // Without forUrl the copied settings go on pointing at the caller's plan, which must outlive
    // this object.
    if (settings.proxies == nullptr || !settings.proxies->forUrl) return;
    plan_ = settings.proxies->forUrl(url);
    // The pointer leads into this object's own plan_, so the settings are valid only while the
    // object lives.
    settings_.proxies = &*plan_;
}

int printDiscoveredProxies(std::optional<std::string_view> url) {
    const auto answer = [](std::string_view about, std::string_view end) {
        const SystemProxies found = systemProxies(about);
        const std::string text = routeText(found.source, found.proxies) + std::string(end);
        // The flush matters when the reader waits at the other end of a pipe: a buffered answer
        // would leave it waiting.
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    };
    if (url) return answer(*url, "") ? 0 : 1;
    // One process for every URL asked: libproxy keeps the PAC script it
    // fetched for the questions that follow.
    std::string line;
    // The int tells EOF apart from a byte of 0xff. Text after the last newline gets no answer when
    // input ends.
    for (int c; (c = std::getchar()) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // An answer spans several lines, so an empty line marks where it ends.
        if (!answer(line, "\n\n")) return 1;
        line.clear();
    }
    return 0;
}

void recordRoute(const ProxyPlan& plan, std::string_view url, std::size_t index, const Error* error) {
    std::string via;
    if (plan.proxies.empty()) {
        // With no list of its own, the plan leaves the route to the environment's proxy for this
        // URL, or to a direct connection.
        via = proxyWithoutCredentials(environmentProxy(url));
        if (via.empty()) via = kDirect;
    } else if (index < plan.proxies.size()) {
        via = proxyWithoutCredentials(plan.proxies[index]);
    }
    ProxySource source = plan.source;
    // For an empty list the source is derived from that route, whatever the plan says. In a
    // failure's record the source is logged but not the proxy.
    if (plan.proxies.empty()) source = via == kDirect ? ProxySource::none : ProxySource::environment;
    const std::string target = withoutCredentials(url);
    if (error)
        plan.log.record(kEventProxy, {{"url", target},
                                      {"source", proxySourceName(source)},
                                      {"kept", plan.kept},
                                      {"outcome", "failed"},
                                      LogField(*error)});
    else
        plan.log.record(kEventProxy,
                        {{"url", target}, {"via", via}, {"source", proxySourceName(source)}, {"kept", plan.kept}});
}

}  // namespace tarvo
