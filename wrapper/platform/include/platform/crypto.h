// Ed25519 (RFC 8032, pure: no context, no pre-hashing) and SHA-256 (FIPS
// 180-4). The launcher verifies and hashes; the publisher's tool also makes
// keys and signs, through the same code. Backend: crypto_openssl.cpp.
//
// Threads: free functions are thread-safe; a Sha256 object belongs to one
// thread at a time. Keys and signatures are raw byte strings.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace tarvo {

constexpr std::size_t kEd25519PublicKeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kSha256Size = 32;

// True only when `signature` is a valid Ed25519 signature of `message` under
// `publicKey`; a key or signature of the wrong length is simply not valid.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// A new private key as PKCS#8 PEM, the form `openssl genpkey -algorithm
// ed25519` writes. The caller stores it; nothing here keeps a copy.
Result<std::string> ed25519GenerateKeyPem();
// The raw 32-byte public key of a PEM private key (PKCS#8).
Result<std::string> ed25519PublicKeyFromPem(std::string_view pem);
// The 64-byte signature of `message` with a PEM private key (PKCS#8).
Result<std::string> ed25519Sign(std::string_view pem, std::string_view message);

// Streaming SHA-256: feed any number of chunks, then take the digest once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view chunk);
    // The digest of everything fed so far. Call once; later updates are
    // ignored. Fails only when the library could not set up the hash.
    Result<std::array<unsigned char, kSha256Size>> finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// 64 lower-case hexadecimal digits.
std::string toHex(const std::array<unsigned char, kSha256Size>& digest);

}  // namespace tarvo
