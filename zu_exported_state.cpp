// Which g_state and g_mut the library works on.
//
// Both are exported for programs that read them, as aliases of the
// library's own hidden objects, and the library reaches them through
// g_state_in_use and g_mut_in_use only, never through the exported names.
// So a program that defines symbols of those names for itself (char
// g_state[64] in a program built with -rdynamic, run with the library
// preloaded) keeps them, and the library keeps its own.
//
// A program linked against the library that reads g_state is different:
// the linker gives it a copy relocation, a copy of the object in the
// program's own data that the dynamic linker fills from ours at load and
// binds every reference of the process to, the library's exported name
// included. Such a program reads its copy, so the library must work on that
// copy. At load, before main, the library looks at the object its exported
// name resolved to: when the executable's relocations hold a copy
// relocation for exactly that address, the library moves to it; any other
// object of that name is a stranger and is left alone.
#include <elf.h>
#include <link.h>

#include <cstring>

#include "zu_malloc_internal.h"

extern "C" {
__attribute__((visibility("hidden"))) extern t_alloc_state zu_own_state;
__attribute__((visibility("hidden"))) extern zu_mutex_t zu_own_mut;
}

// The exported names, through the global offset table: whatever the
// dynamic linker bound them to.
#undef g_state
#undef g_mut
extern "C" t_alloc_state g_state;
extern "C" zu_mutex_t g_mut;

namespace {

struct Search
{
	uintptr_t address;
	bool found;
};

// Unrelocated dynamic entries hold offsets from the object's base.
uintptr_t relocated(uintptr_t value, uintptr_t base)
{
	return value < base ? value + base : value;
}

int find_copy(struct dl_phdr_info *info, size_t, void *data)
{
	auto *search = static_cast<Search *>(data);
	for (int i = 0; i < info->dlpi_phnum; ++i)
	{
		if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
			continue;
		const auto *dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
		uintptr_t rela = 0;
		size_t rela_size = 0;
		for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d)
		{
			if (d->d_tag == DT_RELA)
				rela = relocated(d->d_un.d_ptr, info->dlpi_addr);
			else if (d->d_tag == DT_RELASZ)
				rela_size = d->d_un.d_val;
		}
		const auto *entries = reinterpret_cast<const ElfW(Rela) *>(rela);
		for (size_t k = 0; rela != 0 && k < rela_size / sizeof(ElfW(Rela)); ++k)
			if (ELF64_R_TYPE(entries[k].r_info) == R_X86_64_COPY
				&& info->dlpi_addr + entries[k].r_offset == search->address)
			{
				search->found = true;
				return 1;
			}
	}
	return 0;
}

bool is_copy_relocated(const void *object)
{
	Search search{reinterpret_cast<uintptr_t>(object), false};
	dl_iterate_phdr(find_copy, &search);
	return search.found;
}

// Runs before main, after every relocation; the heap may already hold
// zones made by earlier constructors, so the state moves with them.
__attribute__((constructor(101))) void follow_copy_relocations()
{
	if (&g_mut != &zu_own_mut && is_copy_relocated(&g_mut))
		zu::g_mut_in_use = &g_mut;  // filled with the unlocked initial value at load
	if (&g_state != &zu_own_state && is_copy_relocated(&g_state))
	{
		zu::MutexGuard guard(*zu::g_mut_in_use);
		memcpy(&g_state, &zu_own_state, sizeof g_state);
		zu::g_state_in_use = &g_state;
	}
}

}  // namespace
