// Company networks: the first installation through a real forward proxy
// (Debian's squid on loopback, scripts/test-proxy), its proxy named by the
// environment, by the desktop's settings or a PAC script that the updater
// found and kept, or by a record the updater left. Each row runs the real
// flow with the test build's settings against the update service on their
// port, and looks at what the page showed and at squid's access log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "flow.h"
#include "https_server.h"
#include "network_route.h"
#include "payload_fixture.h"
#include "settings.h"
#include "test_support.h"
#include "update_service.h"

namespace tarvo {
namespace {

using test::exists;
using test::withoutReports;
using test::readText;
using test::writeText;

const std::string kScripts = std::string(TARVO_SOURCE_DIR) + "/scripts";
// Free in the test's own network: squid, and a port where nothing listens.
const int kProxyPort = TARVO_TEST_PORT + 1;
const int kDeadPort = TARVO_TEST_PORT + 2;
// The service's address as a proxy sees it in a CONNECT.
const std::string kServiceAuthority = "127.0.0.1:" + std::to_string(TARVO_TEST_PORT);

std::string q(const std::string& s) { return "'" + s + "'"; }
int sh(const std::string& command) { return std::system(command.c_str()); }

// A loopback port whose SYNs go unanswered, as behind a firewall that drops
// them: a listener that never accepts, its queue of one taken by a connection
// of its own, so that the kernel drops every SYN that follows.
class DroppingPort {
public:
    DroppingPort() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("DroppingPort: no listener");
        port_ = ntohs(addr.sin_port);
        // One fills the queue; the second's SYN is the first one dropped.
        for (UniqueFd& filler : fillers_) {
            filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    UniqueFd listener_;
    UniqueFd fillers_[2];
    int port_ = 0;
};

// Whether a library whose name holds one of `names` is mapped into process `pid`.
bool maps(int pid, std::initializer_list<std::string_view> names) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);)
        for (std::string_view name : names)
            if (line.find(name) != std::string::npos) return true;
    return false;
}

// `text` with {proxy}, {dead} and {pac} replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
            text.replace(at, name.size() + 2, value);
    return text;
}

const std::vector<std::string> kFirstInstallation{
    R"(setStatus("Güncelleme denetleniyor…"))", R"(setVersion("v1.0.0"))", R"(setStatus("İndiriliyor…"))",
    "setProgress(-1)",                          R"(setStatus("Kuruluyor…"))", R"(setStatus("Başlatılıyor…"))",
    R"(setStatus("Hazırlanıyor…"))"};

// GNOME's proxy settings in the keyfile that GLib's keyfile backend reads
// (GSETTINGS_BACKEND=keyfile, under XDG_CONFIG_HOME). Loopback is not
// exempted, as GNOME's default would.
std::string gnomeSettings(const std::string& mode, const std::string& extra) {
    return "[system/proxy]\nmode='" + mode + "'\nignore-hosts=@as []\n" + extra;
}

class ProxyTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        exitCode = 0;
        // squid, started as root, works as another user: its folder must be
        // reachable.
        ::chmod(squidHome_.path().c_str(), 0755);
        const std::string zip = tmp() + "/payload.zip";
        test::makePayload(zip, {}, {"--app", "1.0.0"});
        service.publish("1.0.0", readText(zip));
        std::filesystem::remove(zip);
    }
    void TearDown() override {
        stopSquid();
        for (const char* name : kVariables) ::unsetenv(name);
        SandboxTest::TearDown();
    }

    // The data directory gone, whatever the application that the last row
    // opened still writes there as it ends.
    void clearData() const {
        std::error_code ec;
        for (int i = 0; i < 100 && (std::filesystem::remove_all(data(), ec), ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(ec) << ec.message();
    }
    std::string squidDir() const { return squidHome_.path() + "/squid"; }
    void startSquid(const std::string& mode) {
        stopSquid();
        std::filesystem::remove_all(squidDir());
        ASSERT_EQ(sh(kScripts + "/test-proxy start " + q(squidDir()) + " " + std::to_string(kProxyPort) + " " + mode),
                  0);
    }
    void stopSquid() { sh(kScripts + "/test-proxy stop " + q(squidDir()) + " 2>/dev/null"); }
    // squid's access log: "<method> <URL> <user> <result>/<status>" a line.
    std::vector<std::string> proxied() const {
        std::vector<std::string> lines;
        std::string text = exists(squidDir() + "/access.log") ? readText(squidDir() + "/access.log") : "";
        for (std::size_t at = 0; at < text.size();) {
            const auto end = std::min(text.find('\n', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    // The start's flow as the entry point runs it, with the proxies the start
    // takes and the discovery the installation roads may make, on `page`.
    void runStart(test::RecordedSplash& page) const {
        const EventLog log(store().eventLog, LogProcess::start);
        ProxyPlan plan = startProxyPlan(store(), builtInSettings().manifestURL, log);
        Settings settings = builtInSettings();
        settings.proxies = &plan;
        const test::SteppedClock clock;
        runFlowThread(FlowContext{.window = page.bridge(),
                                  .settings = settings,
                                  .store = store(),
                                  .argument0 = "",
                                  .timing = {},
                                  .clock = clock,
                                  .log = log,
                                  .findProxies = [&plan] { discoverProxies(plan, TARVO_LAUNCHER_TEST, builtInSettings().manifestURL); },
                                  .findProxiesAgain = [&plan] { return discoverPastKept(plan, TARVO_LAUNCHER_TEST, builtInSettings().manifestURL); }});
    }

    // GNOME's settings `keyfile` for this process and what it starts, through
    // GLib's keyfile backend in `config`.
    static void useDesktopSettings(const test::TempDir& config, const std::string& keyfile) {
        writeText(config / "glib-2.0/settings/keyfile", keyfile);
        for (const auto& [name, value] :
             {std::pair{"GSETTINGS_BACKEND", std::string("keyfile")}, {"XDG_CONFIG_HOME", config.path()},
              {"XDG_CURRENT_DESKTOP", std::string("GNOME")}, {"DESKTOP_SESSION", std::string("gnome")},
              {"GNOME_DESKTOP_SESSION_ID", std::string("this-is-deprecated")}})
            ::setenv(name, value.c_str(), 1);
    }

    // Publishes a payload of `version` whose application notes that it ran.
    void publish(const std::string& version) {
        const std::string zip = tmp() + "/payload.zip";
        test::makePayload(zip, {}, {"--app", version});
        service.publish(version, readText(zip));
        std::filesystem::remove(zip);
    }

    // The variables a row may set, for this process and the updater alike.
    static constexpr const char* kVariables[] = {"https_proxy",     "no_proxy",           "GSETTINGS_BACKEND",
                                                 "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                                 "GNOME_DESKTOP_SESSION_ID"};

    test::UpdateService service;
    test::TempDir squidHome_;
};

// Every way a start reaches the update service, and the proxy sign-ins: what
// the user sees is the same first installation wherever a proxy carries it,
// squid's log shows that it did, and nothing on disk or in the event log
// holds the password.
TEST_F(ProxyTest, TheFirstInstallationGoesThroughTheProxyItIsGiven) {
    test::HttpServer pacServer;
    // A proxy that answers every CONNECT with a 503 of its own, and closes.
    test::RawHttpServer busyProxy("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                  std::make_shared<test::Stall>(std::chrono::seconds(0)));
    // A proxy that takes the connection and never says a word.
    test::RawHttpServer silentProxy("", std::make_shared<test::Stall>(std::chrono::seconds(60)));
    const DroppingPort droppingProxy;
    struct Case {
        const char* name;
        const char* squid;             // open | basic | digest
        std::vector<std::string> env;  // NAME=value, for the start and the updater
        std::string desktop;           // GNOME's settings for the updater; "" none
        std::string kept;              // .proxy_route left by an earlier updater; "" none
        bool viaProxy;                 // squid's log shows the service
        const char* error;             // in the fatal error shown; "" none
        const char* keptFirst;         // the updater's record: its source and first proxy
        const char* user;              // the user squid logs; "-" none
        // The desktop's settings are the start's, with nothing kept: the
        // first installation finds its proxy (a process of its own), and
        // keeps what it found.
        bool startFinds = false;
        // The archive lies on another host (localhost), which the PAC script
        // alone sends through the proxy: found for the archive's URL.
        bool archiveElsewhere = false;
    } cases[] = {
        {"direct", "open", {}, "", "", false, "", "", "-"},
        {"environment", "open", {"https_proxy=http://127.0.0.1:{proxy}"}, "", "", true, "", "", "-"},
        // The proxy named for every host but the service's.
        {"no_proxy", "open", {"https_proxy=http://127.0.0.1:{dead}", "no_proxy=127.0.0.1"}, "", "", false, "", "", "-"},
        {"a dead first proxy", "open", {}, "", "pac\nhttp://127.0.0.1:{dead}\nhttp://127.0.0.1:{proxy}\nDIRECT", true,
         "", "", "-"},
        {"a first proxy answering 503 itself", "open", {}, "", "pac\n{busy}\nhttp://127.0.0.1:{proxy}", true, "", "",
         "-"},
        {"a first proxy that never answers", "open", {}, "", "pac\n{silent}\nhttp://127.0.0.1:{proxy}\nDIRECT", true, "",
         "", "-"},
        {"a first proxy whose SYNs are dropped", "open", {}, "", "pac\n{dropping}\nhttp://127.0.0.1:{proxy}\nDIRECT", true,
         "", "", "-"},
        {"desktop settings", "open", {}, gnomeSettings("manual", "[system/proxy/https]\nhost='127.0.0.1'\nport={proxy}\n"),
         "", true, "", "desktop\nhttp://127.0.0.1:{proxy}", "-"},
        {"PAC from file://", "open", {}, gnomeSettings("auto", "autoconfig-url='file://{pacfile}'\n"), "", true, "",
         "pac\nhttp://127.0.0.1:{proxy}", "-"},
        {"PAC from http://", "open", {}, gnomeSettings("auto", "autoconfig-url='{pacurl}'\n"), "", true, "",
         "pac\nhttp://127.0.0.1:{proxy}", "-"},
        {"desktop settings, found by the first installation", "open", {},
         gnomeSettings("manual", "[system/proxy/https]\nhost='127.0.0.1'\nport={proxy}\n"), "", true, "",
         "desktop\nhttp://127.0.0.1:{proxy}", "-", true},
        {"PAC from http://, found by the first installation", "open", {},
         gnomeSettings("auto", "autoconfig-url='{pacurl}'\n"), "", true, "", "pac\nhttp://127.0.0.1:{proxy}", "-", true},
        {"PAC sending the archive's host alone through the proxy, found by the first installation", "open", {},
         gnomeSettings("auto", "autoconfig-url='{archivepac}'\n"), "", true, "", "none\nDIRECT", "-", true, true},
        {"PAC sending the archive's host alone through the proxy, found by the updater", "open", {},
         gnomeSettings("auto", "autoconfig-url='{archivepac}'\n"), "", false, "", "none\nDIRECT", "-", false, true},
        {"Basic sign-in", "basic", {"https_proxy=http://tarvo:gizli-1@127.0.0.1:{proxy}"}, "", "", true, "", "",
         "tarvo"},
        {"Digest sign-in", "digest", {"https_proxy=http://tarvo:gizli-1@127.0.0.1:{proxy}"}, "", "", true, "", "",
         "tarvo"},
        {"a 407 without credentials", "basic", {"https_proxy=http://127.0.0.1:{proxy}"}, "", "", false,
         "güncelleme denetimi (kurulu sürüm yok): vekil sunucu oturum açılmasını istiyor (407), ama kullanıcı adı ve parola verilmemiş", "", "-"},
        {"a 407 with wrong credentials", "digest", {"https_proxy=http://tarvo:yanlis@127.0.0.1:{proxy}"}, "", "", false,
         "güncelleme denetimi (kurulu sürüm yok): vekil sunucu verilen kullanıcı adını ve parolayı kabul etmedi (407)", "", "-"},
    };
    const std::string pacFile = squidHome_ / "proxy.pac";
    const std::map<std::string, std::string> values{{"proxy", std::to_string(kProxyPort)},
                                                    {"dead", std::to_string(kDeadPort)},
                                                    {"pacfile", pacFile},
                                                    {"pacurl", pacServer.url("/proxy.pac")},
                                                    {"archivepac", pacServer.url("/archive.pac")},
                                                    {"busy", busyProxy.url("")},
                                                    {"silent", silentProxy.url("")},
                                                    {"dropping", droppingProxy.url()}};
    const std::string pac = fill(
        "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:{dead}; PROXY 127.0.0.1:{proxy}; DIRECT\"; }\n",
        values);
    writeText(pacFile, pac);
    pacServer.routes().Get("/proxy.pac", [&pac](const httplib::Request&, httplib::Response& res) {
        res.set_content(pac, "application/x-ns-proxy-autoconfig");
    });
    const std::string archivePac = fill(
        "function FindProxyForURL(url, host) { return host == \"localhost\" ? \"PROXY 127.0.0.1:{proxy}\" : \"DIRECT\"; }\n",
        values);
    pacServer.routes().Get("/archive.pac", [&archivePac](const httplib::Request&, httplib::Response& res) {
        res.set_content(archivePac, "application/x-ns-proxy-autoconfig");
    });
    const std::string archiveAuthority = "localhost:" + std::to_string(TARVO_TEST_PORT);
    const auto tunnelsTo = [this](const std::string& authority) {
        return std::ranges::count_if(proxied(), [&](const std::string& l) {
            return l.starts_with("CONNECT " + authority + " ") && l.ends_with("TCP_TUNNEL/200");
        });
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        clearData();
        service.manifest["download_url_mac"] =
            c.archiveElsewhere ? "https://" + archiveAuthority + "/payload.zip" : test::UpdateService::payloadURL();
        for (const char* name : kVariables) ::unsetenv(name);
        for (const auto& e : c.env) {
            const std::string set = fill(e, values);
            const auto eq = set.find('=');
            ::setenv(set.substr(0, eq).c_str(), set.substr(eq + 1).c_str(), 1);
        }
        startSquid(c.squid);

        test::TempDir startConfig;
        if (c.startFinds) {
            writeText(startConfig / "glib-2.0/settings/keyfile", fill(c.desktop, values));
            for (const auto& [name, value] :
                 {std::pair{"GSETTINGS_BACKEND", std::string("keyfile")}, {"XDG_CONFIG_HOME", startConfig.path()},
                  {"XDG_CURRENT_DESKTOP", std::string("GNOME")}, {"DESKTOP_SESSION", std::string("gnome")},
                  {"GNOME_DESKTOP_SESSION_ID", std::string("this-is-deprecated")}})
                ::setenv(name, value.c_str(), 1);
        } else if (!c.desktop.empty()) {
            // The updater discovers, in a process of its own, and keeps what it found.
            test::TempDir config;
            writeText(config / "glib-2.0/settings/keyfile", fill(c.desktop, values));
            auto run = test::runProgram(TARVO_LAUNCHER_TEST, {"--bg-update"},
                                        {"HOME=" + home(), "TMPDIR=" + tmp(), "GSETTINGS_BACKEND=keyfile",
                                         "XDG_CONFIG_HOME=" + config.path(), "XDG_CURRENT_DESKTOP=GNOME",
                                         "DESKTOP_SESSION=gnome", "GNOME_DESKTOP_SESSION_ID=this-is-deprecated"},
                                        std::chrono::seconds(60), {.output = config / "updater.out"});
            ASSERT_EQ(run.exitStatus, 0) << readText(config / "updater.out") << readText(store().eventLog);
            ASSERT_TRUE(exists(store().proxyRoute)) << readText(store().eventLog);
            // Its source, and the proxy that served it first.
            const std::string route = readText(store().proxyRoute);
            EXPECT_EQ(route.substr(0, route.find('\n', route.find('\n') + 1)), fill(c.keptFirst, values)) << route;
            if (c.archiveElsewhere) {
                EXPECT_EQ(tunnelsTo(kServiceAuthority), 0) << testing::PrintToString(proxied());
                EXPECT_GE(tunnelsTo(archiveAuthority), 1) << testing::PrintToString(proxied());
            }
            // What it staged is not this row's concern: the start installs afresh.
            for (const auto& staged : {store().pendingDir, store().pendingReady, store().keptDownload.path,
                                       store().keptDownload.recordPath})
                std::filesystem::remove_all(staged);
            startSquid(c.squid);  // a fresh log for the start
        } else if (!c.kept.empty()) {
            writeText(store().proxyRoute, fill(c.kept, values));
        }

        (void)pacServer.takeRequests();
        test::RecordedSplash page;
        runStart(page);
        if (c.startFinds) {
            const std::string route = exists(store().proxyRoute) ? readText(store().proxyRoute) : "";
            EXPECT_EQ(route.substr(0, route.find('\n', route.find('\n') + 1)), fill(c.keptFirst, values)) << route;
            // One discovery serves the service's URL and the archive's: the
            // script is fetched once, however slow its server.
            if (c.desktop.find("{pacurl}") != std::string::npos || c.desktop.find("{archivepac}") != std::string::npos) {
                EXPECT_EQ(pacServer.takeRequests().size(), 1u);
            }
        }

        const auto shown = withoutReports(page.view().scripts());
        if (*c.error == '\0') {
            EXPECT_EQ(shown, kFirstInstallation);
            EXPECT_EQ(exitCode, 0);
        } else {
            EXPECT_EQ(shown, (std::vector<std::string>{R"(setStatus("Güncelleme denetleniyor…"))",
                                                       std::string(R"(setError(")") + c.error + R"("))"}));
            EXPECT_EQ(exitCode, 1);
        }
        const auto lines = proxied();
        const auto through = [&](const std::string& what) {
            return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(what) != std::string::npos; });
        };
        if (c.archiveElsewhere && c.startFinds) {
            EXPECT_EQ(tunnelsTo(kServiceAuthority), 0) << testing::PrintToString(lines);
            EXPECT_GE(tunnelsTo(archiveAuthority), 1) << testing::PrintToString(lines);
        } else if (c.viaProxy) {
            // The manifest and the archive, each in a tunnel of its own.
            EXPECT_GE(through("CONNECT " + kServiceAuthority + " " + c.user + " TCP_TUNNEL/200"), 2)
                << testing::PrintToString(lines);
        } else {
            EXPECT_EQ(through("TCP_TUNNEL/200"), 0) << testing::PrintToString(lines);
        }
        const std::string events = readText(store().eventLog);
        EXPECT_NE(events.find(R"("event":"proxy")"), std::string::npos) << events;
        EXPECT_EQ(events.find("gizli"), std::string::npos) << events;
        EXPECT_EQ(events.find("yanlis"), std::string::npos) << events;
        if (exists(store().proxyRoute)) {
            EXPECT_EQ(readText(store().proxyRoute).find('@'), std::string::npos);
        }
    }
}

// A proxy's user name and password, however the variable spells them, go
// nowhere: into no file of the data directory (the start's and the updater's
// records), not into the support bundle, not onto the page; neither when the
// proxy carries the installation nor when libcurl refuses its URL in words
// that quote it.
TEST_F(ProxyTest, AProxyPasswordIsNeverWrittenNorShown) {
    const struct {
        const char* name;
        const char* proxy;  // https_proxy: {proxy} is squid, signing in tarvo:gizli-1
        bool installs;
        std::vector<std::string> secrets;  // found nowhere
    } cases[] = {
        {"no scheme", "tarvo:gizli-1@127.0.0.1:{proxy}", true, {"gizli"}},
        {"http://", "http://tarvo:gizli-1@127.0.0.1:{proxy}", true, {"gizli"}},
        {"percent-encoded", "http://tarvo:gizli%2D1@127.0.0.1:{proxy}", true, {"gizli"}},
        {"an unencoded '#'", "http://tarvo:gizli#sifre9@127.0.0.1:{proxy}", false, {"gizli", "sifre9"}},
        {"an unencoded '#', no scheme", "tarvo:gizli#sifre9@127.0.0.1:{proxy}", false, {"gizli", "sifre9"}},
        {"an unencoded '/'", "http://tarvo:gizli/sifre9@127.0.0.1:{proxy}", false, {"gizli", "sifre9"}},
        {"an unencoded '@'", "http://tarvo:gizli@sifre9@127.0.0.1:{proxy}", false, {"gizli", "sifre9"}},
        {"socks5h://, nothing listening", "socks5h://tarvo:gizli-1@127.0.0.1:{dead}", false, {"gizli"}},
    };
    const std::map<std::string, std::string> values{{"proxy", std::to_string(kProxyPort)},
                                                    {"dead", std::to_string(kDeadPort)}};
    startSquid("basic");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        clearData();
        ::setenv("https_proxy", fill(c.proxy, values).c_str(), 1);

        test::RecordedSplash page;
        runStart(page);
        EXPECT_EQ(exitCode, c.installs ? 0 : 1);
        // The updater that a later start leaves behind, on the same variable.
        const auto updater = test::runProgram(TARVO_LAUNCHER_TEST, {"--bg-update"}, {}, std::chrono::seconds(60));
        EXPECT_EQ(updater.exitStatus, 0);

        std::vector<std::pair<std::string, std::string>> texts;  // where, what
        std::string shown;
        for (const auto& script : page.view().scripts()) shown += script + "\n";
        texts.emplace_back("the page", shown);
        for (const auto& e : std::filesystem::recursive_directory_iterator(data()))
            if (e.is_regular_file()) texts.emplace_back(e.path().string(), readText(e.path().string()));
        test::TempDir support;
        const auto status = test::runProgram(TARVO_STATUS, {"--bundle", support / "bundle.tar.gz"}, {},
                                             std::chrono::seconds(30), {.output = support / "status.txt"});
        ASSERT_EQ(status.exitStatus, 0) << readText(support / "status.txt");
        ASSERT_EQ(sh("gzip -dc " + q(support / "bundle.tar.gz") + " > " + q(support / "bundle.tar")), 0);
        texts.emplace_back("tarvo-status", readText(support / "status.txt"));
        texts.emplace_back("the support bundle", readText(support / "bundle.tar"));
        ASSERT_NE(texts.back().second.find("events.jsonl"), std::string::npos);
        for (const auto& [where, text] : texts)
            for (const auto& secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << where << ":\n" << text;
    }
}

// A PAC script that never returns holds no updater back: it runs in a process
// of its own, ended after its time, for the service's URL and for the
// archive's, and the updater goes direct, stages, ends and lets the lock go.
// The updater itself never maps libproxy or the script engine.
TEST_F(ProxyTest, APacScriptThatNeverReturnsHoldsNoUpdaterBack) {
    test::HttpServer pacServer;
    const struct {
        const char* name;
        const char* script;
        bool archiveElsewhere;  // on localhost, the host the script loops for
    } cases[] = {
        {"for every URL", "function FindProxyForURL(url, host) { for (;;) {} }", false},
        {"for the archive's URL",
         "function FindProxyForURL(url, host) { if (host == \"localhost\") for (;;) {} return \"DIRECT\"; }", true},
    };
    std::string script;  // changed between rows only
    pacServer.routes().Get("/loop.pac", [&script](const httplib::Request&, httplib::Response& res) {
        res.set_content(script, "application/x-ns-proxy-autoconfig");
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearData();
        std::filesystem::create_directories(data());  // as the start that started it left it
        script = c.script;
        service.manifest["download_url_mac"] = c.archiveElsewhere
                                                   ? "https://localhost:" + std::to_string(TARVO_TEST_PORT) + "/payload.zip"
                                                   : test::UpdateService::payloadURL();
        test::TempDir config;
        useDesktopSettings(config, gnomeSettings("auto", "autoconfig-url='" + pacServer.url("/loop.pac") + "'\n"));

        std::atomic<bool> mapped{false};
        test::Finished run;
        {
            test::Watcher watcher([&mapped] {
                for (const auto& d : test::descendants())
                    if (d.args.size() > 1 && d.args[1] == "--bg-update" &&
                        maps(d.pid, {"libproxy", "javascriptcore", "libicu"}))
                        mapped = true;
            });
            run = test::runProgram(TARVO_LAUNCHER_TEST, {"--bg-update"}, {}, std::chrono::seconds(40),
                                   {.output = config / "updater.out"});
        }
        const std::string events = exists(store().eventLog) ? readText(store().eventLog) : "";
        EXPECT_EQ(run.exitStatus, 0) << "still running after 40 s\n" << events;
        EXPECT_FALSE(mapped) << "the updater mapped the script engine";
        EXPECT_NE(events.find(R"("discovery":"failed")"), std::string::npos) << events;
        EXPECT_TRUE(exists(store().pendingReady)) << events;
        EXPECT_TRUE(tryLock(store().lockFile).has_value());
        for (const auto& d : test::descendants())
            EXPECT_FALSE(d.args.size() > 1 && d.args[1] == kFindProxiesSwitch) << "left running: " << d.pid;
    }
}

// A route kept on another network (the office's proxy, at home, the service
// reachable directly) locks no road that installs out: when the kept list
// fails, the proxies are found afresh and DIRECT is tried before the road
// stops. The first installation and the forced road install and open.
TEST_F(ProxyTest, ARouteKeptOnAnotherNetworkLocksNoInstallationOut) {
    const struct {
        const char* name;
        bool forced;  // 1.0.0 installed, and 2.0.0 required, by the kept manifest and the service
    } cases[] = {
        {"the first installation", false},
        {"the forced road", true},
    };
    test::TempDir config;
    useDesktopSettings(config, gnomeSettings("none", ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitCode = 0;
        clearData();
        std::filesystem::remove(home() + "/opened");
        const std::string version = c.forced ? "2.0.0" : "1.0.0";
        publish(version);
        if (c.forced) {
            test::writeTree(data() + "/app", test::payloadTree("installed"));
            writeText(payloadStamp(data() + "/app"), "1.0.0");
            writeText(data() + "/.installed_version", "1.0.0");
            service.manifest["min_version"] = "2.0.0";
            const std::string body = service.manifest.dump();
            writeText(store().keptManifestFile, test::sign(body) + "\n" + body);
        }
        writeText(store().proxyRoute, "pac\nhttp://proxy.corp.example:8080");

        test::RecordedSplash page;
        runStart(page);
        const auto shown = withoutReports(page.view().scripts());
        EXPECT_EQ(exitCode, 0) << testing::PrintToString(shown) << readText(store().eventLog);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), R"(setStatus("Hazırlanıyor…"))");
        EXPECT_EQ(readText(data() + "/.installed_version"), version);
        // The application runs on its own: its note may come a moment later.
        for (int i = 0; i < 200 && !exists(home() + "/opened"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(exists(home() + "/opened") ? readText(home() + "/opened") : "", version + "\n");
        if (!c.forced) {
            EXPECT_EQ(readText(store().proxyRoute).find("proxy.corp.example"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tarvo
