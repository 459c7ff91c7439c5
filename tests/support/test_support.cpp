#include "test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarvo::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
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
    if (had) old = current;
    setenv(name, value.c_str(), 1);
}
void restoreEnv(const char* name, const std::string& old, bool had) {
    if (had) setenv(name, old.c_str(), 1);
    else unsetenv(name);
}
}  // namespace

void SandboxTest::SetUp() {
    swapEnv("HOME", home_.path(), oldHome_, hadHome_);
    swapEnv("TMPDIR", tmp_.path(), oldTmp_, hadTmp_);
}

void SandboxTest::TearDown() {
    restoreEnv("HOME", oldHome_, hadHome_);
    restoreEnv("TMPDIR", oldTmp_, hadTmp_);
}

void RecordingWebView::dispatch(std::function<void()> fn) { fn(); }

void RecordingWebView::evaluate(std::string_view script) {
    std::lock_guard lock(mu_);
    scripts_.emplace_back(script);
}

void RecordingWebView::terminate() {
    std::lock_guard lock(mu_);
    ++terminations_;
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
    view_ = view.get();
    splash_ = std::make_unique<splash>(std::move(view));
    setProcessSplash(splash_.get());
}

RecordedSplash::~RecordedSplash() { setProcessSplash(nullptr); }

std::string readText(const std::string& path) {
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
    chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> filesStartingWith(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace tarvo::test
