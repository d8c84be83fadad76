// A program that reads g_state through a copy relocation (it is built
// without position-independent code, so the linker copies the object into
// the program): the allocator must work on that copy, or the program sees
// a heap that never changes. Exits 0 when the copy follows the heap.
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zu_malloc_internal.h"

namespace {

int find_copy(struct dl_phdr_info *info, size_t, void *found)
{
	for (int i = 0; i < info->dlpi_phnum; ++i)
	{
		if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
			continue;
		const auto *d = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
		uintptr_t rela = 0;
		size_t size = 0;
		for (; d->d_tag != DT_NULL; ++d)
		{
			if (d->d_tag == DT_RELA)
				rela = d->d_un.d_ptr < info->dlpi_addr ? d->d_un.d_ptr + info->dlpi_addr : d->d_un.d_ptr;
			if (d->d_tag == DT_RELASZ)
				size = d->d_un.d_val;
		}
		const auto *r = reinterpret_cast<const ElfW(Rela) *>(rela);
		for (size_t k = 0; rela != 0 && k < size / sizeof *r; ++k)
			if (ELF64_R_TYPE(r[k].r_info) == R_X86_64_COPY
				&& info->dlpi_addr + r[k].r_offset == reinterpret_cast<uintptr_t>(&g_state))
				*static_cast<bool *>(found) = true;
	}
	return 1;  // the executable comes first
}

}  // namespace

int main()
{
	bool copied = false;
	dl_iterate_phdr(find_copy, &copied);
	if (!copied)
	{
		puts("g_state is not read through a copy relocation");
		return 2;
	}
	t_zone *const before = g_state.large;
	void *p = malloc(100000);
	t_zone *const zone = zu::block_of(p)->zone;
	t_zone *const after_malloc = g_state.large;
	free(p);
	t_zone *const after_free = g_state.large;
	if (after_malloc != zone || after_free != before)
	{
		printf("g_state.large: %p before, %p after malloc (zone %p), %p after free\n",
			static_cast<void *>(before), static_cast<void *>(after_malloc), static_cast<void *>(zone),
			static_cast<void *>(after_free));
		return 3;
	}
	puts("the copy of g_state follows the heap");
	return 0;
}
