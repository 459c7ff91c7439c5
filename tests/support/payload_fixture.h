// Helpers of the payload-store tests: payload trees, archives made by the one
// payload builder (scripts/make-payload), and a directory that resists removal.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "datadir.h"
#include "payload.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarvo::test {

// Relative path -> content.
using Tree = std::map<std::string, std::string>;

// A payload whose application says which one it is. writeTree makes its
// program executable: the payload store refuses a tree whose program is not.
inline Tree payloadTree(const std::string& tag) {
    return {{std::string(kPayloadProgram), "#!/bin/sh\n# " + tag + "\n"}, {"tarvo.app/" + tag, tag}};
}

// Writes `tree` under `dir`: the payload's program with mode 0755, the rest 0644.
inline void writeTree(const std::string& dir, const Tree& tree) {
    for (const auto& [rel, content] : tree) {
        const std::filesystem::path p = std::filesystem::path(dir) / rel;
        std::filesystem::create_directories(p.parent_path());
        writeText(p.string(), content, rel == kPayloadProgram ? 0755 : 0644);
    }
}

// A sandbox whose data directory holds the payload store's paths, and
// payloads installed or staged as the store's tests want them.
class StoreSandboxTest : public SandboxTest {
protected:
    std::string app() const { return data() + "/app"; }
    std::string old() const { return app() + ".old"; }
    std::string pending() const { return app() + ".pending"; }
    std::string ready() const { return app() + ".pending.ready"; }
    std::string marker() const { return data() + "/.installed_version"; }

    void installed(const std::string& tag, const std::string& version) {
        writeTree(app(), payloadTree(tag));
        writeText(marker(), version);
    }
    // Staged as an earlier launcher staged: no stamp in the pending directory.
    void staged(const std::string& tag, const std::string& readyText) {
        writeTree(pending(), payloadTree(tag));
        writeText(ready(), readyText);
    }
};

// The payload under `dir` as Tree (regular files only). The store's stamp
// beside it (the version it vouches for), the archive's checksum recorded
// with it and the release's index are not part of the payload.
inline Tree readTree(const std::string& dir) {
    Tree tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec))
        if (it->is_regular_file())
            tree[std::filesystem::relative(it->path(), dir).string()] = readText(it->path().string());
    tree.erase(".payload_version");
    tree.erase(".payload_checksum");
    tree.erase(".payload_index");
    return tree;
}

// Packs the tree under `dir` into `archive` with scripts/make-payload, the
// payload builder that the scripts use too; `options` as the script takes
// them ("--app", VERSION; "--filler", KIB; "--level", N; "--format", "ustar").
// Throws with the script's words when it fails.
inline void packPayload(const std::string& dir, const std::string& archive, std::vector<std::string> options = {}) {
    Command c{TARVO_SOURCE_DIR "/scripts/make-payload", {"--dir", dir}};
    c.args.insert(c.args.end(), options.begin(), options.end());
    c.args.push_back(archive);
    auto out = runCapture(c);
    if (!out || !out->succeeded)
        throw std::runtime_error("make-payload could not make " + archive + ": " +
                                 (out ? out->output : out.error().message()));
}

// Makes `archive` from `tree` (written as writeTree writes it) and the
// script's `options`, as packPayload does.
inline void makePayload(const std::string& archive, const Tree& tree, std::vector<std::string> options = {}) {
    const std::string staging = archive + ".tree";
    std::filesystem::create_directories(staging);
    writeTree(staging, tree);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{staging};
    packPayload(staging, archive, std::move(options));
}

// A non-empty directory whose removal fails: its file carries the immutable
// flag, which no removal can clear. Setting the flag takes CAP_LINUX_IMMUTABLE,
// so in practice root. Without it there is no sound way: removeAll gives the
// owner back its rights on any directory of its own, and only entries owned by
// someone else would resist it, which such a user cannot make. ok() is false
// then, and the tests that need this directory skip.
class Unremovable {
public:
    explicit Unremovable(std::string dir) : dir_(std::move(dir)), file_(dir_ + "/keep") {
        std::filesystem::create_directories(dir_);
        writeText(file_, "keep");
        ok_ = setImmutable(file_, true);
    }
    ~Unremovable() {
        if (ok_) (void)setImmutable(file_, false);
    }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;
    bool ok() const { return ok_; }

    // Sets or clears the immutable flag of the file `path`.
    static bool setImmutable(const std::string& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

private:
    std::string dir_, file_;
    bool ok_ = false;
};

// A file holding `text` that can be neither removed nor replaced, by the same
// flag and with the same limits as Unremovable.
class UnremovableFile {
public:
    UnremovableFile(std::string path, const std::string& text) : path_(std::move(path)) {
        writeText(path_, text);
        ok_ = Unremovable::setImmutable(path_, true);
    }
    ~UnremovableFile() {
        if (ok_) (void)Unremovable::setImmutable(path_, false);
    }
    UnremovableFile(const UnremovableFile&) = delete;
    UnremovableFile& operator=(const UnremovableFile&) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

#define TARVO_REQUIRE_UNREMOVABLE(u)                                                      \
    if (!(u).ok())                                                                        \
    GTEST_SKIP() << "cannot make a directory unremovable here (the immutable flag takes root)"

}  // namespace tarvo::test
