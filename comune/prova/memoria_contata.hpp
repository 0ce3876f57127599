#pragma once
// Counts the heap bytes the program holds, for tests that bound what a read may cost. It replaces
// the global operator new and delete: include it in one source file of a test binary only.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace comune::prova::memoria {

inline std::atomic<std::size_t> in_uso{0};
inline std::atomic<std::size_t> massimo{0};

inline void* prendi(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t ora = in_uso.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t visto = massimo.load();
    while (ora > visto && !massimo.compare_exchange_weak(visto, ora)) {
    }
    return p;
}

inline void rendi(void* p) {
    if (!p) return;
    in_uso.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

// The most held at once since it was made, above what was held then.
class Picco {
public:
    Picco() : base_(in_uso.load()) { massimo.store(base_); }
    std::size_t byte() const { return massimo.load() - base_; }

private:
    std::size_t base_;
};

}  // namespace comune::prova::memoria

void* operator new(std::size_t n) { return comune::prova::memoria::prendi(n); }
void* operator new[](std::size_t n) { return comune::prova::memoria::prendi(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return comune::prova::memoria::prendi(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { comune::prova::memoria::rendi(p); }
void operator delete[](void* p) noexcept { comune::prova::memoria::rendi(p); }
void operator delete(void* p, std::size_t) noexcept { comune::prova::memoria::rendi(p); }
void operator delete[](void* p, std::size_t) noexcept { comune::prova::memoria::rendi(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { comune::prova::memoria::rendi(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { comune::prova::memoria::rendi(p); }
