// Raw deflate streams (zip's method 8) decoded a piece at a time, so that an
// entry of any size passes through a fixed amount of memory. Backend:
// lib/inflate_zlib.cpp.
//
// Threads: an Inflater belongs to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "error.h"

namespace tarvo {

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes `in`, the next piece of the stream, handing what it decodes to
    // `out` in pieces. Fails with "inflate: <why>" on a broken stream, on
    // bytes after its end, or with `out`'s own error.
    Result<> feed(std::string_view in, const std::function<Result<>(std::string_view)>& out);
    // Whether the stream has ended.
    bool finished() const;

    struct State;  // the backend's

private:
    std::unique_ptr<State> state_;
};

}  // namespace tarvo
