// Shared test fixtures: temporary homes, a recording web view, small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flow.h"
#include "splash.h"
#include "store.h"
#include "platform/lock.h"
#include "platform/webview.h"

namespace tarvo::test {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Points HOME and TMPDIR at fresh temporary directories for one test and puts
// them back afterwards. HOME is for the real launcher that end-to-end tests
// run; what a test runs in its own process is handed store(), built on the
// same folder.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string home() const { return home_.path(); }
    std::string tmp() const { return tmp_.path(); }
    // The data directory under this test's home folder.
    std::string data() const { return home_.path() + "/Library/Application Support/TARVO"; }
    // The store in data().
    const Store& store() const { return store_; }
    // The update lock of store(), taken (its data directory created first);
    // throws when it cannot be.
    UpdateLock lock() const;

private:
    TempDir home_, tmp_;
    Store store_ = Store::in(data());
    std::string oldHome_, oldTmp_;
    bool hadHome_ = false, hadTmp_ = false;
};

// A web view without a display: dispatched work runs at once on the calling
// thread, and every evaluated script is recorded in order.
class RecordingWebView : public WebView {
public:
    void setTitle(std::string_view) override {}
    void setSize(int, int, SizeHint) override {}
    void setHtml(std::string_view) override {}
    void* nativeWindow() override { return nullptr; }
    void dispatch(std::function<void()> fn) override;
    void evaluate(std::string_view script) override;
    void run() override {}
    void terminate() override;
    void yieldFocus() override;
    bool waitShown(std::chrono::milliseconds) override { return true; }

    std::vector<std::string> scripts() const;
    // Scripts evaluated before the focus was yielded; -1 when it never was.
    int scriptsBeforeFocusYielded() const;
    int terminations() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> scripts_;
    int terminations_ = 0;
    int scriptsBeforeFocusYielded_ = -1;
};

// A clock whose sleeps pass at once: they move its time on by what was
// asked, and are added up. For waits that only pass time; a wait for
// something real (a process, a file another one writes) needs real time.
// Thread-safe.
class SteppedClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void sleepFor(std::chrono::milliseconds d) const override;
    // Everything slept so far.
    std::chrono::milliseconds slept() const;

private:
    mutable std::mutex mu_;
    mutable std::chrono::milliseconds slept_{0};
};

// A splash over a RecordingWebView, and the flow's context with it.
class RecordedSplash {
public:
    RecordedSplash();
    ~RecordedSplash();
    RecordingWebView& view() { return *view_; }
    splash& bridge() { return *splash_; }
    // This splash, the test build's settings, `store`, no argument 0; the
    // system's clock, or `clock`.
    FlowContext flow(const Store& store);
    FlowContext flow(const Store& store, const Clock& clock);

private:
    RecordingWebView* view_;
    std::unique_ptr<splash> splash_;
};

std::string readText(const std::string& path);
// `text` with its ASCII letters in capitals (a digest as some publisher writes it).
std::string upperAscii(std::string text);
void writeText(const std::string& path, std::string_view content, unsigned mode = 0644);
bool exists(const std::string& path);
// The page's scripts without the download's own reports, which depend on timing.
std::vector<std::string> withoutReports(const std::vector<std::string>& scripts);
// Files in `dir` whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, std::string_view prefix);

}  // namespace tarvo::test

namespace tarvo::test {

struct Finished {
    int exitStatus = -1;    // -1 when killed or timed out
    double seconds = 0;     // from start to end, monotonic
    std::chrono::steady_clock::time_point end;
};

struct RunOptions {
    std::string workingDirectory = {};  // empty: this process's
    std::string output = {};            // a file that takes standard output and error; empty: the null device
};

// Runs `program` with `args`, the current environment with `env` applied
// ("NAME=value" sets, "NAME" alone unsets), stdio on the null device unless
// `options` say otherwise, and waits at most `timeout`; a process still
// running then is killed.
Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds timeout,
                    const RunOptions& options = {});

// A process started, directly or not, by this test process, as /proc shows it.
struct Descendant {
    int pid = 0;
    int ppid = 0;
    std::string comm;               // the kernel's name, at most 15 bytes ("WebKitWebProces")
    std::vector<std::string> args;  // the command line, argument 0 first
};
std::vector<Descendant> descendants();
// The splash's window process of the launcher this test process started, if it runs:
// the launcher's child that runs the launcher's program file without arguments.
std::optional<Descendant> windowProcess(const std::string& launcher);
bool isEngineHelper(const Descendant& d);  // a WebKit web or network process

// Runs `look` every few milliseconds on a thread of its own until destroyed,
// to act on the processes of a program under test while it runs.
class Watcher {
public:
    explicit Watcher(std::function<void()> look);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tarvo::test
