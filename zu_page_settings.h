// The settings of whole pages that a program may change on its own blocks:
// locks (mlock, mlock2, mlockall), advice that outlives the call (madvise
// with MADV_DONTFORK, MADV_WIPEONFORK or MADV_DONTDUMP) and protections
// (mprotect, pkey_mprotect). The library provides those functions: each
// notes that the program made such a change to a range that holds a page
// of a zone (registry::holds_a_page_in), then passes the call to the
// system as it stands. A change to other pages (a runtime's own mappings)
// is not noted.
//
// A change that covers a whole mapping leaves it one entry of the system's
// map, which the mapping cache's probe (mapping_cache::unaltered) cannot
// tell from an untouched one: a LARGE block's pages rounded out to whole
// pages are its whole mapping. Before a mapping that held whole pages of
// the program's is kept, restore() therefore puts back every kind of
// setting the program has changed in this process to what a fresh mapping
// has. Until the program changes one, that costs nothing.
//
// mlockall is the exception: it locks the mappings the cache holds, and
// with MCL_FUTURE every mapping made later, so once a call of it has
// succeeded the cache keeps nothing (keeping()) and gives back what it
// holds.
#ifndef ZU_PAGE_SETTINGS_H
#define ZU_PAGE_SETTINGS_H

#include <cstddef>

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

// Forgets the changes (the test hook that resets the heap).
void forget_for_testing();

}  // namespace zu::page_settings

#endif
