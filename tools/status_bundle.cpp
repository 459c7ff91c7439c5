#include "status_bundle.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "datadir.h"
#include "platform/fs.h"

namespace tarvo {

namespace {

constexpr std::string_view kFolder = "tarvo-status/";
constexpr std::size_t kBlock = 512;
// Past the log's own bound (one line over a mebibyte): what a damaged or
// foreign file beyond it holds is of no use to a ticket.
constexpr std::size_t kFileLimit = 4u << 20;
// The bundle may show paths and URLs of the user's: theirs alone to read.
constexpr unsigned kBundleMode = 0600;

bool isNameByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' || b == '_' ||
           b == '-' || b >= 0x80;
}

std::string replacePathPrefix(std::string_view text, std::string_view home) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
        if (at < from) continue;
        const std::size_t end = at + home.size();
        // A path of its own: not the end of a longer name before it, nor the
        // beginning of a longer one after it.
        if (at > 0 && (isNameByte(text[at - 1]) || text[at - 1] == '/')) continue;
        if (end < text.size() && isNameByte(text[end])) continue;
        out.append(text.substr(from, at - from)).append("~");
        from = end;
    }
    out.append(text.substr(from));
    return out;
}

struct Entry {
    std::string name;
    std::string content;
    std::int64_t modified = 0;  // seconds since 1970
    bool directory = false;
};

// `value` in octal, `width` - 1 digits and a NUL, as ustar writes numbers.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 8).ptr;
    const auto n = static_cast<std::size_t>(end - digits.data());
    std::memset(field, '0', width - 1);
    std::memcpy(field + (width - 1 - n), digits.data(), n);
    field[width - 1] = '\0';
}

// One ustar archive of `entries`. Names are short and ours, so each fits the
// header's 100 bytes.
std::string tarOf(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        std::array<char, kBlock> h{};
        std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 99));
        putOctal(h.data() + 100, 8, e.directory ? 0755 : 0644);
        putOctal(h.data() + 108, 8, 0);
        putOctal(h.data() + 116, 8, 0);
        putOctal(h.data() + 124, 12, e.directory ? 0 : e.content.size());
        putOctal(h.data() + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.modified)));
        h[156] = e.directory ? '5' : '0';
        std::memcpy(h.data() + 257, "ustar", 6);
        std::memcpy(h.data() + 263, "00", 2);
        // The checksum counts its own field as spaces.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (char c : h) sum += static_cast<unsigned char>(c);
        putOctal(h.data() + 148, 7, sum);
        out.append(h.data(), h.size());
        if (e.directory) continue;
        out += e.content;
        out.append((kBlock - e.content.size() % kBlock) % kBlock, '\0');
    }
    out.append(2 * kBlock, '\0');
    return out;
}

// The gzip stream of `bytes`.
Result<std::string> gzipOf(const std::string& bytes) {
    struct Stream {
        z_stream z{};
        bool open = false;
        ~Stream() {
            if (open) deflateEnd(&z);
        }
    } s;
    // 16 over the window bits: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&s.z, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("gzip başlatılamadı");
    s.open = true;
    std::string out(deflateBound(&s.z, static_cast<uLong>(bytes.size())), '\0');
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.z.avail_in = static_cast<uInt>(bytes.size());
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s.z, Z_FINISH) != Z_STREAM_END) return fail("gzip yazılamadı");
    out.resize(s.z.total_out);
    return out;
}

}  // namespace

std::string hideHome(std::string_view text, std::string_view home) {
    const std::string clean = cleanPath(home);
    if (clean.empty() || clean == "/") return std::string(text);
    std::string out = replacePathPrefix(text, clean);
    // As the event log writes it, inside a JSON text.
    const std::string quoted = nlohmann::json(clean).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != clean) out = replacePathPrefix(out, escaped);
    return out;
}

Result<> writeBundle(const Store& store, std::string_view statusText, std::string_view home, const std::string& file) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<Entry> entries;
    entries.push_back({std::string(kFolder), "", now, true});
    // The data directory's own files only: nothing inside app/ or app.*/.
    const std::string sources[] = {
        store.eventLog + ".1",      store.eventLog,       store.versionMarker,
        store.trialRecord,          store.pendingReady,   store.keptManifestFile,
        store.failedReleases,       store.refusedArchives, store.keptDownload.recordPath,
        store.proxyRoute,  // proxies without credentials (network_route.h)
    };
    for (const std::string& path : sources) {
        auto status = fileStatus(path);
        if (!status || !status->regular) continue;
        auto content = readPrefix(path, kFileLimit);
        if (!content) continue;
        const std::string name = std::filesystem::path(path).filename().string();
        entries.push_back({std::string(kFolder) + name, hideHome(*content, home), status->modified / 1'000'000'000});
    }
    entries.push_back({std::string(kFolder) + "status.txt", hideHome(statusText, home), now});
    auto gz = gzipOf(tarOf(entries));
    if (!gz) return propagate(gz);
    return writeFileAtomic(file, *gz, kBundleMode);
}

}  // namespace tarvo
