// The publisher's tool, run as a program, checked against OpenSSL's own tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "payload_fixture.h"
#include "test_support.h"

namespace tarvo {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string quote(std::string_view s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class PublishTest : public ::testing::Test {
protected:
    // Runs a shell command line, capturing both streams.
    Outcome shell(const std::string& line) {
        const std::string out = dir / "stdout", err = dir / "stderr";
        const int rc = std::system(("(" + line + ") >" + quote(out) + " 2>" + quote(err)).c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, test::readText(out), test::readText(err)};
    }
    Outcome publish(std::initializer_list<std::string> args) {
        std::string line = quote(TARVO_PUBLISH);
        for (const auto& a : args) line += " " + quote(a);
        return shell(line);
    }
    static std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
    test::TempDir dir;
};

TEST_F(PublishTest, OpensslKeySignsWhatOpensslVerifies) {
    const std::string key = dir / "k.pem", file = dir / "manifest.json", sigFile = dir / "sig.bin";
    ASSERT_EQ(shell("openssl genpkey -algorithm ed25519 -out " + quote(key)).status, 0);
    test::writeText(file, "{\"version\":\"1.0.0\"}\n");

    const Outcome pub = publish({"pubkey", key});
    ASSERT_EQ(pub.status, 0) << pub.err;
    const Outcome expected = shell("openssl pkey -in " + quote(key) + " -pubout -outform DER | tail -c 32 | base64");
    EXPECT_EQ(pub.out, expected.out);
    EXPECT_EQ(firstLine(pub.out).size(), 44u);

    const Outcome sig = publish({"sign", key, file});
    ASSERT_EQ(sig.status, 0) << sig.err;
    const std::string s = firstLine(sig.out);
    EXPECT_EQ(s.size(), 86u);  // 64 bytes, URL-safe, unpadded
    EXPECT_EQ(s.find_first_of("+/="), std::string::npos) << s;
    EXPECT_EQ(sig.out.find("PRIVATE"), std::string::npos);

    // OpenSSL agrees with the signature.
    std::string padded = s + "==";
    for (auto& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    ASSERT_EQ(shell("printf %s " + quote(padded) + " | base64 -d > " + quote(sigFile)).status, 0);
    ASSERT_EQ(shell("openssl pkey -in " + quote(key) + " -pubout -out " + quote(dir / "pub.pem")).status, 0);
    const Outcome check = shell("openssl pkeyutl -verify -pubin -inkey " + quote(dir / "pub.pem") + " -rawin -in " +
                            quote(file) + " -sigfile " + quote(sigFile));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(PublishTest, KeygenWritesAPrivateFileOnceAndPrintsOnlyThePublicKey) {
    const std::string key = dir / "release.pem";
    const Outcome made = publish({"keygen", key});
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string pem = test::readText(key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 PEM expected";
    EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
    // OpenSSL reads the key and derives the same public key.
    const Outcome expected = shell("openssl pkey -in " + quote(key) + " -pubout -outform DER | tail -c 32 | base64");
    EXPECT_EQ(made.out, expected.out);
    EXPECT_EQ(publish({"pubkey", key}).out, made.out);

    const Outcome again = publish({"keygen", key});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
    EXPECT_EQ(test::readText(key), pem) << "an existing key is never replaced";
}

TEST_F(PublishTest, VerifyExitCodes) {
    const std::string key = dir / "k.pem", file = dir / "m.json", other = dir / "other.json";
    const std::string pub = firstLine(publish({"keygen", key}).out);
    test::writeText(file, "{\"version\":\"2.0.0\"}");
    test::writeText(other, "{\"version\":\"2.0.1\"}");
    const std::string sig = firstLine(publish({"sign", key, file}).out);
    const std::string otherPub = firstLine(publish({"keygen", dir / "k2.pem"}).out);
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"verify", pub, sig, file}, 0},
        {{"verify", pub, sig + "==", file}, 0},
        {{"verify", pub, sig, other}, 1},
        {{"verify", otherPub, sig, file}, 1},
        {{"verify", pub, sig.substr(0, 84), file}, 1},
        {{"verify", pub, "a+b/", file}, 1},
        {{"verify", pub, sig, dir / "missing"}, 1},
        {{"verify", pub, sig}, 2},
        {{"verify", "not-a-key", sig, file}, 2},
        {{"sign", key}, 2},
        {{"frobnicate"}, 2},
        {{}, 2},
        {{"manifest", "--url", "u", "--archive", file}, 2},
        {{"manifest", "--version", "1", "--url", "u", "--archive", file, "--colour", "red"}, 2},
        // A minimum that its own release does not meet.
        {{"manifest", "--version", "1.5.0", "--min-version", "2.0.0", "--url", "u", "--archive", file}, 2},
        // Versions that a launcher's marker could not hold: white space reads back as none.
        {{"manifest", "--version", " \t", "--url", "u", "--archive", file}, 2},
        {{"manifest", "--version", "", "--url", "u", "--archive", file}, 2},
        {{"manifest", "--version", "1.0 beta", "--url", "u", "--archive", file}, 2},
        {{"pubkey", dir / "missing.pem"}, 1},
        {{"pubkey", file}, 1},
    };
    for (const auto& c : cases) {
        std::string line = quote(TARVO_PUBLISH);
        for (const auto& a : c.args) line += " " + quote(a);
        SCOPED_TRACE(line);
        const Outcome r = shell(line);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

TEST_F(PublishTest, ManifestCarriesTheArchivesDigest) {
    const std::string zip = dir / "payload.zip";
    std::string data;
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 + i / 13);
    test::writeText(dir / "tree/tarvo.app/AppRun", "#!/bin/sh\n", 0755);
    test::writeText(dir / "tree/tarvo.app/data", data);
    // Stored, not deflated: the digest is taken over several read chunks.
    test::packPayload(dir / "tree", zip, {"--level", "0"});
    const std::string digest = firstLine(shell("sha256sum " + quote(zip)).out).substr(0, 64);
    const std::string size = std::to_string(std::filesystem::file_size(zip));

    const Outcome plain = publish({"manifest", "--version", "1.4.2", "--url", "https://cdn/p.zip", "--archive", zip});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto m = nlohmann::json::parse(plain.out);
    EXPECT_EQ(m, nlohmann::json::parse(R"({"version":"1.4.2","update_type":"full",
        "download_url_mac":"https://cdn/p.zip","checksum_mac":")" + digest + R"(","size_mac":)" + size + "}"));
    // It signs no index, and says what that costs.
    EXPECT_NE(plain.err.find("launchers will fetch " + zip + " whole at every update"), std::string::npos)
        << plain.err;

    const Outcome full = publish({"manifest", "--version", "2.0.0", "--url", "u", "--archive", zip, "--platform",
                              "linux", "--update-type", "delta", "--min-version", "1.9.0"});
    ASSERT_EQ(full.status, 0) << full.err;
    const auto f = nlohmann::json::parse(full.out);
    EXPECT_EQ(f.at("update_type"), "delta");
    EXPECT_EQ(f.at("min_version"), "1.9.0");
    EXPECT_EQ(f.at("download_url_linux"), "u");
    EXPECT_EQ(f.at("checksum_linux"), digest);
    EXPECT_EQ(f.at("size_linux"), std::filesystem::file_size(zip));
    EXPECT_FALSE(f.contains("checksum_mac"));

    const Outcome missing = publish({"manifest", "--version", "1", "--url", "u", "--archive", dir / "none.zip"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.zip"), std::string::npos) << missing.err;
}

// A signed manifest for an archive the launcher would refuse would reach every
// user: the tool refuses to write it.
TEST_F(PublishTest, ManifestRefusesArchivesTheLauncherWouldRefuse) {
    const std::string good = dir / "good", noAppRun = dir / "no-apprun", notRunnable = dir / "not-runnable",
                      linked = dir / "linked";
    test::writeText(good + "/tarvo.app/AppRun", "#!/bin/sh\n", 0755);
    test::writeText(noAppRun + "/tarvo.app/README", "no program");
    test::writeText(notRunnable + "/tarvo.app/AppRun", "#!/bin/sh\n", 0644);
    test::writeText(linked + "/tarvo.app/bin/tarvo", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::symlink("bin/tarvo", (linked + "/tarvo.app/AppRun").c_str()), 0);
    test::writeText(dir / "empty.zip", "");
    test::packPayload(good, dir / "tar.zip", {"--format", "ustar"});
    for (const auto& tree : {good, noAppRun, notRunnable, linked}) test::packPayload(tree, tree + ".zip");

    const struct {
        std::string archive;
        bool accepted;
    } cases[] = {
        {good + ".zip", true},
        {linked + ".zip", true},  // the launcher checks the link's target once unpacked
        {dir / "empty.zip", false},
        {dir / "tar.zip", false},
        {noAppRun + ".zip", false},
        {notRunnable + ".zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const Outcome r = publish({"manifest", "--version", "1.0.0", "--url", "u", "--archive", c.archive});
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "no manifest is written";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("tarvo-publish: " + c.archive + ": ")) << r.err;
    }
}

}  // namespace
}  // namespace tarvo
