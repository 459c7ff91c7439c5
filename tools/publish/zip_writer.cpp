/*
 * Packs a directory tree into a zip whose bytes follow from the tree alone. collect walks the tree
 * into Entry values, which are sorted by name; writeFile or writeSmall then puts each one's header
 * and data through a single Output and returns a Written. The index and the central directory are
 * built from those records, so they come after the data. Output's running offset is the shared
 * state: an entry reads its position from it before its header is put. The archive grows in a
 * temporary file and takes the target's name at the end.
 */
#include "zip_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "payload_index.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "posix/unique_fd.h"

namespace tarvo {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;  // host Unix: the mode lies in the external attributes
constexpr std::uint16_t kNeedsDeflate = 20;
constexpr std::uint16_t kNeedsStore = 10;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEpochTime = 0;                        // 00:00:00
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

// What the index and the central directory need of an entry once its bytes are out. `entry` is
// borrowed: it points into the sorted vector in writeReproducibleZip, or at its local indexFile,
// so neither may move while these records are in use.
struct Written {
    const Entry* entry;
    std::uint16_t flags, method;
    std::uint32_t crc, compressedSize, size, offset;
    std::string sha256;  // of a file's bytes; a symlink's is its target's
    std::string content;  // a symlink's target
};

// 4 bytes of signature and the 26 that entryFields writes. The name follows directly and the extra
// field is empty, so an entry's data starts at offset + 30 + name length. A field added to the
// local header has to be counted here too.
constexpr std::uint32_t kLocalHeaderSize = 30;

// Takes a sequence's length from its lead byte, then checks the continuation bytes. For C3 A7, C3
// >> 5 is 6, so n is 2, and A7 >> 6 is 2, so the pair passes. A continuation byte in lead position
// gives n = 0 and fails; an empty string passes.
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
        // lstat describes a symlink itself and not its target, so links are packed as links, and
        // one that points back up the tree cannot send the recursion round in circles.
        if (::lstat(path.c_str(), &st) != 0) return failErrno("lstat " + path, errno);
        const unsigned mode = st.st_mode & 0777;
        if (S_ISDIR(st.st_mode)) {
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
        // Offsets and sizes in the headers have 32 bits. The sum is made in 64 and checked before
        // it is taken over, which lets offset() narrow without loss.
        if (offset_ + bytes.size() > std::numeric_limits<std::uint32_t>::max())
            return fail("the archive would pass 4 GiB, beyond the zip format's classic bounds");
        offset_ += bytes.size();
        buffer_.append(bytes);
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

class Deflater {
public:
    // Negative window bits ask zlib for raw deflate data without its own header and trailer, the
    // form a zip entry holds. z_ starts zeroed, which selects zlib's default allocators.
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
        // A full buffer means that more output may be waiting, so the loop goes on until deflate
        // leaves room in it, and with `finish` until the stream's end is out. Z_BUF_ERROR is let
        // through: it only says that a call could make no progress.
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf.data());
            z_.avail_out = static_cast<uInt>(buf.size());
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
        // readlink cuts a longer target off without an error, so a full buffer may hold a
        // shortened one. The longest target accepted is 4095 bytes.
        if (static_cast<std::size_t>(n) == target.size()) return fail(e.path + ": the link's target is too long");
        content.assign(target.data(), static_cast<std::size_t>(n));
    }
    const auto size = static_cast<std::uint32_t>(content.size());
    // out.offset() is read before the header is put and so gives the header's start. The digest
    // stays empty, since indexEntry copies one for regular files alone.
    Written w{&e, nameFlag, kStored, crc(0, content), size, size, out.offset(), {}, content};
    if (auto r = out.put(localHeader(w).str()); !r) return propagate(r);
    if (auto r = out.put(content); !r) return propagate(r);
    return w;
}

// Reads the file `path` in chunks, handing each to `consume`; the last call
// gets an empty chunk.
Result<> readChunks(const std::string& path, const std::function<Result<>(std::string_view)>& consume) {
    // O_NOFOLLOW makes the open fail if the path has become a symlink since collect saw a regular
    // file there.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failErrno("open " + path, errno);
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failErrno("read " + path, errno);
        // The chunk is handed on before the end is tested, so the end of the file arrives as an
        // empty piece. writeFile finishes its deflate stream on that piece; an empty file yields
        // just this one call.
        if (auto r = consume(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
        if (n == 0) return {};
    }
}

// A file: read twice, so that its header carries the real sizes and memory
// stays one chunk whatever its size. The first pass learns its length, CRC,
// digest and deflated length; the second writes it, deflated (deflate is
// deterministic: the same bytes again) or stored when deflating gains too
// little.
Result<Written> writeFile(Output& out, const Entry& e, std::uint16_t nameFlag) {
    Written w{&e, nameFlag, kDeflated, 0, 0, 0, out.offset(), {}, {}};
    std::uint64_t size = 0, deflated = 0;
    {
        Deflater deflater;
        if (!deflater.ok()) return fail("deflate could not start");
        Sha256 hash;
        auto count = [&](std::string_view piece) -> Result<> {
            deflated += piece.size();
            return {};
        };
        if (auto r = readChunks(e.path,
                                [&](std::string_view piece) -> Result<> {
                                    w.crc = crc(w.crc, piece);
                                    hash.update(piece);
                                    size += piece.size();
                                    return deflater.feed(piece, piece.empty(), count);
                                });
            !r)
            return propagate(r);
        auto digest = hash.finish();
        if (!digest) return propagate(digest);
        w.sha256 = toHex(*digest);
    }
    // size was summed in 64 bits, so a larger file is refused here instead of wrapping round. The
    // narrowing below then loses nothing, as `deflated` is used only when it is smaller than size.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return fail(e.path + ": larger than 4 GiB, beyond the zip format's classic bounds");
    // When 3200 bytes deflate to 3100, 3100 + 100 reaches 3200 and the file is stored; at 3099 the
    // sum is 3198 and it is deflated. An empty file is stored, since any deflated length reaches
    // 0.
    const bool store = deflated + deflated / 31 >= size;  // saves less than 1/32
    w.method = store ? kStored : kDeflated;
    w.size = static_cast<std::uint32_t>(size);
    w.compressedSize = static_cast<std::uint32_t>(store ? size : deflated);
    if (auto r = out.put(localHeader(w).str()); !r) return propagate(r);

    Deflater deflater;
    if (!deflater.ok()) return fail("deflate could not start");
    std::uint64_t written = 0;
    auto sink = [&](std::string_view piece) -> Result<> {
        written += piece.size();
        return out.put(piece);
    };
    if (auto r = readChunks(e.path,
                            [&](std::string_view piece) -> Result<> {
                                if (store) return sink(piece);
                                return deflater.feed(piece, piece.empty(), sink);
                            });
        !r)
        return propagate(r);
    // The header has already gone out with the first pass's sizes. A second pass of another length
    // would make them false, so the whole archive fails.
    if (written != w.compressedSize) return fail(e.path + ": changed while it was being packed");
    return w;
}

// The index entry of what was written, in the archive's order.
IndexEntry indexEntry(const Written& w) {
    IndexEntry e;
    const std::string& name = w.entry->name;
    e.path = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
    e.mode = w.entry->mode;
    e.kind = w.entry->kind == Kind::directory ? IndexEntry::Kind::directory
             : w.entry->kind == Kind::symlink ? IndexEntry::Kind::symlink
                                              : IndexEntry::Kind::file;
    if (e.kind == IndexEntry::Kind::symlink) e.target = w.content;
    if (e.kind == IndexEntry::Kind::file) {
        e.size = w.size;
        e.sha256 = w.sha256;
        e.deflated = w.method == kDeflated;
        // With the header at 0 and the name "AppRun", the data starts at 0 + 30 + 6 = 36. The sum
        // is made in 64 bits because near the 4 GiB bound it could wrap in 32.
        e.offset = std::int64_t{w.offset} + kLocalHeaderSize + static_cast<std::int64_t>(name.size());
        e.length = w.compressedSize;
    }
    return e;
}

}  // namespace

Result<schema::IndexPlace> writeReproducibleZip(const std::string& dir, const std::string& out) {
    std::vector<Entry> entries;
    if (auto r = collect(dir, "", entries); !r) return propagate(r);
    for (const Entry& e : entries) {
        const std::string top = e.name.substr(0, e.name.find('/'));
        // A name without "/" is a top-level file or symlink. Directories end in "/" and names
        // further down contain one, so both pass.
        if (e.name.find('/') == std::string::npos && isPayloadMarkerName(top))
            return fail(e.path + ": the name of a payload directory's own file");
    }
    // Byte order, not the locale's collation: the same on every machine.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // The count field has 16 bits and the index takes one place, which leaves the tree 65534
    // entries.
    if (entries.size() + 1 > 0xFFFF) return fail(dir + ": more than 65535 entries, beyond the zip format's classic bounds");

    // "a.zip" gives ".", "out/a.zip" gives "out", and "/a.zip" gives an empty string that becomes
    // "/" below. The temporary has to lie in the target's folder because rename works only within
    // one file system. The tree is already listed, so the temporary does not become an entry even
    // when `out` lies inside `dir`.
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

    // The index, last: every other entry's place is known by now.
    PayloadIndex index;
    for (const Written& w : written) index.entries.push_back(indexEntry(w));
    // Has to live until the central directory is written, since indexWritten points at it. It has
    // no path on disk: its bytes come from indexText.
    const Entry indexFile{std::string(kIndexEntryName), {}, Kind::file, 0644};
    const std::string indexText = encodeIndex(index);
    Sha256 indexHash;
    indexHash.update(indexText);
    auto indexDigest = indexHash.finish();
    if (!indexDigest) return propagate(indexDigest);
    const auto indexSize = static_cast<std::uint32_t>(indexText.size());
    Written indexWritten{&indexFile, 0, kStored, crc(0, indexText), indexSize, indexSize, output.offset(), {}, {}};
    // Computed before the header is put, while output.offset() is still the header's start. With
    // the header at 1000 and the 14-byte name ".payload_index", the index lies at 1000 + 30 + 14 =
    // 1044.
    const schema::IndexPlace place{toHex(*indexDigest),
                                   std::int64_t{output.offset()} + kLocalHeaderSize +
                                       static_cast<std::int64_t>(indexFile.name.size()),
                                   static_cast<std::int64_t>(indexText.size())};
    if (auto r = output.put(localHeader(indexWritten).str()); !r) return propagate(r);
    if (auto r = output.put(indexText); !r) return propagate(r);
    written.push_back(indexWritten);

    // Only central headers may be put between here and directorySize, or the start and size in the
    // end record would no longer frame the directory.
    const std::uint32_t directoryStart = output.offset();
    for (const Written& w : written) {
        const unsigned type = w.entry->kind == Kind::directory ? S_IFDIR : w.entry->kind == Kind::symlink ? S_IFLNK : S_IFREG;
        // The Unix mode fills the upper half: a 0644 file is 0100644 = 0x81A4 and gives
        // 0x81A40000, a 0755 directory gives 0x41ED0010 with the DOS bit.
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
        if (auto r = output.put(h.str()); !r) return propagate(r);
    }
    const std::uint32_t directorySize = output.offset() - directoryStart;
    const auto count = static_cast<std::uint16_t>(written.size());
    Bytes end;
    end.u32(kEndOfCentralDirectory).u16(0).u16(0).u16(count).u16(count).u32(directorySize).u32(directoryStart).u16(0);
    if (auto r = output.put(end.str()); !r) return propagate(r);
    // Whatever stayed below the buffer's threshold is still in memory; closing without this would
    // cut the archive short.
    if (auto r = output.flush(); !r) return propagate(r);
    if (auto r = file->close(); !r) return propagate(r);
    // Mode 0600 while it was being written; what is published is for everyone to read.
    if (::chmod(file->path().c_str(), 0644) != 0) return failErrno("chmod " + file->path(), errno);
    // Comes last, once content and mode are settled, so that whoever opens `out` finds either what
    // stood there before or the whole new archive.
    if (::rename(file->path().c_str(), out.c_str()) != 0) return failErrno("rename " + out, errno);
    (void)cleanup.release();
    return place;
}

}  // namespace tarvo
