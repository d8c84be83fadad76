// libFuzzer target for zu_printf's format parsing: the input, cut at its
// first NUL and copied into a block of its own size, is the format. Values
// come from a fixed list that is safe whatever the format asks of it.
//
// Every value is passed as a pointer into one mapping that straddles a 4 GiB
// boundary, at most 16 bytes away from it. Read as a pointer (%s, %p) each
// one points into readable memory holding short NUL-terminated texts; read
// as an int or unsigned (%d, %c, a '*'), the low half that va_arg takes is a
// small number from -16 to 15, so no '*' can ask for a huge field.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "zu_printf_bonus.h"

namespace {

constexpr size_t kMaxFormat = 256;
// A value is taken for each '*' and conversion character, and each of them
// follows a '%' of its own: at most one value for every two characters.
constexpr size_t kValueCount = kMaxFormat / 2 + 8;
// Longer runs of digits make widths and precisions that only cost time.
constexpr size_t kMaxDigitRun = 3;
constexpr uintptr_t kFourGiB = uintptr_t{1} << 32;

const char *g_values[kValueCount];

// The mapping is the page below and the page above a 4 GiB boundary, cut
// from a reservation large enough to hold one such boundary.
bool make_values()
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	void *reserved = mmap(nullptr, kFourGiB + 2 * page, PROT_NONE,
		MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (reserved == MAP_FAILED)
		return false;
	const uintptr_t boundary =
		(reinterpret_cast<uintptr_t>(reserved) + page + kFourGiB - 1) & ~(kFourGiB - 1);
	char *area = reinterpret_cast<char *>(boundary - page);
	if (mprotect(area, 2 * page, PROT_READ | PROT_WRITE) != 0)
		return false;
	for (size_t k = 0; k < 2 * page; ++k)
		area[k] = (k % 8 == 7) ? '\0' : static_cast<char>('a' + k % 26);
	area[2 * page - 1] = '\0';
	for (size_t k = 0; k < kValueCount; ++k)
	{
		const long offset = static_cast<long>(k % 32) - 16;
		g_values[k] = reinterpret_cast<const char *>(boundary + offset);
	}
	g_values[kValueCount / 2] = nullptr;
	return true;
}

bool acceptable(const uint8_t *data, size_t size)
{
	if (size > kMaxFormat)
		return false;
	size_t run = 0;
	for (size_t k = 0; k < size && data[k] != '\0'; ++k)
	{
		run = (data[k] >= '0' && data[k] <= '9') ? run + 1 : 0;
		if (run > kMaxDigitRun)
			return false;
	}
	return true;
}

template <size_t... I>
int print_with_values(const char *format, std::index_sequence<I...>)
{
	return zu_printf(format, g_values[I]...);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!make_values())
		abort();
	// The output is of no interest and must not flood the fuzzer's own.
	const int null = open("/dev/null", O_WRONLY);
	if (null < 0 || dup2(null, 1) < 0)
		abort();
	close(null);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!acceptable(data, size))
		return -1;
	char *format = static_cast<char *>(malloc(size + 1));
	if (format == nullptr)
		return 0;
	memcpy(format, data, size);
	format[size] = '\0';
	// Writing to /dev/null with memory to spare cannot fail.
	if (print_with_values(format, std::make_index_sequence<kValueCount>{}) < 0)
		abort();
	free(format);
	return 0;
}
