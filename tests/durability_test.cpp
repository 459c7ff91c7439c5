// What lies on disk when an installation or an update flushes its payload to
// the disk: the archive is already gone, so that only the payload is written
// out, and no marker vouches for the payload yet. The flush (syncfs) is
// watched by standing in for the C library's function in this program, which
// then calls the real one.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bgupdate.h"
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

void noteSync() {
    AtSync now;
    const char* tmp = std::getenv("TMPDIR");
    now.archives = test::filesStartingWith(tmp ? tmp : "/tmp", "tarvo-payload-");
    now.marker = test::exists(versionMarker()) ? test::readText(versionMarker()) : "<none>";
    now.pendingReady = test::exists(pendingReady());
    now.sideStamped = test::exists(payloadStamp(sideDir()));
    now.pendingStamped = test::exists(payloadStamp(pendingDir()));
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

namespace tarvo {
namespace {

class DurabilityTest : public test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        exitCode = 0;
        std::lock_guard lock(seenMu);
        seen.clear();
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
        {"first installation", "", [] {
             test::RecordedSplash page;
             runFlowThread(page.flow());
         }, "2.0.0", false},
        {"background update", "1.0.0", [] { backgroundUpdate(builtInSettings(), "mac", "1.0.0"); }, "1.0.0", true},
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
        EXPECT_EQ(test::readText(versionMarker()), c.markerAfter);
        EXPECT_EQ(test::exists(pendingReady()), c.pendingReadyAfter);
        EXPECT_TRUE(test::filesStartingWith(tmp(), "tarvo-payload-").empty());
        EXPECT_EQ(exitCode, 0);
    }
}

}  // namespace
}  // namespace tarvo
