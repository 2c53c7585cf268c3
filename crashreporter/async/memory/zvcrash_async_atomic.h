// Words that threads and signal handlers share, read and written whole and in one order for all.
#pragma once

namespace zvcrash::async {

// A sequentially consistent load of *at. Safe at crash time.
template <typename T>
T load(const T* at) {
    return __atomic_load_n(at, __ATOMIC_SEQ_CST);
}

// A sequentially consistent store of value into *at. Safe at crash time.
template <typename T>
void store(T* at, T value) {
    __atomic_store_n(at, value, __ATOMIC_SEQ_CST);
}

}  // namespace zvcrash::async
