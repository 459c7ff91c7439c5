// POSIX backend of program starts: posix_spawn, so that a failure to execute
// the program is reported to the caller rather than lost in a forked child.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>
#include <utility>

#include "ascii.h"
#include "posix/os.h"
#include "posix/spawn_handles.h"
#include "posix/unique_fd.h"

extern char** environ;

namespace tarvo {

namespace {

std::vector<char*> argv(const Command& c) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>(c.path.c_str()));
    for (const auto& a : c.args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Spawns `c` with stdin on `in` (the null device when in < 0) and
// stdout/stderr on `out` (the null device when out < 0); stderr on the null
// device when `errorToo` is false.
Result<pid_t> spawn(const Command& c, int out, bool errorToo = true, int in = -1) {
    SpawnActions actions;
    if (in < 0)
        ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    else
        ::posix_spawn_file_actions_adddup2(actions.get(), in, 0);
    if (out < 0) {
        ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    } else {
        ::posix_spawn_file_actions_adddup2(actions.get(), out, 1);
        if (errorToo)
            ::posix_spawn_file_actions_adddup2(actions.get(), out, 2);
        else
            ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    }
    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (c.detached) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(attr.get(), flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(attr.get(), &none);
    ::posix_spawnattr_setsigdefault(attr.get(), &all);

    pid_t pid = -1;
    auto args = argv(c);
    if (int err = ::posix_spawn(&pid, c.path.c_str(), actions.get(), attr.get(), args.data(), environ))
        return failErrno("fork/exec " + c.path, err);
    return pid;
}

// How a finished program ended: "exit status 1", "signal: killed".
std::string describeEnd(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        const char* descr = os::signalDescription(sig);
        std::string text = descr ? descr : "signal " + std::to_string(sig);
        // ASCII only: under a Turkish locale std::tolower leaves "I" (Interrupt, Illegal instruction) as it is.
        if (!text.empty()) text[0] = lowerAscii(text[0]);
        text = "signal: " + text;
        if (WCOREDUMP(waitStatus)) text += " (core dumped)";
        return text;
    }
    return "wait status " + std::to_string(waitStatus);
}

}  // namespace

void setDetached(Command& command) { command.detached = true; }

Result<> startProgram(const Command& command) {
    // Not reaped: the launcher ends within seconds and the child is then
    // re-parented; until then a finished child is only a zombie entry.
    auto pid = spawn(command, -1);
    if (!pid) return fail(pid.error());
    return {};
}

namespace {

// A child of ours, watched by waiting for it without blocking.
class ChildWatcher final : public ProgramWatcher {
public:
    explicit ChildWatcher(pid_t pid) : pid_(pid) {}
    ChildWatcher(const ChildWatcher&) = delete;
    ChildWatcher& operator=(const ChildWatcher&) = delete;
    ~ChildWatcher() override {
        // A program that has ended leaves no zombie behind; one that runs is left alone.
        if (pid_ > 0) (void)poll();
    }

    std::optional<ProgramEnd> poll() override {
        int waitStatus = 0;
        pid_t got;
        do got = ::waitpid(pid_, &waitStatus, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == 0) return std::nullopt;  // still running
        pid_ = -1;
        // Reaped by someone else (SIGCHLD ignored): gone, but how it ended
        // cannot be known, so it is not taken for a failure.
        if (got < 0) return ProgramEnd{false, Error::fromErrno("wait", errno).message()};
        return ProgramEnd{!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0, describeEnd(waitStatus)};
    }

private:
    pid_t pid_;  // -1 once reaped
};

}  // namespace

Result<RunningProgram> startWatched(const Command& command) {
    auto pid = spawn(command, -1);
    if (!pid) return fail(pid.error());
    return RunningProgram(std::make_unique<ChildWatcher>(*pid));
}

std::optional<ProgramEnd> RunningProgram::poll() {
    if (!watcher_) return end_;
    auto end = watcher_->poll();
    if (!end) return std::nullopt;
    end_ = std::move(end);
    watcher_.reset();
    return end_;
}

namespace {

// A watched program whose output has closed is asked this often whether it
// has ended: it usually has, or is about to.
constexpr std::chrono::milliseconds kEndedPoll{10};

// The looks of a WorkWatch at one program: due every `every`, calling
// `working` when its reads and writes have moved since the last.
class WorkLooks {
public:
    WorkLooks(const WorkWatch* watch, pid_t pid)
        : watch_(watch), pid_(pid), count_(os::processIoCount(pid)), next_(Clock::now() + every()) {}

    // For poll(2): milliseconds until the next look is due; -1 (no limit)
    // without a watch.
    int untilNext() const {
        if (!watch_) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    }
    // Looks when a look is due.
    void lookIfDue() {
        if (!watch_ || Clock::now() < next_) return;
        const long long count = os::processIoCount(pid_);
        const bool moved = count < 0 || count != count_;
        count_ = count;
        next_ = Clock::now() + every();
        if (moved && watch_->working) watch_->working();
    }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds every() const { return watch_ ? watch_->every : std::chrono::milliseconds(0); }

    const WorkWatch* watch_;
    pid_t pid_;
    long long count_;
    Clock::time_point next_;
};

// How long a capture may take: without a deadline, as long as the program runs.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// For poll(2): the sooner of the next look and the deadline; -1 for neither.
int pollWait(const WorkLooks& looks, const Deadline& deadline) {
    const int look = looks.untilNext();
    if (!deadline) return look;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    const int untilDeadline = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    return look < 0 ? untilDeadline : std::min(look, untilDeadline);
}

Result<RunOutcome> capture(const Command& command, const WorkWatch* watch, const Deadline& deadline, bool errorToo) {
    int fds[2];
    if (os::pipeCloexec(fds) != 0) return failErrno("pipe", errno);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    auto pid = spawn(command, writeEnd.get(), errorToo);
    writeEnd.reset();  // the child holds the only write end now: EOF when it ends
    if (!pid) return fail(pid.error());

    WorkLooks looks(watch, *pid);
    RunOutcome outcome;
    char buf[4096];
    for (;;) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            // Whatever it started may still hold the pipe: no EOF is awaited.
            ::kill(*pid, SIGKILL);
            break;
        }
        pollfd output{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&output, 1, pollWait(looks, deadline));
        looks.lookIfDue();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n > 0) outcome.output.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    int waitStatus = 0;
    for (;;) {
        // Watched, the program is asked after without blocking, so that the
        // looks go on until it has ended.
        const pid_t got = ::waitpid(*pid, &waitStatus, watch ? WNOHANG : 0);
        if (got == *pid) break;
        if (got < 0 && errno != EINTR) return failErrno("wait " + command.path, errno);
        if (got == 0) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                std::chrono::milliseconds(looks.untilNext()), kEndedPoll));
            looks.lookIfDue();
        }
    }
    outcome.succeeded = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    outcome.ended = describeEnd(waitStatus);
    return outcome;
}

}  // namespace

Result<RunOutcome> runCapture(const Command& command, const WorkWatch* watch) {
    return capture(command, watch, std::nullopt, true);
}

Result<RunOutcome> runOutputWithin(const Command& command, std::chrono::milliseconds limit) {
    return capture(command, nullptr, std::chrono::steady_clock::now() + limit, false);
}

Result<ProgramConversation> ProgramConversation::start(const Command& command) {
    int fds[2];
    if (os::socketPairCloexec(fds) != 0) return failErrno("socketpair", errno);
    UniqueFd ours(fds[0]), theirs(fds[1]);
    auto pid = spawn(command, theirs.get(), false, theirs.get());
    if (!pid) return fail(pid.error());
    return ProgramConversation(*pid, ours.release());
}

ProgramConversation::ProgramConversation(ProgramConversation&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::exchange(other.socket_, -1)),
      pending_(std::move(other.pending_)) {}

ProgramConversation::~ProgramConversation() { end(); }

void ProgramConversation::end() noexcept {
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

Result<std::string> ProgramConversation::ask(std::string_view question, std::chrono::milliseconds limit) {
    if (socket_ < 0) return fail("the program has been ended");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // On every way out but an answer, the program goes: a half-answered
    // question would leave its next answer out of step.
    struct EndUnlessAnswered {
        ProgramConversation& self;
        bool answered = false;
        ~EndUnlessAnswered() {
            if (!answered) self.end();
        }
    } guard{*this};
    const std::string line = std::string(question) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL: a program that has ended must not end us with SIGPIPE.
        const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno("send", errno);
        sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
        if (const auto end = pending_.find("\n\n"); end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            guard.answered = true;
            return answer;
        }
        if (pending_.size() > kAnswerLimit) return fail("the answer is too long");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("no answer within " + std::to_string(limit.count()) + " ms");
        pollfd readable{socket_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return failErrno("poll", errno);
        if (ready <= 0) continue;
        const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno("recv", errno);
        if (n == 0) return fail("the program ended without an answer");
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string selfExecutable() { return os::executablePath(); }

}  // namespace tarvo
