// Storage of the large arrays: the n-by-n matrices and the macro-kernels'
// panels and buffers.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tavik {

// Storage of large arrays of doubles: uninitialised, aligned to whole cache
// lines so that no vector load straddles two. A block of 2 MiB or more is
// aligned to 2 MiB and, on Linux, advised to be backed by huge pages: it is
// then contiguous in physical memory, which saves address translations (and
// page faults) and spreads it evenly over the caches' sets. The advice
// changes no result, and a refusal of it costs nothing. Failure to allocate
// throws std::bad_alloc.
constexpr std::size_t kCacheLine = 64, kHugePage = std::size_t{1} << 21;
inline std::size_t storage_alignment(std::size_t bytes) { return bytes >= kHugePage ? kHugePage : kCacheLine; }
inline void* allocate_storage(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    const std::size_t align = storage_alignment(bytes);
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* data = ::operator new(rounded, std::align_val_t(align));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == kHugePage) madvise(data, rounded, MADV_HUGEPAGE);
#endif
    return data;
}
inline void release_storage(void* data, std::size_t bytes) {
    ::operator delete(data, std::align_val_t(storage_alignment(bytes == 0 ? 1 : bytes)));
}

// The kernels' panels and buffers (the kernels write every element before
// they read it).
class PanelBuffer {
public:
    explicit PanelBuffer(std::size_t count)
        : bytes_(count * sizeof(double)), data_(static_cast<double*>(allocate_storage(bytes_))) {}
    ~PanelBuffer() { release_storage(data_, bytes_); }
    PanelBuffer(const PanelBuffer&) = delete;
    PanelBuffer& operator=(const PanelBuffer&) = delete;
    double* data() const { return data_; }

private:
    std::size_t bytes_;
    double* data_;
};

// Allocator of the n-by-n matrices (std::vector, so that sizes past its
// max_size() fail as every vector does): the storage above, and elements
// that a vector of n values leaves uninitialised instead of setting them to
// zero. Every matrix is written in full, in parallel, by its computation, so
// zeroing first would only add a pass over n^2 values on one thread, and the
// page faults of fresh memory would all land on that thread.
template <class T>
struct UninitializedAllocator {
    using value_type = T;
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(allocate_storage(count * sizeof(T))); }
    void deallocate(T* data, std::size_t count) noexcept { release_storage(data, count * sizeof(T)); }
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
template <class T, class U>
bool operator==(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
    return false;
}

}  // namespace tavik
