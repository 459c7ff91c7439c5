// OpenSSL 3 backend of crypto.h. Everything goes through EVP so that the
// library picks the CPU's SHA extensions and its constant-time Ed25519.
#include "platform/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tarvo {

namespace {

// These four deleters let unique_ptr own the OpenSSL objects, so that every early return below
// releases what was made up to that point.
struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// EVP wants unsigned bytes where the callers hold char views. Nothing is copied, so the pointer is
// good only while the viewed bytes live.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// "<what>: <OpenSSL's reason>", clearing the thread's error queue.
Error sslError(std::string_view what) {
    std::string text(what);
    // Takes the oldest queued error. With an empty queue the code is 0 and the text stays `what`
    // alone, as when a result merely had the wrong length.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    // Drops the entries after the first too; a leftover one would be reported as the reason of the
    // next, unrelated failure on this thread.
    ERR_clear_error();
    return Error(std::move(text));
}

Result<Pkey> loadPrivateKey(std::string_view pem) {
    // The BIO reads the caller's bytes in place, so `pem` must stay alive until the key is parsed.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail(sslError("read key"));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return fail(sslError("read key"));
    // PEM can carry other kinds of key, such as RSA. Both callers size their buffers for Ed25519,
    // so another kind is refused here, with a fixed text because OpenSSL has queued no error.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("read key: not an Ed25519 private key");
    return key;
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // Wrong lengths are answered before OpenSSL sees the data.
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // Pure Ed25519: no digest of our own (md NULL), the message goes in whole.
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                                     message.size()) == 1;
    // A rejected signature can leave entries in the error queue. The bool result carries no
    // reason, so they are discarded here rather than surfacing in a later sslError.
    ERR_clear_error();
    return ok;
}

Result<std::string> ed25519GenerateKeyPem() {
    PkeyCtx pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    // Must start null: keygen then allocates the key and hands it over, and `key` takes ownership
    // once it has succeeded.
    EVP_PKEY* raw = nullptr;
    if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1 || EVP_PKEY_keygen(pctx.get(), &raw) != 1)
        return fail(sslError("generate key"));
    Pkey key(raw);
    Bio bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY").
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(sslError("write key"));
    // Points into the BIO's own buffer, so the bytes must be copied to `pem` before the wipe
    // below.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(n));
    // The memory BIO's buffer held the key; wipe it before it is freed.
    OPENSSL_cleanse(data, static_cast<std::size_t>(n));
    return pem;
}

Result<std::string> ed25519PublicKeyFromPem(std::string_view pem) {
    auto key = loadPrivateKey(pem);
    if (!key) return propagate(key);
    std::string out(kEd25519PublicKeySize, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written, hence the comparison
    // after the call.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
        len != kEd25519PublicKeySize)
        return fail(sslError("public key"));
    return out;
}

Result<std::string> ed25519Sign(std::string_view pem, std::string_view message) {
    auto key = loadPrivateKey(pem);
    if (!key) return propagate(key);
    MdCtx ctx(EVP_MD_CTX_new());
    std::string sig(kEd25519SignatureSize, '\0');
    // In and out, as in ed25519PublicKeyFromPem. Signing is one call over the whole message, with
    // no digest named, to match ed25519Verify.
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                       message.size()) != 1 ||
        len != kEd25519SignatureSize)
        return fail(sslError("sign"));
    return sig;
}

struct Sha256::Ctx {
    MdCtx md;
    // Once false it stays false: a failed step makes later updates do nothing and finish() fail.
    bool ok = false;
    bool finished = false;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md.reset(EVP_MD_CTX_new());
    // A constructor has no Result to return, so a failure here is kept in `ok` until finish()
    // reports it.
    ctx_->ok = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view chunk) {
    // An update after finish() is ignored without an error. Empty chunks leave the digest
    // unchanged and are skipped.
    if (ctx_->ok && !ctx_->finished && !chunk.empty())
        ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), chunk.data(), chunk.size()) == 1;
}

Result<std::array<unsigned char, kSha256Size>> Sha256::finish() {
    std::array<unsigned char, kSha256Size> out{};
    unsigned int len = 0;
    // The flags are tested first, so a failed or already finalised context never reaches
    // EVP_DigestFinal_ex. A second finish() therefore returns an error, not the digest again.
    if (!ctx_->ok || ctx_->finished || EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 ||
        len != kSha256Size) {
        ctx_->ok = false;
        return fail(sslError("sha256"));
    }
    ctx_->finished = true;
    return out;
}

std::string toHex(const std::array<unsigned char, kSha256Size>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        // High half first, in lower case: 0xaf gives index 10, 'a', then index 15, 'f'. Leading
        // zeros stay, so 0x05 becomes "05".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace tarvo
