// Preloaded into the tool by the tests: makes memory run out, one
// allocation after another, as it can run out on a small machine:
//   IMGSPILL_TEST_FAIL_ALLOC=K  once gzopen has opened the input, the Kth
//                               allocation and every one after it fail
//                               (ENOMEM, a null pointer), so that stepping K
//                               from 1 meets each of the tool's allocations
//                               in turn.
// Counting begins at the input's open, so that what the C library, the C++
// runtime and the dynamic linker take before it does not shift the count.
// malloc, calloc, realloc and the aligned allocations are counted, in
// whichever thread they are made; free is the C library's own. gzopen is
// defined under both names zlib exports: gzopen, and gzopen64 (64-bit file
// offsets on a 32-bit machine).
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

template <class Fn> Fn real(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::atomic<bool> counting{false};
std::atomic<unsigned long> made{0};

// Whether this allocation is to fail.
bool fails()
{
	if (!counting.load())
		return false;
	static const char *value = getenv("IMGSPILL_TEST_FAIL_ALLOC");
	const unsigned long from = strtoul(value, nullptr, 10);
	if (made.fetch_add(1) + 1 < from)
		return false;
	errno = ENOMEM;
	return true;
}

void *opened(void *file)
{
	if (file != nullptr && getenv("IMGSPILL_TEST_FAIL_ALLOC") != nullptr)
		counting.store(true);
	return file;
}

}  // namespace

extern "C" void *gzopen(const char *path, const char *mode)
{
	static auto real_fn =
	    real<void *(*)(const char *, const char *)>("gzopen");
	return opened(real_fn(path, mode));
}

extern "C" void *gzopen64(const char *path, const char *mode)
{
	static auto real_fn =
	    real<void *(*)(const char *, const char *)>("gzopen64");
	return opened(real_fn(path, mode));
}

// The allocator the tool would have had: the next malloc after this
// library's (a sanitizer's, where the tool has one, else the C library's),
// looked up at its first call. Before glibc 2.34 dlsym itself may allocate:
// what it asks for while a lookup runs comes from the C library's own
// allocator, under the names it exports for such wrappers. No
// function-local static: its guard, held across a lookup that allocates,
// would wait for itself. The first allocation comes before any thread.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);

namespace {
bool looking_up;

// The next definition of name, in slot; nullptr while a lookup runs.
template <class Fn> Fn next(Fn *slot, const char *name)
{
	if (*slot == nullptr && !looking_up) {
		looking_up = true;
		*slot = real<Fn>(name);
		looking_up = false;
	}
	return *slot;
}

void *(*next_malloc)(size_t);
void *(*next_calloc)(size_t, size_t);
void *(*next_realloc)(void *, size_t);
int (*next_posix_memalign)(void **, size_t, size_t);
void *(*next_aligned_alloc)(size_t, size_t);
void *(*next_memalign)(size_t, size_t);
}  // namespace

extern "C" void *malloc(size_t size) noexcept
{
	if (fails())
		return nullptr;
	auto fn = next(&next_malloc, "malloc");
	return fn != nullptr ? fn(size) : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
	if (fails())
		return nullptr;
	auto fn = next(&next_calloc, "calloc");
	return fn != nullptr ? fn(count, size) : __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size) noexcept
{
	if (fails())
		return nullptr;
	auto fn = next(&next_realloc, "realloc");
	return fn != nullptr ? fn(block, size) : __libc_realloc(block, size);
}

extern "C" int posix_memalign(
    void **block, size_t alignment, size_t size) noexcept
{
	if (fails())
		return ENOMEM;
	auto fn = next(&next_posix_memalign, "posix_memalign");
	if (fn != nullptr)
		return fn(block, alignment, size);
	void *made_block = __libc_memalign(alignment, size);
	if (made_block == nullptr)
		return ENOMEM;
	*block = made_block;
	return 0;
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	if (fails())
		return nullptr;
	auto fn = next(&next_aligned_alloc, "aligned_alloc");
	return fn != nullptr ? fn(alignment, size)
			     : __libc_memalign(alignment, size);
}

extern "C" void *memalign(size_t alignment, size_t size) noexcept
{
	if (fails())
		return nullptr;
	auto fn = next(&next_memalign, "memalign");
	return fn != nullptr ? fn(alignment, size)
			     : __libc_memalign(alignment, size);
}
