// What lies on disk when an installation or an update flushes its payload to
// the disk: the archive is already gone, so that only the payload is written
// out, and no marker vouches for the payload yet; and that a stamp is on the
// disk before a swap relies on it. The flushes (syncfs, fsync) are watched by
// standing in for the C library's functions in this program, which then call
// the real ones.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bgupdate.h"
#include "swap.h"
#include "datadir.h"
#include "flow.h"
#include "payload_fixture.h"
#include "test_support.h"
#include "update_service.h"

namespace tarvo {
namespace {

// The data directory and the temporary directory as one flush found them.
struct AtSync {
    std::vector<std::string> archives;  // tarvo-payload-* in the temporary directory
    std::string marker;                 // the installed-version marker, "<none>" when absent
    bool pendingReady = false;
    bool sideStamped = false, pendingStamped = false;
};

std::mutex seenMu;
std::vector<AtSync> seen;
// The store of the test that runs, which the flushes are judged by.
const Store* watched = nullptr;

// A flush of the payload directory's names (fsync of the directory): what
// stood there then.
struct AtDirectorySync {
    std::string stamp;  // "<none>" when absent
    bool holdsCurrent = false;  // the copy installed before the swap is still there
};
std::vector<AtDirectorySync> payloadDirSyncs;

void noteFsync(int fd) {
    if (!watched) return;
    struct stat dir {}, live {};
    if (::fstat(fd, &dir) != 0 || !S_ISDIR(dir.st_mode)) return;
    if (::stat(watched->payloadDir.c_str(), &live) != 0 || live.st_dev != dir.st_dev || live.st_ino != dir.st_ino) return;
    AtDirectorySync now;
    now.stamp = test::exists(payloadStamp(watched->payloadDir)) ? test::readText(payloadStamp(watched->payloadDir)) : "<none>";
    now.holdsCurrent = test::exists(watched->payloadDir + "/tarvo.app/current");
    std::lock_guard lock(seenMu);
    payloadDirSyncs.push_back(std::move(now));
}

void noteSync() {
    if (!watched) return;
    AtSync now;
    const char* tmp = std::getenv("TMPDIR");
    now.archives = test::filesStartingWith(tmp ? tmp : "/tmp", "tarvo-payload-");
    now.marker = test::exists(watched->versionMarker) ? test::readText(watched->versionMarker) : "<none>";
    now.pendingReady = test::exists(watched->pendingReady);
    now.sideStamped = test::exists(payloadStamp(watched->sideDir));
    now.pendingStamped = test::exists(payloadStamp(watched->pendingDir));
    std::lock_guard lock(seenMu);
    seen.push_back(std::move(now));
}

}  // namespace
}  // namespace tarvo

extern "C" int syncfs(int fd) {
    tarvo::noteSync();
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syncfs"));
    return real ? real(fd) : 0;
}

extern "C" int fsync(int fd) {
    tarvo::noteFsync(fd);
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    return real ? real(fd) : 0;
}

namespace tarvo {
namespace {

class DurabilityTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        watched = &store();
        exitCode = 0;
        std::lock_guard lock(seenMu);
        seen.clear();
        payloadDirSyncs.clear();
    }
    void TearDown() override {
        watched = nullptr;
        SandboxTest::TearDown();
    }
    std::vector<AtSync> syncs() const {
        std::lock_guard lock(seenMu);
        return seen;
    }
    std::string archiveOf(const std::string& version) {
        const std::string zip = home() + "/payload.zip";
        test::makePayload(zip, {}, {"--app", version});  // its AppRun reports ready at once
        std::string bytes = test::readText(zip);
        std::filesystem::remove(zip);
        return bytes;
    }
    test::UpdateService service;
};

TEST_F(DurabilityTest, TheArchiveIsGoneAndNoMarkerWrittenWhenThePayloadIsFlushed) {
    struct Case {
        const char* name;
        const char* installed;  // "" for nothing installed
        std::function<void()> run;
        const char* markerAfter;
        bool pendingReadyAfter;
    } cases[] = {
        {"first installation", "", [this] {
             test::RecordedSplash page;
             runFlowThread(page.flow(store()));
         }, "2.0.0", false},
        {"background update", "1.0.0", [this] { backgroundUpdate(store(), builtInSettings(), "1.0.0"); }, "1.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        if (*c.installed) {
            test::writeTree(data() + "/app", test::payloadTree("installed"));
            test::writeText(data() + "/.installed_version", c.installed);
        }
        service.publish("2.0.0", archiveOf("2.0.0"));
        {
            std::lock_guard lock(seenMu);
            seen.clear();
        }
        c.run();

        const auto flushes = syncs();
        ASSERT_EQ(flushes.size(), 1u) << "one flush of the new payload";
        const AtSync& at = flushes.front();
        EXPECT_TRUE(at.archives.empty()) << "the archive was flushed with the payload";
        EXPECT_EQ(at.marker, *c.installed ? c.installed : "<none>");
        EXPECT_FALSE(at.pendingReady);
        EXPECT_FALSE(at.sideStamped);
        EXPECT_FALSE(at.pendingStamped);
        // And afterwards all stands as it should.
        EXPECT_EQ(test::readText(store().versionMarker), c.markerAfter);
        EXPECT_EQ(test::exists(store().pendingReady), c.pendingReadyAfter);
        EXPECT_TRUE(test::filesStartingWith(tmp(), "tarvo-payload-").empty());
        EXPECT_EQ(exitCode, 0);
    }
}

// A copy installed by an earlier launcher carries no stamp. The swap that
// replaces it keeps it to go back to, which it does only for a stamped copy:
// the stamp it gets from the marker is on the disk, name and all, before the
// copy is moved aside.
TEST_F(DurabilityTest, AStampFromTheMarkerIsOnTheDiskBeforeTheSwapMovesItsCopy) {
    test::writeTree(store().payloadDir, test::payloadTree("current"));
    test::writeText(store().versionMarker, "1.0.0");
    test::writeTree(store().pendingDir, test::payloadTree("new"));
    test::writeText(payloadStamp(store().pendingDir), "2.0.0");
    test::writeText(store().pendingReady, "2.0.0");

    applyPendingUpdate(store());

    std::vector<AtDirectorySync> flushes;
    {
        std::lock_guard lock(seenMu);
        flushes = payloadDirSyncs;
    }
    EXPECT_TRUE(std::ranges::any_of(flushes, [](const AtDirectorySync& at) {
        return at.holdsCurrent && at.stamp == "1.0.0";
    })) << flushes.size() << " flushes of the payload directory";
    EXPECT_EQ(test::readText(payloadStamp(store().previousDir)), "1.0.0");
    EXPECT_EQ(test::readText(store().versionMarker), "2.0.0");
}

}  // namespace
}  // namespace tarvo
