// The splash window in a process of its own, for every POSIX system: the two
// calls whose form differs (how the window notices its launcher's end, and a
// socket pair that no other start inherits) are os:: hooks (posix/os.h).
#include "platform/splash_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/process.h"
#include "posix/os.h"
#include "posix/spawn_handles.h"
#include "posix/unique_fd.h"

extern char** environ;

namespace tarvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the start waits to learn whether there is a display: a connection
// takes milliseconds; only a display server that has stopped answering holds it.
constexpr auto kDisplayProbeLimit = 10s;
// A stopped window process ends within milliseconds; one that has not ended
// after this is not answering and is killed.
constexpr auto kStopGrace = 1s;
// How often the reader of the window's streams looks whether the window
// process has ended, and whether it is to stop.
constexpr auto kReaderPeriod = 50ms;
// What the reader takes from the streams at one look at most: helpers that
// never stop writing cannot hold the launcher's end.
constexpr std::size_t kReadLimit = 1 << 20;
// Messages waiting for a window process that has stopped reading; beyond this
// new ones are dropped (the download reports about eight a second).
constexpr std::size_t kBacklogLimit = 1 << 20;
// No message the launcher makes comes near this; a longer frame means the
// channel is not ours, and the window process stops.
constexpr std::uint32_t kFrameLimit = 1 << 24;

constexpr char kEvaluate = 'E', kOpened = 'O', kStop = 'S';
constexpr char kShown = 'L';

// Writes all of `bytes`; false when the peer is gone. MSG_NOSIGNAL: a closed
// peer is an error value, not a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool readAll(int fd, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string frame(char type, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    bytes.push_back(type);
    bytes.append(payload);
    return bytes;
}

// Waits up to `limit` for one byte from `fd`: the byte, or nullopt on time-out,
// end of the channel or an error (`ended` tells the last two apart).
std::optional<char> readByte(int fd, std::chrono::milliseconds limit, bool& ended) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ended = ready < 0;
            return std::nullopt;
        }
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 1) return byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        ended = true;
        return std::nullopt;
    }
}

// How a process that ended with wait status `status` ended, in words no locale
// changes; a SIGKILL that `killed` says the launcher sent is its stop.
std::string endText(int status, bool killed) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return killed && WTERMSIG(status) == SIGKILL ? "stopped" : "signal " + std::to_string(WTERMSIG(status));
    return "unknown";
}

class SplashProcess final : public WebView {
public:
    // pid -1 and no channel: a window process that is already gone; `output`
    // the read end of its standard streams, not blocking.
    SplashProcess(pid_t pid, UniqueFd channel, UniqueFd output = UniqueFd(), WindowReports reports = {})
        : pid_(pid), channel_(std::move(channel)), output_(std::move(output)), reports_(std::move(reports)),
          broken_(!channel_), silent_(!channel_), writer_([this] { writeLoop(); }) {
        if (pid_ > 0) reader_ = std::thread([this] { readLoop(); });
    }
    ~SplashProcess() override;
    SplashProcess(const SplashProcess&) = delete;
    SplashProcess& operator=(const SplashProcess&) = delete;

    // The window process builds its own window.
    void setTitle(std::string_view) override {}
    void setSize(int, int, SizeHint) override {}
    void setHtml(std::string_view) override {}
    void* nativeWindow() override { return nullptr; }
    // No UI thread here: the work only queues messages.
    void dispatch(std::function<void()> fn) override { fn(); }
    void evaluate(std::string_view script) override { queue(kEvaluate, script); }
    void run() override {}
    void terminate() override { queue(kStop, {}); }
    void yieldFocus() override { queue(kOpened, {}); }
    bool waitShown(std::chrono::milliseconds limit) override;

private:
    void queue(char type, std::string_view payload);
    void writeLoop();
    void readLoop();
    bool pump(std::chrono::milliseconds wait);
    void take(std::string_view bytes);
    void flushLine();
    bool reap(int options);
    void endChild(std::chrono::milliseconds grace);

    const pid_t pid_;
    const UniqueFd channel_;
    const UniqueFd output_;
    const WindowReports reports_;

    std::mutex mu_;  // guards the fields below up to broken_
    std::condition_variable wake_;
    std::deque<std::string> backlog_;
    std::size_t backlogBytes_ = 0;
    bool ending_ = false;  // the destructor runs: the writer sends what it has and returns
    bool broken_ = false;  // the window process is gone: everything is dropped
    bool stopQueued_ = false;

    std::mutex readMu_;  // one reader of the channel at a time; guards the two below
    bool shown_ = false;
    bool silent_ = false;  // the channel ended: no answer will come

    std::mutex reapMu_;  // one reaper at a time; guards the two below
    std::optional<std::string> end_;  // how the process ended, once reaped
    bool killed_ = false;             // the launcher sent it SIGKILL

    std::mutex stopMu_;
    std::condition_variable stopWake_;
    bool stopReading_ = false;  // guarded by stopMu_: the process is reaped, the reader ends

    // The reader's own.
    std::string line_;   // the line being read
    bool cut_ = false;   // line_'s line was cut: its rest is skipped

    std::thread writer_;  // last: started once the fields above exist
    std::thread reader_;
};

// Reaps the window process when it has ended (options WNOHANG) or once it
// ends (0); true once it is reaped.
bool SplashProcess::reap(int options) {
    std::lock_guard lock(reapMu_);
    if (end_) return true;
    int status = 0;
    pid_t r = -1;
    do r = ::waitpid(pid_, &status, options);
    while (r < 0 && errno == EINTR);
    if (r == pid_) end_ = endText(status, killed_);
    // Not ours to wait for (SIGCHLD ignored): ended, but how is not known.
    else if (r < 0) end_ = "unknown";
    return end_.has_value();
}

// Reaps the window process, waiting at most `grace` for it to end by itself.
void SplashProcess::endChild(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    while (!reap(WNOHANG)) {
        if (Clock::now() >= deadline) {
            {
                // Under the reapers' lock: a process the reader has reaped
                // meanwhile frees its number, which another may take.
                std::lock_guard lock(reapMu_);
                if (end_) return;
                killed_ = true;
                ::kill(pid_, SIGKILL);
            }
            (void)reap(0);
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

void SplashProcess::flushLine() {
    if (!cut_ && reports_.output) reports_.output(line_);
    line_.clear();
}

void SplashProcess::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        if (!cut_) {
            const std::size_t room = kWindowLineLimit - line_.size();
            line_.append(piece.substr(0, room));
            if (piece.size() >= room && newline != room) {
                // Full before its end: what it has goes now, the rest is skipped.
                flushLine();
                cut_ = true;
            }
        }
        if (newline == std::string_view::npos) return;
        if (!cut_) flushLine();
        line_.clear();
        cut_ = false;
        bytes.remove_prefix(newline + 1);
    }
}

// Waits up to `wait` for the window's streams to hold something and takes what
// they hold; false once they are at their end (every writer gone).
bool SplashProcess::pump(std::chrono::milliseconds wait) {
    pollfd p{output_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return true;
    if (ready < 0) return false;
    char buffer[16 << 10];
    for (std::size_t taken = 0; taken < kReadLimit;) {
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n > 0) {
            take(std::string_view(buffer, static_cast<std::size_t>(n)));
            taken += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    return true;
}

// Reads the window's streams until told to stop, and reports the process's end
// once: when it is reaped here (it died early), or when the destructor has
// reaped it; either way after what it wrote before its end.
void SplashProcess::readLoop() {
    bool open = static_cast<bool>(output_);
    bool reported = false;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(stopMu_);
            // With the streams at their end only the process's end is left to watch.
            if (!open) stopWake_.wait_for(lock, kReaderPeriod, [this] { return stopReading_; });
            stopping = stopReading_;
        }
        if (open) open = pump(stopping ? 0ms : kReaderPeriod);
        // Its last words, unfinished, go out before its end.
        if (stopping && !line_.empty()) flushLine();
        if (!reported && (stopping || reap(WNOHANG))) {
            // What it wrote before it ended is in the pipe: that goes first too.
            if (open && !stopping) open = pump(0ms);
            reported = true;
            std::string how;
            {
                std::lock_guard lock(reapMu_);
                how = end_.value_or("unknown");
            }
            if (reports_.ended) reports_.ended(how);
        }
        if (stopping) return;
    }
}

void SplashProcess::queue(char type, std::string_view payload) {
    {
        std::lock_guard lock(mu_);
        if (broken_ || stopQueued_) return;  // nothing follows a stop
        std::string bytes = frame(type, payload);
        // A stop is never dropped for the backlog: it is what ends the wait.
        if (type != kStop && backlogBytes_ + bytes.size() > kBacklogLimit) return;
        stopQueued_ = type == kStop;
        backlogBytes_ += bytes.size();
        backlog_.push_back(std::move(bytes));
    }
    wake_.notify_one();
}

void SplashProcess::writeLoop() {
    for (;;) {
        std::string bytes;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return ending_ || !backlog_.empty(); });
            if (backlog_.empty()) return;
            bytes = std::move(backlog_.front());
            backlog_.pop_front();
            backlogBytes_ -= bytes.size();
        }
        // Blocks while the window process does not read; the destructor ends
        // the wait by ending the process.
        if (!sendAll(channel_.get(), bytes)) {
            std::lock_guard lock(mu_);
            broken_ = true;
            backlog_.clear();
            backlogBytes_ = 0;
            return;
        }
    }
}

bool SplashProcess::waitShown(std::chrono::milliseconds limit) {
    std::lock_guard lock(readMu_);
    const auto deadline = Clock::now() + limit;
    // At least one look, without waiting when the limit is spent (or zero):
    // what the window has said already counts.
    while (!shown_ && !silent_) {
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
        bool ended = false;
        const auto byte = readByte(channel_.get(), left, ended);
        if (byte == kShown) shown_ = true;
        else if (!byte) {
            silent_ = ended;
            if (left.count() == 0) break;
        }
    }
    return shown_;
}

SplashProcess::~SplashProcess() {
    terminate();  // when the flow's close() has not
    // A window that has not shown its page yet may still be loading its
    // toolkit beside the flow, and would take its time to read the stop:
    // nothing of it is on the screen to close properly, so it is ended at
    // once rather than holding the launcher's end.
    if (pid_ > 0) {
        endChild(waitShown(0ms) ? kStopGrace : 0ms);
        {
            std::lock_guard lock(stopMu_);
            stopReading_ = true;
        }
        stopWake_.notify_one();
        reader_.join();
    }
    {
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    wake_.notify_one();
    // The process is gone and its end of the channel with it, so a send still
    // under way fails at once.
    writer_.join();
}

// The environment of this process and the channel's variable.
std::vector<std::string> childEnvironment(int fd) {
    std::vector<std::string> env;
    const std::string_view name = kSplashChannelVariable;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (!(entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '='))
            env.emplace_back(entry);
    }
    env.push_back(std::string(name) + "=" + std::to_string(fd));
    return env;
}

}  // namespace

namespace {

// Starts the window process, `program`, once the display has answered.
Result<std::unique_ptr<WebView>> spawnSplashProcess(const std::string& program, WindowReports& reports) {
    const std::string& self = program;
    if (self.empty()) return fail("program dosyası bulunamadı");
    int fds[2];
    if (os::socketPairCloexec(fds) != 0) return failErrno("socketpair", errno);
    UniqueFd ours(fds[0]), theirs(fds[1]);
    int pipeFds[2];
    if (os::pipeCloexec(pipeFds) != 0) return failErrno("pipe", errno);
    UniqueFd outputRead(pipeFds[0]), outputWrite(pipeFds[1]);
    // The reader only looks at what is there; the window never waits for it
    // but when the pipe is full.
    if (::fcntl(outputRead.get(), F_SETFL, ::fcntl(outputRead.get(), F_GETFL) | O_NONBLOCK) != 0)
        return failErrno("fcntl", errno);
    // A launcher started with its standard streams closed gets one of them
    // here: moved above them, as the window's streams are set up below.
    for (UniqueFd* fd : {&theirs, &outputWrite}) {
        if (fd->get() > 2) continue;
        fd->reset(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3));
        if (!*fd) return failErrno("fcntl", errno);
    }

    SpawnActions actions;
    // Nothing of the window's reaches the launcher's terminal: the toolkit
    // and the engine warn on their standard streams, which the launcher reads.
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), outputWrite.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), outputWrite.get(), 2);
    // Not the launcher's working directory: a launcher started from inside the
    // payload would otherwise see its own window, and the engine's helpers
    // that inherit it, running from there, and defer its swap.
    ::posix_spawn_file_actions_addchdir_np(actions.get(), "/");
    // A dup2 onto itself clears close-on-exec: the window process keeps
    // exactly this descriptor of ours.
    ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), theirs.get());
    SpawnAttr attr;
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(attr.get(), &none);
    ::posix_spawnattr_setsigdefault(attr.get(), &all);

    std::vector<std::string> env = childEnvironment(theirs.get());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), nullptr};
    pid_t pid = -1;
    if (int err = ::posix_spawn(&pid, self.c_str(), actions.get(), attr.get(), argv.data(), envp.data()))
        return failErrno("fork/exec " + self, err);
    // The window process holds the only other ends now: its end is the
    // channel's, and its streams' end (with its helpers') the pipe's.
    outputWrite.reset();
    return std::make_unique<SplashProcess>(pid, std::move(ours), std::move(outputRead), std::move(reports));
}

}  // namespace

Result<std::unique_ptr<WebView>> startSplashProcess(WindowReports reports, std::string_view argument0) {
    switch (probeDisplay(kDisplayProbeLimit)) {
    case DisplayAnswer::reachable: break;
    case DisplayAnswer::absent: return fail("ekran açılamadı");
    // Whether there is a display is not known, and a display server that
    // hangs must not stop the start, which goes on without a window.
    case DisplayAnswer::unknown: return std::make_unique<SplashProcess>(-1, UniqueFd());
    }
    std::string self = selfExecutable();
    if (self.empty()) self = argument0;
    auto started = spawnSplashProcess(self, reports);
    if (started) return started;
    // The flow runs whatever the window does: a window that cannot be started
    // is one that died at once.
    if (reports.notStarted) reports.notStarted(started.error());
    return std::make_unique<SplashProcess>(-1, UniqueFd());
}

std::optional<NativeHandle> splashChannel() {
    const char* value = std::getenv(kSplashChannelVariable);
    if (value == nullptr) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(kSplashChannelVariable);
    // A value that names no open descriptor of ours is not a channel: the
    // process ends at once rather than show a window nobody drives.
    if (end == value || *end != '\0' || errno != 0 || fd < 0 || fd > INT32_MAX || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
        std::_Exit(1);
    return NativeHandle(static_cast<int>(fd));
}

namespace {

// Window process: applies the launcher's messages to `s` until a stop, the end
// of the channel or a frame that is not ours; then stops the window loop.
void readMessages(int fd, WebView& window) {
    for (;;) {
        std::uint32_t length = 0;
        if (!readAll(fd, reinterpret_cast<char*>(&length), sizeof length) || length == 0 || length > kFrameLimit) break;
        std::string body(length, '\0');
        if (!readAll(fd, body.data(), length)) break;
        const char type = body[0];
        if (type == kStop) break;
        if (type == kEvaluate) window.dispatch([&window, script = body.substr(1)] { window.evaluate(script); });
        else if (type == kOpened) window.dispatch([&window] { window.yieldFocus(); });
    }
    window.dispatch([&window] { window.terminate(); });
}

}  // namespace

void runSplashProcess(NativeHandle channel, const std::function<std::unique_ptr<WebView>()>& makeWindow) {
    const int fd = static_cast<int>(channel.take());  // open until the process ends
    // Ends with the launcher however it ends, even by SIGKILL: no window
    // outlives it. The thread that started us is the launcher's main thread,
    // which lives as long as the launcher. A launcher that died before this
    // call closed the channel: the answer below fails, or the reader sees its end.
    os::endWithParent();
    // The launcher asked the display before it started us; one that is gone
    // since, or that the toolkit cannot use, ends the window here, and the
    // launcher goes on without it.
    if (!openDisplay()) std::_Exit(1);

    std::unique_ptr<WebView> window = makeWindow();
    WebView& view = *window;
    std::thread reader([fd, &view] { readMessages(fd, view); });
    reader.detach();
    std::thread reporter([fd, &view] {
        if (view.waitShown(std::chrono::hours(24))) (void)sendAll(fd, std::string_view(&kShown, 1));
    });
    reporter.detach();
    view.run();
    // Nothing here needs an orderly release, and the engine's helper processes
    // end when their connection to this one closes. The threads above may still
    // be blocked on the channel or the window: they end with the process.
    std::_Exit(0);
}

}  // namespace tarvo
