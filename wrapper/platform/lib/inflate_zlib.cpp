/*
 * Inflates a raw deflate stream that arrives in pieces and hands the output on in chunks of at
 * most 65536 bytes. State keeps zlib's position between feeds, so pieces must come in stream
 * order. A stream cut short still feeds without error; only finished() tells that its end was
 * reached.
 */
#include "platform/inflate.h"

#include <zlib.h>

#include <array>
#include <string>

namespace tarvo {

struct Inflater::State {
    z_stream z{};
    bool ready = false;
    bool ended = false;
    ~State() {
        if (ready) inflateEnd(&z);
    }
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
    // Negative window bits: raw deflate, without zlib's or gzip's header.
    state_->ready = inflateInit2(&state_->z, -MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() = default;

bool Inflater::finished() const { return state_->ended; }

Result<> Inflater::feed(std::string_view in, const std::function<Result<>(std::string_view)>& out) {
    State& s = *state_;
    if (!s.ready) return fail("inflate: could not start");
    // Tested before the end check, so an empty piece is accepted even after the stream has ended.
    if (in.empty()) return {};
    if (s.ended) return fail("inflate: bytes after the end of the stream");
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = static_cast<uInt>(in.size());
    std::array<char, 65536> buf;
    for (;;) {
        s.z.next_out = reinterpret_cast<Bytef*>(buf.data());
        s.z.avail_out = static_cast<uInt>(buf.size());
        const int rc = ::inflate(&s.z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress: if a piece yields exactly 65536 bytes, avail_out is
        // 0, the loop runs again and may find nothing left.
        if (rc == Z_STREAM_END)
            s.ended = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            return fail(std::string("inflate: ") + (s.z.msg != nullptr ? s.z.msg : zError(rc)));
        const std::size_t produced = buf.size() - s.z.avail_out;
        // The view points into buf, which the next round overwrites, so out must use or copy the
        // bytes before it returns.
        if (produced > 0)
            if (auto r = out(std::string_view(buf.data(), produced)); !r) return r;
        // Done with this piece once it is all read and the output had room.
        if (s.ended || (s.z.avail_in == 0 && s.z.avail_out != 0) || (rc == Z_BUF_ERROR && produced == 0)) break;
    }
    // By now out has already received all the output that came before the surplus bytes.
    if (s.ended && s.z.avail_in > 0) return fail("inflate: bytes after the end of the stream");
    return {};
}

}  // namespace tarvo
