// Ed25519 and SHA-256 against published vectors, through the code the
// launcher and the publisher's tool use.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "platform/crypto.h"

namespace tarvo {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A raw 32-byte Ed25519 seed as the PKCS#8 PEM that the key files hold.
std::string pemOfSeed(std::string_view seed) {
    const std::string der = unhex("302e020100300506032b657004220420") + std::string(seed);
    return "-----BEGIN PRIVATE KEY-----\n" + b64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

TEST(Ed25519, WycheproofVectors) {
    std::ifstream in(TARVO_TESTDATA_DIR "/wycheproof_ed25519_test.json");
    ASSERT_TRUE(in) << "missing Wycheproof vectors";
    const auto doc = nlohmann::json::parse(in);
    int checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        const std::string key = unhex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& t : group.at("tests")) {
            const bool expected = t.at("result") == "valid";
            const bool got = ed25519Verify(key, unhex(t.at("msg").get<std::string>()),
                                           unhex(t.at("sig").get<std::string>()));
            EXPECT_EQ(got, expected) << "tcId " << t.at("tcId") << " " << t.at("comment") << " " << t.at("flags");
            ++checked;
        }
    }
    EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
}

// RFC 8032 section 7.1, tests 1 to 3: signing is deterministic, so the key
// files' code path must reproduce the published signatures exactly.
TEST(Ed25519, Rfc8032Vectors) {
    struct {
        const char *seed, *pub, *msg, *sig;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pub);
        const std::string pub = unhex(c.pub), msg = unhex(c.msg), sig = unhex(c.sig);
        EXPECT_TRUE(ed25519Verify(pub, msg, sig));
        const std::string pem = pemOfSeed(unhex(c.seed));
        auto derived = ed25519PublicKeyFromPem(pem);
        ASSERT_TRUE(derived) << derived.error().message();
        EXPECT_EQ(hex(*derived), c.pub);
        auto made = ed25519Sign(pem, msg);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(hex(*made), c.sig);
        // Any other message, or a signature cut short or extended, fails.
        EXPECT_FALSE(ed25519Verify(pub, msg + "x", sig));
        EXPECT_FALSE(ed25519Verify(pub, msg, sig.substr(0, 63)));
        EXPECT_FALSE(ed25519Verify(pub, msg, sig + '\0'));
        EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, sig));
    }
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
    auto pem = ed25519GenerateKeyPem();
    ASSERT_TRUE(pem) << pem.error().message();
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
    auto pub = ed25519PublicKeyFromPem(*pem);
    ASSERT_TRUE(pub);
    auto sig = ed25519Sign(*pem, "manifest bytes");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ed25519Verify(*pub, "manifest bytes", *sig));
    EXPECT_FALSE(ed25519Sign("not a key", "x"));
    EXPECT_FALSE(ed25519PublicKeyFromPem(""));
}

// FIPS 180-4 known answers, fed in chunks of odd sizes so that chunk
// boundaries never line up with the 64-byte blocks.
TEST(Sha256, KnownAnswersInOddChunks) {
    struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const std::size_t sizes[] = {1, 3, 7, 61, 127, 4093, 32771};
    for (const auto& c : cases) {
        for (std::size_t chunk : sizes) {
            SCOPED_TRACE("length " + std::to_string(c.message.size()) + ", chunks of " + std::to_string(chunk));
            Sha256 h;
            for (std::size_t i = 0; i < c.message.size(); i += chunk)
                h.update(std::string_view(c.message).substr(i, chunk));
            auto d = h.finish();
            ASSERT_TRUE(d) << d.error().message();
            EXPECT_EQ(toHex(*d), c.digest);
            EXPECT_FALSE(h.finish()) << "a digest is taken once";
        }
    }
}

}  // namespace
}  // namespace tarvo
