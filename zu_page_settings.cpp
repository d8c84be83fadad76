// The program's changes to page settings (see zu_page_settings.h), and the
// functions through which it makes them.
#include "zu_page_settings.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "zu_check.h"
#include "zu_malloc_internal.h"
#include "zu_zone_registry.h"

namespace zu::page_settings {

namespace {

// Written by any thread, outside the lock, before its call reaches the
// system.
unsigned g_changed = 0;

void noted(unsigned change)
{
	__atomic_fetch_or(&g_changed, change, __ATOMIC_RELAXED);
}

// A change to pages of which none is a zone's (a runtime's own mappings)
// leaves the allocator's alone: only a change that may cover a zone's
// whole mapping is noted. With the checks off the registry holds no zone,
// and every change is noted.
void noted(unsigned change, const void *address, size_t length)
{
	if ((__atomic_load_n(&g_changed, __ATOMIC_RELAXED) & change) != change
		&& (!check::enabled() || registry::holds_a_page_in(address, length)))
		noted(change);
}

// Reading taken away anywhere: a dump asks before it reads a payload.
void noted_unreadable()
{
	if ((changed() & kUnreadable) == 0)
		noted(kUnreadable);
}

// The system's calls themselves: the functions below are this library's,
// and a restore is no change of the program's.
int system_call(long number, const void *address, size_t length, long argument = 0, long more = 0)
{
	return static_cast<int>(syscall(number, address, length, argument, more));
}

}  // namespace

unsigned changed()
{
	return __atomic_load_n(&g_changed, __ATOMIC_RELAXED);
}

bool restore(void *mapping, size_t length)
{
	const unsigned change = changed() & ~kUnreadable;
	if (change == 0)
		return true;
	const int saved_errno = errno;
	bool restored = true;
	if ((change & kLocked) != 0)
		restored &= system_call(SYS_munlock, mapping, length) == 0;
	if ((change & kNoFork) != 0)
		restored &= system_call(SYS_madvise, mapping, length, MADV_DOFORK) == 0;
	if ((change & kWipedOnFork) != 0)
		restored &= system_call(SYS_madvise, mapping, length, MADV_KEEPONFORK) == 0;
	if ((change & kNoDump) != 0)
		restored &= system_call(SYS_madvise, mapping, length, MADV_DODUMP) == 0;
	// A fresh mapping is readable and writable, under the default key. A
	// system without keys refused the program's pkey_mprotect as it
	// refuses this one, so nothing but the protection is to put back.
	if ((change & kProtection) != 0
		&& ((change & kProtectionKey) == 0
			|| system_call(SYS_pkey_mprotect, mapping, length, PROT_READ | PROT_WRITE, 0) != 0))
		restored &= system_call(SYS_mprotect, mapping, length, PROT_READ | PROT_WRITE) == 0;
	errno = saved_errno;
	return restored;
}

bool readable_page(uintptr_t address)
{
	const int saved_errno = errno;
	unsigned char byte;
	iovec local{&byte, 1};
	iovec remote{reinterpret_cast<void *>(address), 1};
	// Every argument a long: the counts are read as whole registers.
	const bool readable = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1L, &remote, 1L, 0L) == 1
		|| errno != EFAULT;
	errno = saved_errno;
	return readable;
}

bool ReadablePages::asked(uintptr_t address)
{
	const uintptr_t page = address & ~uintptr_t{4095};
	if (page != page_)
	{
		page_ = page;
		readable_ = readable_page(page);
	}
	return readable_;
}

void forget_for_testing()
{
	__atomic_store_n(&g_changed, 0u, __ATOMIC_RELAXED);
}

}  // namespace zu::page_settings

using zu::page_settings::noted;
using zu::page_settings::noted_unreadable;
using zu::page_settings::system_call;
namespace settings = zu::page_settings;

extern "C" ZU_EXPORT int mlock(const void *addr, size_t len) noexcept
{
	noted(settings::kLocked, addr, len);
	return system_call(SYS_mlock, addr, len);
}

extern "C" ZU_EXPORT int mlock2(const void *addr, size_t len, unsigned int flags) noexcept
{
	noted(settings::kLocked, addr, len);
	return system_call(SYS_mlock2, addr, len, static_cast<long>(flags));
}

// A refused mlockall has locked nothing (the system checks its limit and
// the caller's privilege first), and leaves the cache as it was.
extern "C" ZU_EXPORT int mlockall(int flags) noexcept
{
	const int result = static_cast<int>(syscall(SYS_mlockall, flags));
	if (result == 0)
		noted(settings::kLockedAll);
	return result;
}

// Every other advice either lasts no longer than the call (MADV_DONTNEED
// and the like) or changes no behaviour a block could show (hints about
// the order of reads, huge pages, merging).
extern "C" ZU_EXPORT int madvise(void *addr, size_t len, int advice) noexcept
{
	if (advice == MADV_DONTFORK)
		noted(settings::kNoFork, addr, len);
	else if (advice == MADV_WIPEONFORK)
		noted(settings::kWipedOnFork, addr, len);
	else if (advice == MADV_DONTDUMP)
		noted(settings::kNoDump, addr, len);
	return system_call(SYS_madvise, addr, len, advice);
}

extern "C" ZU_EXPORT int mprotect(void *addr, size_t len, int prot) noexcept
{
	if ((prot & PROT_READ) == 0)
		noted_unreadable();
	noted(settings::kProtection, addr, len);
	return system_call(SYS_mprotect, addr, len, prot);
}

extern "C" ZU_EXPORT int pkey_mprotect(void *addr, size_t len, int prot, int pkey) noexcept
{
	if ((prot & PROT_READ) == 0)
		noted_unreadable();
	noted(settings::kProtection | settings::kProtectionKey, addr, len);
	return system_call(SYS_pkey_mprotect, addr, len, prot, pkey);
}
