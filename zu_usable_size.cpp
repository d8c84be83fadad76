// malloc_usable_size: the bytes usable at a payload pointer, which is what
// its header records (for an aligned LARGE pointer, its own header records
// the bytes from it to the end of the mapping).
#include "zu_check.h"
#include "zu_combine.h"
#include "zu_malloc_internal.h"
#include "zu_watch.h"

using namespace zu;

extern "C" size_t malloc_usable_size(void *ptr) noexcept
{
	on_entry(Call::malloc_usable_size);
	if (ptr == nullptr)
		return 0;
	size_t size = 0;
	auto measure = [&]() ZU_NO_THREAD_SAFETY_ANALYSIS {
		size = check::payload_block<false>("malloc_usable_size", ptr)->size;
	};
	combine::call(measure);
	return size;
}
