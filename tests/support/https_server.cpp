#include "https_server.h"

#include <zlib.h>

#include <stdexcept>

#include "base64.h"
#include "crypto.h"
#include "test_support.h"

namespace tarvo::test {

std::string rawSignature(std::string_view body) {
    static const std::string pem = readText(TARVO_TEST_PKI "/test-only-signing.pem");
    auto sig = ed25519Sign(pem, body);
    if (!sig) throw std::runtime_error(sig.error().message());
    return *sig;
}

std::string sign(std::string_view body) {
    return b64Encode(rawSignature(body), B64Alphabet::urlSafe, B64Padding::forbidden);
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    auto digest = h.finish();
    if (!digest) throw std::runtime_error(digest.error().message());
    return toHex(*digest);
}

std::string gzip(std::string_view data) {
    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

}  // namespace tarvo::test
