// Archives written byte by byte, so that a test can put into them what no
// well-behaved archiver would: names with "..", absolute names, backslashes,
// symlinks followed by entries through them, owner ids, set-id bits, device
// nodes and hard links.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

// Mode words as zip's Unix external attributes and tar's headers carry them.
inline constexpr unsigned kRegular = 0100000, kDirectory = 0040000, kSymlink = 0120000, kCharDevice = 0020000;

struct ZipEntry {
    ZipEntry(std::string n, std::string d = "", unsigned m = kRegular | 0644, std::string x = "", bool dos = false)
        : name(std::move(n)), data(std::move(d)), mode(m), extra(std::move(x)), madeOnDos(dos) {}
    std::string name;
    std::string data;         // the link target for a symlink
    unsigned mode = kRegular | 0644;
    std::string extra;        // extra fields, written as they stand
    bool madeOnDos = false;   // "version made by" says MS-DOS: no Unix mode
};

namespace detail {
inline void le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace detail

// Info-ZIP's "Ux" extra field: the owner's user and group ids.
inline std::string uxOwner(std::uint32_t uid, std::uint32_t gid) {
    std::string f;
    detail::le(f, 0x7875, 2);
    detail::le(f, 11, 2);
    f += '\x01';
    f += '\x04';
    detail::le(f, uid, 4);
    f += '\x04';
    detail::le(f, gid, 4);
    return f;
}

// A stored (uncompressed) zip archive of `entries`, in their order.
inline std::string craftZip(const std::vector<ZipEntry>& entries) {
    using detail::le;
    constexpr std::uint32_t kDosDate1980 = 0x21;  // 1980-01-01
    std::string out, central;
    for (const auto& e : entries) {
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const auto offset = static_cast<std::uint32_t>(out.size());
        auto common = [&](std::string& h) {
            le(h, 20, 2);  // version needed
            le(h, 0, 2);   // flags
            le(h, 0, 2);   // stored
            le(h, 0, 2);   // time
            le(h, kDosDate1980, 2);
            le(h, crc, 4);
            le(h, size, 4);
            le(h, size, 4);
            le(h, static_cast<std::uint32_t>(e.name.size()), 2);
            le(h, static_cast<std::uint32_t>(e.extra.size()), 2);
        };
        le(out, 0x04034b50, 4);
        common(out);
        out += e.name + e.extra + e.data;

        le(central, 0x02014b50, 4);
        le(central, (e.madeOnDos ? 0u : 3u) << 8 | 20, 2);
        common(central);
        le(central, 0, 2);  // comment
        le(central, 0, 2);  // disk
        le(central, 0, 2);  // internal attributes
        le(central, e.madeOnDos ? 0u : e.mode << 16, 4);
        le(central, offset, 4);
        central += e.name + e.extra;
    }
    const auto centralAt = static_cast<std::uint32_t>(out.size());
    out += central;
    le(out, 0x06054b50, 4);
    le(out, 0, 4);
    le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(central.size()), 4);
    le(out, centralAt, 4);
    le(out, 0, 2);
    return out;
}

struct TarEntry {
    TarEntry(std::string n, char t = '0', std::string d = "", std::string l = "", unsigned m = 0644)
        : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), mode(m) {}
    std::string name;
    char type = '0';          // '0' file, '1' hard link, '2' symlink, '3' character device, '5' directory
    std::string data;         // file contents
    std::string link;         // hard-link or symlink target
    unsigned mode = 0644;
    unsigned devMajor = 0, devMinor = 0;
};

// A ustar archive of `entries`: what a "zip" may turn out to be, since the
// archiver recognises the format by its contents, not by the file name.
inline std::string craftTar(const std::vector<TarEntry>& entries) {
    std::string out;
    // Zero-filled octal digits and a closing NUL, as ustar writes numbers.
    auto octal = [](char* field, std::size_t width, unsigned long long v) {
        field[width - 1] = '\0';
        for (std::size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
    };
    for (const auto& e : entries) {
        char h[512] = {};
        e.name.copy(h, 100);
        octal(h + 100, 8, e.mode);
        octal(h + 108, 8, 0);
        octal(h + 116, 8, 0);
        octal(h + 124, 12, e.data.size());
        octal(h + 136, 12, 0);
        h[156] = e.type;
        e.link.copy(h + 157, 100);
        std::string("ustar\0" "00", 8).copy(h + 257, 8);
        octal(h + 329, 8, e.devMajor);
        octal(h + 337, 8, e.devMinor);
        std::fill(h + 148, h + 156, ' ');
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        octal(h + 148, 7, sum);  // six digits, NUL, and the blank left in place
        out.append(h, sizeof h);
        out += e.data;
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

}  // namespace tarvo::test
