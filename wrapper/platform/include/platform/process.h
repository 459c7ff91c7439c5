// Starting other programs. POSIX backend: posix/process_posix.cpp; what runs
// from a tree: linux/process_linux.cpp.
//
// Starts use posix_spawn, so a failure to execute the program (missing, not
// executable) is the returned error instead of being lost in a forked child.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace tarvo {

struct Command {
    std::string path;               // program file; also argument 0
    std::vector<std::string> args;  // arguments after argument 0
    bool detached = false;          // new session (setsid), no controlling terminal
};

// Marks `command` to start detached from this process (setsid).
void setDetached(Command& command);

// Starts `command` with stdin, stdout and stderr on the null device, inheriting
// the environment and working directory; does not wait. The child is reaped by
// nobody here: detached starts are re-parented, others must not outlive us long.
Result<> startProgram(const Command& command);

// How a watched program ended.
struct ProgramEnd {
    // Ended with a non-zero exit status or by a signal. False for status 0,
    // and when how it ended cannot be known (someone else reaped it).
    bool failed = false;
    std::string ended;  // as RunOutcome::ended: "exit status 1", "signal: killed"
};

// How a RunningProgram learns of its program's end: made by the backend that
// started the program or had the system start it. A child of this process is
// watched by waiting for it (startWatched); a program that the system starts
// for us, and that is no child of ours, by whatever the system offers for
// another process. Never waits for or signals the program.
class ProgramWatcher {
public:
    virtual ~ProgramWatcher() = default;
    // Without blocking: nullopt while the program runs, how it ended once it
    // has. Not called again after it has answered.
    virtual std::optional<ProgramEnd> poll() = 0;
};

// A program this process may watch: poll() tells, without blocking, whether
// it has ended and how. It is never waited for or signalled: one that
// outlives this object is left to run. A child of ours is reaped only by
// poll() (and when this object goes, if it has already ended), and otherwise
// by the system once this process has ended. Move-only; one thread at a time.
class RunningProgram {
public:
    explicit RunningProgram(std::unique_ptr<ProgramWatcher> watcher) : watcher_(std::move(watcher)) {}
    RunningProgram(RunningProgram&& other) noexcept = default;
    RunningProgram& operator=(RunningProgram&&) noexcept = default;
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() = default;

    // nullopt while it runs; once it has ended, how (every later call too).
    std::optional<ProgramEnd> poll();

private:
    std::unique_ptr<ProgramWatcher> watcher_;  // null once it has ended, or moved from
    std::optional<ProgramEnd> end_;
};

// As startProgram, but hands back the started program to watch, as a child.
Result<RunningProgram> startWatched(const Command& command);

struct RunOutcome {
    bool succeeded = false;  // ended normally with status 0
    // How it ended, in the words a shell user knows: "exit status 1",
    // "signal: killed", "signal: segmentation fault (core dumped)".
    std::string ended;
    std::string output;  // stdout and stderr together, in the order written
};
// Watches a program that runs to its end for signs of work. `working` is
// called on the waiting thread about every `every` while the program shows it
// is at work: its reads and writes (its reaped children's included) have moved
// on since the last look. A program that is stopped
// (SIGSTOP) or blocked for good shows none. Where the system does not tell a
// program's reads and writes, every look counts as work.
struct WorkWatch {
    std::chrono::milliseconds every{1000};
    std::function<void()> working;
};

// Starts `command` (stdin the null device) and waits for it without a time
// limit, calling `watch` meanwhile when one is given. Fails only when the
// program could not be started.
Result<RunOutcome> runCapture(const Command& command, const WorkWatch* watch = nullptr);

// Starts `command` (stdin and stderr the null device), collects what it writes
// to stdout, and kills it (SIGKILL) once `limit` has passed: then `succeeded`
// is false and `ended` says "signal: killed", with the output written until
// then. Fails only when the program could not be started.
Result<RunOutcome> runOutputWithin(const Command& command, std::chrono::milliseconds limit);

// A program asked one question at a time, for as long as its answers are
// wanted: a helper that keeps what it learned between questions (a PAC script
// fetched once, asked for several URLs). Its standard input and output are
// ours (one socket), its standard error the null device. Each question is a
// line; each answer is what the program writes up to an empty line.
//
// Move-only; one thread at a time. When it goes, the program is killed
// (SIGKILL) and reaped: a conversation never leaves a process behind, however
// the program behaves.
class ProgramConversation {
public:
    // Starts `command`; fails when it cannot be started.
    static Result<ProgramConversation> start(const Command& command);
    ProgramConversation(ProgramConversation&& other) noexcept;
    ProgramConversation& operator=(ProgramConversation&&) = delete;
    ProgramConversation(const ProgramConversation&) = delete;
    ProgramConversation& operator=(const ProgramConversation&) = delete;
    ~ProgramConversation();

    // Writes `question` (no newline in it) and a newline, and returns the
    // answer without its closing empty line, within `limit`. A program that
    // does not answer in time, ends first, or answers past kAnswerLimit bytes
    // is killed, and this and every later question fail.
    Result<std::string> ask(std::string_view question, std::chrono::milliseconds limit);

    static constexpr std::size_t kAnswerLimit = 64 * 1024;

private:
    ProgramConversation(int pid, int socket) : pid_(pid), socket_(socket) {}
    void end() noexcept;

    int pid_ = -1;     // -1 once reaped
    int socket_ = -1;  // ours; -1 once closed
    std::string pending_;  // what came after the last answer
};

// Absolute path of the running program file, or "" when the system cannot tell.
std::string selfExecutable();

// Whether a process other than this one runs from the tree `dir`: its program
// file, its working directory, or a file it has open or mapped lies inside it.
// Processes whose details the system does not show us (another user's) count
// as not running from it. False when `dir` does not exist.
//
// The Linux backend (linux/process_linux.cpp) reads /proc. A macOS backend would ask
// libproc: proc_listpidspath(PROC_ALL_PIDS, 0, dir, 0, ...) lists the processes
// with a file open beneath a path, and proc_pidinfo(PROC_PIDVNODEPATHINFO)
// gives each process's working directory; the program file of a running
// bundle counts as open there.
bool treeInUse(const std::string& dir);

}  // namespace tarvo
