// Linux backend of treeInUse: what every process runs from, as /proc shows it.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace tarvo {

namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

std::string readLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool inside(std::string_view path, std::string_view root) {
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool isNumber(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The files a process has open: /proc/PID/fd links to their paths.
bool openFileInside(const std::string& proc, const std::string& root) {
    const std::string fdDir = proc + "/fd";
    DirHandle d(::opendir(fdDir.c_str()), ::closedir);
    if (!d) return false;
    while (const dirent* e = ::readdir(d.get()))
        if (isNumber(e->d_name) && inside(readLink(fdDir + "/" + e->d_name), root)) return true;
    return false;
}

// The files a process has mapped (shared libraries, its program file): the
// path is the sixth field of each line of /proc/PID/maps.
bool mappedFileInside(const std::string& proc, const std::string& root) {
    std::ifstream maps(proc + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && inside(std::string_view(line).substr(slash), root)) return true;
    }
    return false;
}

// A script started as AppRun runs as its interpreter, whose program file lies
// elsewhere; the script's path is one of its arguments (and the shell holds
// the script open, but not every interpreter keeps it open).
bool argumentInside(const std::string& proc, const std::string& root) {
    std::ifstream cmdline(proc + "/cmdline");
    std::string arg;
    while (std::getline(cmdline, arg, '\0'))
        if (inside(arg, root)) return true;
    return false;
}

}  // namespace

bool treeInUse(const std::string& dir) {
    // /proc shows resolved paths: compare against the resolved tree.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr), &std::free);
    if (!resolved) return false;
    const std::string root = resolved.get();

    DirHandle d(::opendir("/proc"), ::closedir);
    if (!d) return false;
    const std::string self = std::to_string(::getpid());
    while (const dirent* e = ::readdir(d.get())) {
        if (!isNumber(e->d_name) || e->d_name == self) continue;
        const std::string proc = std::string("/proc/") + e->d_name;
        if (inside(readLink(proc + "/exe"), root) || inside(readLink(proc + "/cwd"), root) ||
            argumentInside(proc, root) || openFileInside(proc, root) || mappedFileInside(proc, root))
            return true;
    }
    return false;
}

}  // namespace tarvo
