// Counts the heap allocations of the program it is preloaded into:
//
//   ALLOC_COUNT_FILE=PATH LD_PRELOAD=alloc_count.so PROGRAM...
//
// Every malloc, calloc, realloc (but one that only frees), reallocarray and
// aligned allocation adds one to the first counter and the bytes asked for to
// the second; operator new goes through malloc and aligned_alloc, so it is
// counted too. The counters are two native 64-bit integers at the start of
// PATH, a shared mapping of the file: reading the file at any moment gives the
// figures so far (od -An -t u8 -N 16 PATH), with no signal or thread added to
// the counted program. Allocations made before this library's constructor ran
// are counted in memory only; take differences between two readings.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

std::uint64_t early[2];
std::atomic<std::uint64_t*> counters{early};

void count(std::size_t bytes) {
  std::uint64_t* c = counters.load(std::memory_order_acquire);
  std::atomic_ref<std::uint64_t>(c[0]).fetch_add(1, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>(c[1]).fetch_add(bytes, std::memory_order_relaxed);
}

__attribute__((constructor(101))) void map_counters() {
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  void* page = MAP_FAILED;
  if (::ftruncate(fd, 4096) == 0) {
    page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (page != MAP_FAILED)
    counters.store(static_cast<std::uint64_t*>(page), std::memory_order_release);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* ptr, std::size_t size) {
  if (ptr == nullptr || size != 0) count(size);
  return __libc_realloc(ptr, size);
}

void* reallocarray(void* ptr, std::size_t n, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(ptr, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) {
  count(size);
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) {
  count(size);
  return __libc_pvalloc(size);
}

}  // extern "C"
