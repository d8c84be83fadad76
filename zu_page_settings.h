// The settings of whole pages that a program may change on its own blocks:
// locks (mlock, mlock2, mlockall), advice that outlives the call (madvise
// with MADV_DONTFORK, MADV_WIPEONFORK or MADV_DONTDUMP) and protections
// (mprotect, pkey_mprotect). The library provides those functions: each
// notes that the program made such a change to a range that holds a page
// of a zone (registry::holds_a_page_in), then passes the call to the
// system as it stands. A change to other pages (a runtime's own mappings)
// is not noted, except with the checks off, where the registry holds no
// zone and every change is noted.
//
// A change that covers a whole mapping leaves it one entry of the system's
// map, which the mapping cache's probe (mapping_cache::unaltered) cannot
// tell from an untouched one: a LARGE block's pages rounded out to whole
// pages are its whole mapping. Before a mapping that held whole pages of
// the program's is kept, restore() therefore puts back every kind of
// setting the program has changed in this process to what a fresh mapping
// has. Until the program changes one, that costs nothing.
//
// A dump reads the payloads of blocks, whose pages the program may have made
// unreadable (a guard page inside a block it holds): ReadablePages asks the
// system about each page before it is read, once the program has taken
// reading away from any page (kUnreadable, noted for every range, since a
// LARGE block's inner pages are registered to no zone). A page made
// unreadable by a direct system call, or one that a protection key denies
// to the thread, is not seen.
//
// mlockall is the exception: it locks the mappings the cache holds, and
// with MCL_FUTURE every mapping made later, so once a call of it has
// succeeded the cache keeps nothing (keeping()) and gives back what it
// holds.
#ifndef ZU_PAGE_SETTINGS_H
#define ZU_PAGE_SETTINGS_H

#include <cstddef>
#include <cstdint>

namespace zu::page_settings {

// The kinds of change, as bits.
enum Change : unsigned
{
	kLocked = 1,          // mlock, mlock2
	kLockedAll = 2,       // mlockall
	kNoFork = 4,          // MADV_DONTFORK
	kWipedOnFork = 8,     // MADV_WIPEONFORK
	kNoDump = 16,         // MADV_DONTDUMP
	kProtection = 32,     // mprotect
	kProtectionKey = 64,  // pkey_mprotect
	kUnreadable = 128,    // mprotect or pkey_mprotect without PROT_READ, on any pages
};

// The kinds the program has changed in this process (a relaxed read: a
// change that a free could meet was made before the block was freed).
[[nodiscard]] unsigned changed();

// Whether the mapping cache may keep mappings at all.
[[nodiscard]] inline bool keeping()
{
	return (changed() & kLockedAll) == 0;
}

// Gives the page-aligned mapping the settings of a fresh one for every
// kind the program has changed. False when the system refused one of them
// (a range with pages unmapped, say): the mapping is not to be kept.
// Leaves errno as it was.
[[nodiscard]] bool restore(void *mapping, size_t length);

// Whether the page that holds address can be read, by a system call that
// fails where a read would fault. A system that refuses the call answers
// true, as if nothing had been asked.
[[nodiscard]] bool readable_page(uintptr_t address);

// The answer for the bytes a walk reads, one page after another: asked
// once per page, and only once the program has taken reading away from
// some page. The page last asked about is kept in the object, out of line.
class ReadablePages
{
public:
	ReadablePages() : asking_((changed() & kUnreadable) != 0) {}

	[[nodiscard]] bool at(uintptr_t address) { return !asking_ || asked(address); }

private:
	[[nodiscard]] bool asked(uintptr_t address);

	bool asking_;
	uintptr_t page_ = 0;  // no heap page lies at 0
	bool readable_ = true;
};

// Forgets the changes (the test hook that resets the heap).
void forget_for_testing();

}  // namespace zu::page_settings

#endif
