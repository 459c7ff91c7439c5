/*
 * Packs a directory tree into one zip whose bytes do not depend on listing order, file times or
 * locale. The tree is walked first into a list of entries, which is sorted by name; each entry
 * then goes out as a local header plus content, leaving behind a record of its sizes, checksum and
 * offset. Those records feed the central directory, which can only be written after the last
 * entry. All bytes pass through one counting, buffering writer, so offsets are right only if
 * nothing bypasses it. The archive grows in a temporary file and takes its final name by a rename
 * once everything has succeeded.
 */
#include "zip_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "posix/unique_fd.h"

namespace tarvo {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
// The high byte is the host and the low byte the format version, 20 for 2.0, giving 0x0314.
// Without the Unix host, readers would not look for permissions and symlink types in the
// attributes.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;  // host Unix: the mode lies in the external attributes
constexpr std::uint16_t kNeedsDeflate = 20;
constexpr std::uint16_t kNeedsStore = 10;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEpochTime = 0;                        // 00:00:00
// Year since 1980 in the top bits, then month, then day: 0, 1, 1 packs to 0x0021. A fixed stamp
// keeps file times out of the archive; month and day start at 1, so a plain zero would be no valid
// date.
constexpr std::uint16_t kEpochDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr int kDeflateLevel = 6;                               // zip's own default
constexpr std::size_t kChunk = 1 << 16;
constexpr std::uint32_t kMsDosDirectory = 0x10;

enum class Kind { file, directory, symlink };

struct Entry {
    std::string name;  // relative, "/"-separated; directories end in "/"
    std::string path;  // on disk
    Kind kind;
    unsigned mode;  // permission bits
};

// What the central directory needs to know of an entry already written. The pointer refers into
// the vector of entries, which must not grow or be reordered while these records live.
struct Written {
    const Entry* entry;
    std::uint16_t flags, method;
    std::uint32_t crc, compressedSize, size, offset;
};

// Checks the shape of each sequence: the lead byte gives the length, and each byte after it must
// start with bits 10. For C3 A7, C3 >> 5 is 6, so n is 2, and A7 >> 6 is 2, so it passes. A
// sequence cut off by the end of the string fails.
bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every entry below `dir`, depth first; sorted afterwards.
Result<> collect(const std::string& dir, const std::string& prefix, std::vector<Entry>& out) {
    auto names = listDir(dir);
    if (!names) return propagate(names);
    for (const std::string& name : *names) {
        const std::string path = dir + "/" + name;
        const std::string relative = prefix + name;
        if (!isUtf8(relative)) return fail(path + ": the name is not UTF-8");
        struct stat st {};
        // lstat, not stat: a link is recorded as a link and never descended into, so a link to a
        // parent directory cannot make the recursion endless.
        if (::lstat(path.c_str(), &st) != 0) return failErrno("lstat " + path, errno);
        // Only the nine permission bits are kept; setuid, setgid and sticky are dropped.
        const unsigned mode = st.st_mode & 0777;
        if (S_ISDIR(st.st_mode)) {
            // The trailing slash is what marks a directory in a zip name, and it keeps empty
            // directories in the archive.
            out.push_back({relative + "/", path, Kind::directory, mode});
            if (auto r = collect(path, relative + "/", out); !r) return r;
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({relative, path, Kind::file, mode});
        } else if (S_ISLNK(st.st_mode)) {
            out.push_back({relative, path, Kind::symlink, mode});
        } else {
            return fail(path + ": neither a file, a directory nor a symlink");
        }
    }
    return {};
}

// Little-endian fields into a byte string.
class Bytes {
public:
    Bytes& u16(std::uint16_t v) {
        s_.push_back(static_cast<char>(v & 0xFF));
        s_.push_back(static_cast<char>(v >> 8));
        return *this;
    }
    Bytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v & 0xFFFF)).u16(static_cast<std::uint16_t>(v >> 16)); }
    Bytes& text(std::string_view t) {
        s_.append(t);
        return *this;
    }
    const std::string& str() const { return s_; }

private:
    std::string s_;
};

// The archive being written, buffered, counting its offset.
class Output {
public:
    explicit Output(NewFile& file) : file_(file) {}
    Result<> put(std::string_view bytes) {
        // The sum is taken in 64 bits, so it cannot wrap before the comparison, and the cast in
        // offset() loses nothing.
        if (offset_ + bytes.size() > std::numeric_limits<std::uint32_t>::max())
            return fail("the archive would pass 4 GiB, beyond the zip format's classic bounds");
        offset_ += bytes.size();
        buffer_.append(bytes);
        // Pieces gather until 256 KiB are held. Whatever is below that at the end stays in memory,
        // so the last put must be followed by a flush.
        if (buffer_.size() >= kChunk * 4) return flush();
        return {};
    }
    Result<> flush() {
        auto r = file_.write(buffer_);
        buffer_.clear();
        return r;
    }
    std::uint32_t offset() const { return static_cast<std::uint32_t>(offset_); }

private:
    NewFile& file_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

// One raw deflate stream, good for a single file: once finished it takes no more input. Copying is
// forbidden because zlib's internal state points back to its z_stream and is freed once.
class Deflater {
public:
    // Negative window bits ask zlib for bare deflate data, without its own header and checksum,
    // which is the form zip stores.
    Deflater() { ok_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }

    // Compresses `in` (the last piece when `finish`), handing the output to `out`.
    template <typename Sink>
    Result<> feed(std::string_view in, bool finish, Sink&& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        std::array<char, kChunk> buf;
        int rc;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf.data());
            z_.avail_out = static_cast<uInt>(buf.size());
            // Z_BUF_ERROR is not a failure here. If the previous round filled the buffer exactly
            // and used up the input, the next call may have nothing to do and returns it with the
            // buffer untouched, which ends the loop.
            rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return fail("deflate failed");
            if (auto r = out(std::string_view(buf.data(), buf.size() - z_.avail_out)); !r) return r;
        } while (z_.avail_out == 0 || (finish && rc != Z_STREAM_END));
        return {};
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// Continues a running checksum: start with 0 and pass each result back in. An empty piece leaves
// the sum as it was, provided its pointer is not null, since zlib answers null with the initial
// value.
std::uint32_t crc(std::uint32_t sum, std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(sum, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The fields that the local and the central header share, from "version
// needed" to the extra field's length (none).
Bytes& entryFields(Bytes& h, const Written& w) {
    return h.u16(w.method == kDeflated ? kNeedsDeflate : kNeedsStore)
        .u16(w.flags)
        .u16(w.method)
        .u16(kEpochTime)
        .u16(kEpochDate)
        .u32(w.crc)
        .u32(w.compressedSize)
        .u32(w.size)
        .u16(static_cast<std::uint16_t>(w.entry->name.size()))
        .u16(0);
}

Bytes localHeader(const Written& w) {
    Bytes h;
    entryFields(h.u32(kLocalHeader), w).text(w.entry->name);
    return h;
}

// A directory or a symlink: its content (none, or the link's target) is
// known before the header, so the header carries the real sizes.
Result<Written> writeSmall(Output& out, const Entry& e, std::uint16_t nameFlag) {
    std::string content;
    if (e.kind == Kind::symlink) {
        std::array<char, 4096> target;
        const ssize_t n = ::readlink(e.path.c_str(), target.data(), target.size());
        if (n < 0) return failErrno("readlink " + e.path, errno);
        // readlink cuts a long target silently and adds no terminator, so a completely filled
        // buffer is the only sign of truncation. The longest target accepted is 4095 bytes.
        if (static_cast<std::size_t>(n) == target.size()) return fail(e.path + ": the link's target is too long");
        content.assign(target.data(), static_cast<std::size_t>(n));
    }
    const auto size = static_cast<std::uint32_t>(content.size());
    // The offset is read before the header is put, since it must point at the header's first byte.
    Written w{&e, nameFlag, kStored, crc(0, content), size, size, out.offset()};
    if (auto r = out.put(localHeader(w).str()); !r) return propagate(r);
    if (auto r = out.put(content); !r) return propagate(r);
    return w;
}

// A file: compressed as it is read, so its sizes follow it in a data
// descriptor, and memory stays one chunk whatever its size.
Result<Written> writeFile(Output& out, const Entry& e, std::uint16_t nameFlag) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a symlink after the walk saw it.
    UniqueFd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failErrno("open " + e.path, errno);
    // Checksum and sizes are zero in the local header, and the flag tells readers to look for them
    // after the data. The record is filled in later, so the central directory carries the real
    // values.
    Written w{&e, static_cast<std::uint16_t>(nameFlag | kFlagDataDescriptor), kDeflated, 0, 0, 0, out.offset()};
    if (auto r = out.put(localHeader(w).str()); !r) return propagate(r);

    Deflater deflater;
    if (!deflater.ok()) return fail("deflate could not start");
    std::uint64_t compressed = 0, size = 0;
    auto sink = [&](std::string_view piece) -> Result<> {
        compressed += piece.size();
        return out.put(piece);
    };
    std::array<char, kChunk> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno("read " + e.path, errno);
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        w.crc = crc(w.crc, piece);
        size += piece.size();
        // The read that returns 0 still goes through feed, with an empty piece, because that call
        // finishes the stream. An empty file therefore has size 0 but a few compressed bytes.
        if (auto r = deflater.feed(piece, n == 0, sink); !r) return propagate(r);
        if (n == 0) break;
    }
    // The writer's own limit counts compressed bytes, so a 5 GiB file of zeros would slip under
    // it; the uncompressed size needs this check before it is narrowed.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return fail(e.path + ": larger than 4 GiB, beyond the zip format's classic bounds");
    w.size = static_cast<std::uint32_t>(size);
    w.compressedSize = static_cast<std::uint32_t>(compressed);
    Bytes descriptor;
    descriptor.u32(kDataDescriptor).u32(w.crc).u32(w.compressedSize).u32(w.size);
    if (auto r = out.put(descriptor.str()); !r) return propagate(r);
    return w;
}

}  // namespace

Result<> writeReproducibleZip(const std::string& dir, const std::string& out) {
    std::vector<Entry> entries;
    if (auto r = collect(dir, "", entries); !r) return r;
    // Byte order, not the locale's collation: the same on every machine.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (entries.size() > 0xFFFF) return fail(dir + ": more than 65535 entries, beyond the zip format's classic bounds");

    // The temporary file goes into the target's own directory, as rename cannot cross file
    // systems. "x.zip" gives ".", "build/x.zip" gives "build", and "/x.zip" gives an empty string,
    // turned into "/" below.
    const std::string slash = out.rfind('/') == std::string::npos ? "." : out.substr(0, out.rfind('/'));
    auto file = NewFile::create(slash.empty() ? "/" : slash, ".tarvo-zip-", ".tmp");
    if (!file) return propagate(file);
    RemoveOnExit cleanup(file->path());
    Output output(*file);

    std::vector<Written> written;
    for (const Entry& e : entries) {
        const std::uint16_t nameFlag = isAscii(e.name) ? 0 : kFlagUtf8Name;
        auto w = e.kind == Kind::file ? writeFile(output, e, nameFlag) : writeSmall(output, e, nameFlag);
        if (!w) return propagate(w);
        written.push_back(*w);
    }

    // Taken after the last entry and before the first central header; the end record needs both
    // this offset and the directory's length.
    const std::uint32_t directoryStart = output.offset();
    for (const Written& w : written) {
        const unsigned type = w.entry->kind == Kind::directory ? S_IFDIR : w.entry->kind == Kind::symlink ? S_IFLNK : S_IFREG;
        // The Unix type and mode fill the upper 16 bits. A file with mode 0644 gives 0100644, or
        // 0x81A4, hence 0x81A40000; a directory with 0755 gives 0x41ED0010, including the DOS
        // directory bit.
        const std::uint32_t attributes =
            ((type | w.entry->mode) << 16) | (w.entry->kind == Kind::directory ? kMsDosDirectory : 0);
        Bytes h;
        entryFields(h.u32(kCentralHeader).u16(kMadeByUnix), w)
            .u16(0)  // comment
            .u16(0)  // disk
            .u16(0)  // internal attributes
            .u32(attributes)
            .u32(w.offset)
            .text(w.entry->name);
        if (auto r = output.put(h.str()); !r) return r;
    }
    const std::uint32_t directorySize = output.offset() - directoryStart;
    const auto count = static_cast<std::uint16_t>(written.size());
    Bytes end;
    // After the signature come two disk numbers, the entry count for this disk and in total, the
    // directory's size and offset, and an empty comment's length. The count fits 16 bits because
    // of the check after sorting.
    end.u32(kEndOfCentralDirectory).u16(0).u16(0).u16(count).u16(count).u32(directorySize).u32(directoryStart).u16(0);
    if (auto r = output.put(end.str()); !r) return r;
    if (auto r = output.flush(); !r) return r;
    if (auto r = file->close(); !r) return r;
    // Mode 0600 while it was being written; what is published is for everyone to read.
    if (::chmod(file->path().c_str(), 0644) != 0) return failErrno("chmod " + file->path(), errno);
    // The last step that can fail: until it succeeds, an archive already at the target path stays
    // as it was.
    if (::rename(file->path().c_str(), out.c_str()) != 0) return failErrno("rename " + out, errno);
    (void)cleanup.release();
    return {};
}

}  // namespace tarvo
