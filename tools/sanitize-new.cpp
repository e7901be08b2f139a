// Every form of operator new and delete on top of malloc and free, for the
// test run under AddressSanitizer (tools/sanitize.sh), which loads this
// library ahead of the ASan runtime.
//
// ASan's own operator new ends the process when an allocation fails, where
// the standard one throws std::bad_alloc; the tests of allocation failures
// need the standard behaviour. malloc and free are still ASan's, so every
// block keeps its redzones and checks; only mismatched pairs (new[] with
// delete, malloc with delete) go unseen.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t size, bool throwing) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    if (throwing) throw std::bad_alloc();
    return nullptr;
}

void* allocate_aligned(std::size_t size, std::align_val_t align, bool throwing) {
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(align), size ? size : 1) == 0) return p;
    if (throwing) throw std::bad_alloc();
    return nullptr;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, true); }
void* operator new[](std::size_t size) { return allocate(size, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, false); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align, true); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align, true); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align, false);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align, false);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
