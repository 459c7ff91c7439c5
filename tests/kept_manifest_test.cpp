// The kept manifest on real files: what the updater keeps reads back only
// while its signature verifies, and a damaged or tampered copy is removed.
#include "kept_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "https_server.h"
#include "test_support.h"

namespace tarvo {
namespace {

using test::exists;
using test::readText;
using test::sign;
using test::writeText;

class KeptManifestTest : public test::SandboxTest {
protected:
    std::string kept() const { return data() + "/.kept_manifest"; }
    // The JSON library sorts keys and dump() adds no spaces, so "2.0.0" gives
    // {"min_version":"2.0.0","version":"2.0.0"}. The same version always gives the same bytes,
    // which lets tests rebuild and sign them again.
    static std::string body(const std::string& version) {
        return nlohmann::json{{"version", version}, {"min_version", version}}.dump();
    }
    // Takes the decoded form from the real verification, so the three parts handed to keepManifest
    // agree with one another.
    static SignedManifest signedManifest(const std::string& version) {
        const std::string b = body(version);
        auto decoded = verifyManifest(b, sign(b), builtInSettings());
        EXPECT_TRUE(decoded);
        return SignedManifest{*decoded, b, sign(b)};
    }
};

TEST_F(KeptManifestTest, KeepsTheExactBytesAndReadsThemBackVerified) {
    EXPECT_FALSE(keptManifest(store(), builtInSettings())) << "nothing kept yet";
    // Nothing kept is a success holding an empty value; a copy that fails to verify is an error.
    // keptManifest folds both into an empty result.
    const auto none = readKeptManifest(store(), builtInSettings());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(keepManifest(lock(), store(), signedManifest("1.0.0")));
    ASSERT_TRUE(keepManifest(lock(), store(), signedManifest("2.0.0")));  // replaces the one before

    // The layout is the signature, one line end, then the manifest's bytes with nothing after
    // them. Comparing with a fresh signature needs signing to give the same result each time.
    EXPECT_EQ(readText(kept()), sign(body("2.0.0")) + "\n" + body("2.0.0"));
    const auto m = keptManifest(store(), builtInSettings());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "2.0.0");
    EXPECT_EQ(m->minVersion, "2.0.0");
    const auto read = readKeptManifest(store(), builtInSettings());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->version, "2.0.0");
    EXPECT_TRUE(exists(kept()));
    // No temporary file may stay beside the kept one after the two writes.
    EXPECT_TRUE(test::filesStartingWith(data(), ".kept_manifest.tmp").empty());
}

TEST_F(KeptManifestTest, ACopyThatDoesNotVerifyIsIgnoredAndRemoved) {
    const std::string good = body("2.0.0");
    std::string flipped = good;
    // The first match is min_version's value, as that key sorts first, so it becomes "3.0.0". The
    // result is still well-formed JSON, which leaves only the signature to reject it.
    flipped[flipped.find("2.0.0")] = '3';
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"a byte of the manifest changed", sign(good) + "\n" + flipped},
        {"signed bytes of another manifest", sign(body("1.0.0")) + "\n" + good},
        {"white space added after the bytes", sign(good) + "\n" + good + "\n"},
        {"no signature", "\n" + good},
        {"a signature that does not decode", "+/+/\n" + good},
        {"no line end", sign(good) + good},
        {"empty", ""},
        {"signed, but not JSON", sign("nope") + "\nnope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the round before ended with the file removed.
        writeText(kept(), c.content);
        // A reader that changes nothing gets the failure and leaves the copy.
        const auto read = readKeptManifest(store(), builtInSettings());
        ASSERT_FALSE(read);
        EXPECT_FALSE(read.error().message().empty());
        EXPECT_TRUE(exists(kept()));
        // This call deletes the bad copy, so it has to come after the checks on the reader that
        // leaves it in place.
        EXPECT_FALSE(keptManifest(store(), builtInSettings()));
        EXPECT_FALSE(exists(kept()));
    }
}

TEST_F(KeptManifestTest, ADirectoryInItsPlaceIsRemovedToo) {
    // The directory is not empty, so a plain file removal would not be enough: the whole tree has
    // to go.
    std::filesystem::create_directories(kept() + "/inside");
    EXPECT_FALSE(readKeptManifest(store(), builtInSettings()));
    EXPECT_TRUE(exists(kept() + "/inside"));
    EXPECT_FALSE(keptManifest(store(), builtInSettings()));
    EXPECT_FALSE(exists(kept()));
}

TEST_F(KeptManifestTest, ASignatureOnMoreThanOneLineIsNotKept) {
    SignedManifest m = signedManifest("2.0.0");
    // The first line end separates signature from manifest. With one inserted at offset 4, a
    // reader would take just four characters as the signature, so keeping must fail and leave no
    // file.
    m.signature.insert(4, "\n");
    EXPECT_FALSE(keepManifest(lock(), store(), m));
    EXPECT_FALSE(exists(kept()));
}

}  // namespace
}  // namespace tarvo
