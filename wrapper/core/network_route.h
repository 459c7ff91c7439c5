// Which proxies the requests of a process take, where that came from, and the
// record of the one that last worked.
//
// The start never discovers: fetching a PAC script or looking for WPAD would
// be a wait in front of its budget for the update service (timing.h), and
// running a PAC script would load a script engine into its process. It takes
// the environment's proxy when the environment names one (libcurl reads it,
// no_proxy included, as it always did), and otherwise the list that the last
// updater run kept, the proxy that worked first. Discovery (platform/proxy.h:
// desktop settings, PAC, WPAD) runs in a process of its own
// (kFindProxiesSwitch) that is ended after kDiscoveryLimit, never in the
// process that asks: a PAC script may loop for ever, and its engine
// (JavaScriptCore, ICU, libproxy's plugins) is heavy. A first installation,
// with nothing kept and no budget to keep, discovers so. The updater
// discovers so too, for the service's URL before it takes the update lock
// and for the archive's once the manifest has named it (bounded, under the
// lock), tries the kept proxy first when it is still on the list, and keeps
// the list again with the one that served its manifest first. A road that
// installs and finds that a kept list does not reach the service (kept on
// another network) discovers afresh, DIRECT last, before it gives up.
//
// Entry of the data directory (recovery.h has the table of them all):
//   .proxy_route   (the store's proxyRoute) the source ("desktop", "pac") on
//                  its first line, then one proxy a line, in the order to try,
//                  "DIRECT" for none; never a user name or password. Replaced
//                  whole by the updater under the update lock; a record that
//                  does not read as one reads as none.
//
// Threads: a plan is a plain value, read by the thread that makes the
// requests. Blocking file-system work; updaterProxyPlan, discoverProxies and
// discoverPastKept block for discovery, kDiscoveryLimit at most each time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "event_log.h"
#include "settings.h"
#include "store.h"
#include "platform/lock.h"
#include "platform/proxy.h"

namespace tarvo {

struct ProxyPlan {
    // HttpOptions::proxies: empty leaves the choice to the environment, as
    // libcurl reads it.
    std::vector<std::string> proxies;
    ProxySource source = ProxySource::none;
    bool kept = false;  // read from the record, not discovered by this process
    // Where each request's route goes ("proxy" events).
    EventLog log;
    // The plan for another URL, found as this one was: a PAC script may send
    // the archive's host elsewhere than the service's. Empty where one list
    // holds for every URL: the environment's (libcurl reads it per URL), a
    // kept record's, none.
    std::function<ProxyPlan(std::string_view url)> forUrl;
};

// `settings` with the proxies for `url` in place of those for the service:
// holds the plan that its settings point to, so it is neither copied nor
// moved. Blocks while a plan is found for `url` (ProxyPlan::forUrl).
class RoutedSettings {
public:
    RoutedSettings(const Settings& settings, std::string_view url);
    RoutedSettings(const RoutedSettings&) = delete;
    RoutedSettings& operator=(const RoutedSettings&) = delete;

    const Settings& settings() const { return settings_; }

private:
    std::optional<ProxyPlan> plan_;
    Settings settings_;
};

// The program's mode that prints the proxies it discovers for the update
// service on stdout, in the record's form with credentials, and ends.
inline constexpr std::string_view kFindProxiesSwitch = "--find-proxies";
// How long a first installation gives that process before it goes direct.
inline constexpr std::chrono::milliseconds kDiscoveryLimit{5000};

// The start's plan for `url`: the environment's, else the kept record's, else
// none (direct). Reads no setting of the desktop and fetches nothing.
ProxyPlan startProxyPlan(const Store& store, std::string_view url, const EventLog& log);
// The updater's: the environment's, or discovered now for `url` by `program`
// run with kFindProxiesSwitch (as discoverProxies does: none, direct, when it
// fails or outlasts `limit`), the kept proxy that worked first when discovery
// still names it. Its plan for another URL is found the same way.
ProxyPlan updaterProxyPlan(const Store& store, std::string_view url, const EventLog& log, const std::string& program,
                           std::chrono::milliseconds limit = kDiscoveryLimit);

// A first installation's discovery. A plan that neither the environment nor
// the record decided becomes what `program`, run with kFindProxiesSwitch,
// answers for `url`; it stays none (direct) when that process fails or takes
// longer than `limit`, which goes on record. The same process answers, each
// time within `limit`, for the other URLs of the plan (ProxyPlan::forUrl): a
// PAC script is fetched once, however many URLs it is asked about. It is
// ended when the last plan that asks it goes, or as soon as it fails to
// answer in time. Blocks while it answers.
void discoverProxies(ProxyPlan& plan, const std::string& program, std::string_view url,
                     std::chrono::milliseconds limit = kDiscoveryLimit);
// A road that installs, once the kept list has failed to reach the service:
// a plan read from the record becomes what discovery finds for `url`, as
// discoverProxies does, with DIRECT last (for `url` and for every other one)
// when it is not on the list; the record may come from another network. The
// change goes on record. False, changing nothing, for a plan that was not kept.
bool discoverPastKept(ProxyPlan& plan, const std::string& program, std::string_view url,
                      std::chrono::milliseconds limit = kDiscoveryLimit);
// kFindProxiesSwitch's side. With `url`: discovers for it, writes the list to
// stdout and ends; the exit status is 0 when it was written. Without: answers
// one URL a line from stdin with its list and an empty line, until stdin
// ends (platform/process.h, ProgramConversation).
int printDiscoveredProxies(std::optional<std::string_view> url);

// The record; nothing when none is kept or it does not read as one.
std::optional<ProxyPlan> keptProxyRoute(const Store& store);
// Keeps `plan`'s list with its entry `worked` first, credentials removed. A
// plan that the environment decides is not kept, and removes a kept record:
// the environment names its proxy afresh at every start.
Result<> keepProxyRoute(const UpdateLock& held, const Store& store, const ProxyPlan& plan, std::size_t worked);

// One request to `url` (credentials removed from both it and the proxy):
// which proxy or DIRECT carried it, entry `index` of the plan, and where the
// plan came from; or its failure.
void recordRoute(const ProxyPlan& plan, std::string_view url, std::size_t index, const Error* error);

}  // namespace tarvo
