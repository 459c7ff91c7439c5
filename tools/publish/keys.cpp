// keygen, pubkey, sign and verify: the key pair and signatures of single files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base64.h"
#include "manifest.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "posix/os.h"
#include "posix/unique_fd.h"
#include "publish.h"

namespace tarvo::publish {

// The launcher's form of a public key: 44 characters of standard Base64.
std::string launcherKey(std::string_view raw) { return tarvo::b64Encode(raw); }

int keygenCommand(const std::string& keyFile) {
    auto pem = tarvo::ed25519GenerateKeyPem();
    if (!pem) return failure(pem.error());
    // Derived before the file is created, so a failure here leaves nothing on disk.
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(pub.error());
    // O_EXCL: an existing key is never replaced; 0600 from the first byte on.
    tarvo::UniqueFd fd(::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // No unlink on this path: if the open failed because the file exists, it is a key that must
    // stay.
    if (fd.get() < 0) return failure(Error::fromErrno("create " + keyFile, errno));
    std::string_view rest = *pem;
    // write may take only part of the text: if 100 of 119 bytes went out, the next turn writes the
    // remaining 19.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because unlink may overwrite errno.
            const int err = errno;
            ::unlink(keyFile.c_str());
            return failure(Error::fromErrno("write " + keyFile, err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The key counts as written only after both flush and close succeed. Otherwise the file is
    // removed, so no partial key remains and a second keygen is not stopped by O_EXCL.
    if (tarvo::os::flushFile(fd.get()) != 0 || fd.close() != 0) {
        const int err = errno;
        ::unlink(keyFile.c_str());
        return failure(Error::fromErrno("write " + keyFile, err));
    }
    // Printed last, so a public key is not handed out before its private half is stored.
    printLine(launcherKey(*pub));
    return kExitOk;
}

int pubkeyCommand(const std::string& keyFile) {
    auto pem = tarvo::readFile(keyFile);
    if (!pem) return failure(pem.error());
    auto pub = tarvo::ed25519PublicKeyFromPem(*pem);
    if (!pub) return failure(Error(keyFile + ": " + pub.error().message()));
    printLine(launcherKey(*pub));
    return kExitOk;
}

// The signature covers the file's exact bytes: even an added newline at the end makes it invalid.
int signCommand(const std::string& keyFile, const std::string& file) {
    auto pem = tarvo::readFile(keyFile);
    if (!pem) return failure(pem.error());
    // Pure Ed25519 signs the message whole; manifests are small.
    auto message = tarvo::readFile(file);
    if (!message) return failure(message.error());
    auto sig = tarvo::ed25519Sign(*pem, *message);
    if (!sig) return failure(Error(keyFile + ": " + sig.error().message()));
    // 64 signature bytes become 86 characters without padding, the form that verifyCommand
    // decodes.
    printLine(tarvo::b64Encode(*sig, tarvo::B64Alphabet::urlSafe, tarvo::B64Padding::forbidden));
    return kExitOk;
}

int verifyCommand(std::string_view pubText, std::string_view sigText, const std::string& file) {
    // The key is in the standard alphabet with padding, the signature in the URL-safe one, so each
    // needs its own decoder call.
    auto key = tarvo::b64Decode(pubText, tarvo::B64Alphabet::standard, tarvo::B64Padding::required);
    if (!key || key->size() != tarvo::kEd25519PublicKeySize)
        return usage("PUBKEY is not a public key (44 characters of standard Base64)");
    auto message = tarvo::readFile(file);
    if (!message) return failure(message.error());
    auto sig = tarvo::b64urlDecode(sigText);
    if (!sig) return failure(Error::wrap("signature not decodable: ", sig.error()));
    // A signature that does not match leaves through failure(), so a script can rely on the exit
    // status and need not look for OK.
    if (!tarvo::ed25519Verify(*key, *message, *sig)) return failure(Error("signature does NOT verify: " + file));
    printLine("OK");
    return kExitOk;
}

}  // namespace tarvo::publish
