/*
 * Gives tests private surroundings, recording substitutes for the web view and the clock, and the
 * means to run a program and observe its processes. SandboxTest changes the environment between
 * SetUp and TearDown, and children started by runProgram() inherit it. The recording objects guard
 * their state with a mutex, so one thread may act while another reads. runProgram() blocks until
 * the program ends, so a Watcher's thread is the place to call descendants() or windowProcess()
 * meanwhile.
 */
#include "test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarvo::test {

TempDir::TempDir() {
    // mkdtemp() replaces the X's in place, so the string must be writable and afterwards holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "tarvo-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The filesystem calls take `ec` because a destructor must not throw. Each directory regains
    // its rights before the iterator steps into it; links are passed over, since chmod() would
    // follow them out of the tree.
    std::error_code ec;
    // A test may leave directories without write permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    fs::remove_all(path_, ec);
}

namespace {
void swapEnv(const char* name, const std::string& value, std::string& old, bool& had) {
    const char* current = std::getenv(name);
    had = current != nullptr;
    // Copied before setenv(), which may invalidate the pointer from getenv(). `had` keeps an unset
    // variable apart from an empty one, so restoreEnv() can unset it again.
    if (had) old = current;
    setenv(name, value.c_str(), 1);
}
void restoreEnv(const char* name, const std::string& old, bool had) {
    if (had) setenv(name, old.c_str(), 1);
    else unsetenv(name);
}
}  // namespace

void SandboxTest::SetUp() {
    // The two directories were made when the fixture was constructed, so they lie under the outer
    // TMPDIR. A TempDir made during the test lies inside tmp_.
    swapEnv("HOME", home_.path(), oldHome_, hadHome_);
    swapEnv("TMPDIR", tmp_.path(), oldTmp_, hadTmp_);
}

UpdateLock SandboxTest::lock() const {
    fs::create_directories(store_.dataDir);
    auto held = tryLock(store_.lockFile);
    if (!held) throw std::runtime_error(held.error().message());
    return std::move(*held);
}

void SandboxTest::TearDown() {
    restoreEnv("HOME", oldHome_, hadHome_);
    restoreEnv("TMPDIR", oldTmp_, hadTmp_);
}

// Runs without holding mu_, so the work may itself call evaluate() or terminate().
void RecordingWebView::dispatch(std::function<void()> fn) { fn(); }

void RecordingWebView::evaluate(std::string_view script) {
    std::lock_guard lock(mu_);
    scripts_.emplace_back(script);
}

void RecordingWebView::terminate() {
    std::lock_guard lock(mu_);
    ++terminations_;
}

void RecordingWebView::yieldFocus() {
    std::lock_guard lock(mu_);
    // Only the first yield counts: after two scripts it stores 2, and later scripts or yields
    // leave that as it is.
    if (scriptsBeforeFocusYielded_ < 0) scriptsBeforeFocusYielded_ = static_cast<int>(scripts_.size());
}

int RecordingWebView::scriptsBeforeFocusYielded() const {
    std::lock_guard lock(mu_);
    return scriptsBeforeFocusYielded_;
}

std::vector<std::string> RecordingWebView::scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
}

int RecordingWebView::terminations() const {
    std::lock_guard lock(mu_);
    return terminations_;
}

RecordedSplash::RecordedSplash() {
    auto view = std::make_unique<RecordingWebView>();
    // Taken before the move gives the view away; the pointer does not own it.
    view_ = view.get();
    splash_ = std::make_unique<splash>(std::move(view));
}

RecordedSplash::~RecordedSplash() = default;

FlowContext RecordedSplash::flow(const Store& store) { return FlowContext{*splash_, builtInSettings(), store, ""}; }

FlowContext RecordedSplash::flow(const Store& store, const Clock& clock) {
    return FlowContext{
        .window = *splash_, .settings = builtInSettings(), .store = store, .argument0 = "", .timing = {}, .clock = clock};
}

// Time moves by what was slept, on top of the real time since the clock was made.
std::chrono::steady_clock::time_point SteppedClock::now() const {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + slept_;
}

std::chrono::system_clock::time_point SteppedClock::wallNow() const {
    std::lock_guard lock(mu_);
    // Adds the same slept_ as now(), so a sleep moves both clocks by the same amount.
    return std::chrono::system_clock::now() + slept_;
}

void SteppedClock::sleepFor(std::chrono::milliseconds d) const {
    std::lock_guard lock(mu_);
    // Zero and negative waits are ignored, so a sleep cannot turn the clock back.
    if (d.count() > 0) slept_ += d;
}

std::chrono::milliseconds SteppedClock::slept() const {
    std::lock_guard lock(mu_);
    return slept_;
}

std::string upperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as an empty string. descendants() relies on this when a
    // process ends during its scan.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, std::string_view content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Runs after the stream is closed, so the content is written out first. Unlike a mode given at
    // creation, this one is not reduced by the umask.
    chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat() does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> withoutReports(const std::vector<std::string>& scripts) {
    std::vector<std::string> kept;
    for (const auto& s : scripts)
        if (s.starts_with("setStatus") || s.starts_with("setVersion") || s.starts_with("setError") ||
            s == "setProgress(-1)")
            kept.push_back(s);
    return kept;
}

std::vector<std::string> filesStartingWith(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list. The names come in directory order,
    // which is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace tarvo::test

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tarvo::test {

Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds timeout, const RunOptions& options) {
    // The child prepares its environment and descriptors between fork() and execv(), leaving the
    // test process's own untouched; the parent polls for its end.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) {
            // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
            if (auto eq = e.find('='); eq != std::string::npos)
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            else
                unsetenv(e.c_str());
        }
        // In the sanitized build the launcher's window loads WebKit, whose
        // JavaScript engine reserves address space that LeakSanitizer's
        // exit-time scan cannot walk (its tracer crashes and the exit status
        // becomes 1). Our own code's leaks are checked in-process by the unit
        // and integration tests; address and undefined-behaviour checks stay on.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        if (!options.output.empty()) {
            // Opened before chdir(), so a relative path counts from the test's directory. O_APPEND
            // keeps what earlier runs wrote.
            int out = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
        } else {
            dup2(null, 1);
            if (!std::getenv("TARVO_TEST_VERBOSE")) dup2(null, 2);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv() fails. _exit() skips the exit handlers and unflushed stdio
        // buffers copied from the test process.
        _exit(127);
    }
    Finished f;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which leaves room for the timeout check.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() - start > timeout) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie stays behind; exitStatus keeps its -1.
            waitpid(pid, &status, 0);
            f.end = std::chrono::steady_clock::now();
            f.seconds = std::chrono::duration<double>(f.end - start).count();
            return f;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f.end = std::chrono::steady_clock::now();
    f.seconds = std::chrono::duration<double>(f.end - start).count();
    f.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

}  // namespace tarvo::test

#include <dirent.h>

#include <map>

namespace tarvo::test {

std::vector<Descendant> descendants() {
    std::vector<Descendant> all;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return {};
    while (const dirent* e = readdir(proc.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const std::string stat = readText("/proc/" + name + "/stat");
        // The last parenthesis closes the name. In "42 (my (x)) S 7" it is at index 10: the name
        // is "my (x)", the state is at 12 and the parent's id at 14. An empty text from a process
        // already gone is skipped.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        Descendant d;
        d.pid = std::stoi(name);
        d.comm = stat.substr(open + 1, close - open - 1);
        d.ppid = std::atoi(stat.c_str() + close + 4);
        std::istringstream cmdline(readText("/proc/" + name + "/cmdline"));
        // Each argument ends in a NUL byte, so empty arguments are kept and no extra one appears
        // at the end.
        for (std::string arg; std::getline(cmdline, arg, '\0');) d.args.push_back(arg);
        all.push_back(std::move(d));
    }
    std::vector<Descendant> found;
    // Walks down from this process over the list read above. A process has one parent, so it is
    // found once; this process itself is not in the result.
    std::vector<int> parents{getpid()};
    while (!parents.empty()) {
        const int parent = parents.back();
        parents.pop_back();
        for (const auto& d : all)
            if (d.ppid == parent) {
                found.push_back(d);
                parents.push_back(d.pid);
            }
    }
    return found;
}

std::optional<Descendant> windowProcess(const std::string& launcher) {
    const auto all = descendants();
    for (const auto& d : all) {
        // Running the launcher without arguments is not enough, as a launcher started that way by
        // the test looks the same. Its parent must be a descendant running the launcher too.
        if (d.args.size() != 1 || d.args[0] != launcher) continue;
        for (const auto& parent : all)
            if (parent.pid == d.ppid && !parent.args.empty() && parent.args[0] == launcher) return d;
    }
    return std::nullopt;
}

// A prefix is compared because the kernel cuts longer names short.
bool isEngineHelper(const Descendant& d) { return d.comm.starts_with("WebKit"); }

Watcher::Watcher(std::function<void()> look)
    : thread_([this, look = std::move(look)] {
          // stop_ is declared before thread_, so it is initialized by the time this loop reads it.
          while (!stop_) {
              look();
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

Watcher::~Watcher() {
    // Checked between looks, so the join waits for a look in progress. After it, `look` no longer
    // runs.
    stop_ = true;
    thread_.join();
}

}  // namespace tarvo::test
