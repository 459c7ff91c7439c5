// A handle that the system gave a backend (an open file, a process), as the
// seams' classes hold it. What it names and how it is released belong to the
// backend that made it: a header that holds one says nothing of the system's
// kind of handle, and the core never looks inside. POSIX backends keep a file
// descriptor or a process id in it; another system may keep a wider value.
#pragma once

#include <cstdint>
#include <utility>

namespace tarvo {

// Move-only: one owner at a time. Releasing what it names is its owner's
// (the class that holds it); this type only carries the value.
class NativeHandle {
public:
    NativeHandle() = default;
    explicit NativeHandle(std::intptr_t value) : value_(value) {}
    NativeHandle(NativeHandle&& other) noexcept : value_(other.take()) {}
    NativeHandle& operator=(NativeHandle&& other) noexcept {
        value_ = other.take();
        return *this;
    }
    NativeHandle(const NativeHandle&) = delete;
    NativeHandle& operator=(const NativeHandle&) = delete;

    // Whether it names anything.
    explicit operator bool() const { return value_ != kNone; }
    // The system's value, for the backend that made it.
    std::intptr_t get() const { return value_; }
    // The value, leaving this handle naming nothing.
    std::intptr_t take() { return std::exchange(value_, kNone); }

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t value_ = kNone;
};

}  // namespace tarvo
