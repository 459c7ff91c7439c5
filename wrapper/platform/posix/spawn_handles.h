// RAII for the objects posix_spawn takes: initialised on construction,
// destroyed on every way out. POSIX; used by the program starts and by the
// splash's window process.
#pragma once

#include <spawn.h>

namespace tarvo {

template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { Init(&a_); }
    ~SpawnObject() { Destroy(&a_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &a_; }

private:
    T a_;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

}  // namespace tarvo
