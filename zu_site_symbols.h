// Names for the code addresses of allocation sites, as
// "function+0x1c (/path/of/object)", for the dumps and the statistics.
//
// Read from the process's map of loaded objects (/proc/self/maps) and from
// the symbol tables of the object files themselves, in mappings of their
// own: no allocation and no lock of the C library, so it runs under g_mut.
// (dladdr would take the dynamic linker's lock, which a thread inside
// dlopen holds while it calls malloc: under g_mut, that waits for ever.)
//
// A function is named from the object's full symbol table, or from its
// dynamic one when the file is stripped; names stay as the compiler wrote
// them (C++ ones mangled). An address that no symbol covers is named by
// its offset in the object, which addr2line takes ("0x1a2b3 (/usr/bin/x)"),
// and so is every address of an object whose file has been removed or
// replaced since it was loaded (its path then ends in " (deleted)", or
// names a file of another inode); one in no file-backed mapping (code
// generated at run time) gets no name.
#ifndef ZU_SITE_SYMBOLS_H
#define ZU_SITE_SYMBOLS_H

#include <cstddef>
#include <cstdint>

namespace zu {

// Memory that grows by remapping; offsets stay valid across growth.
class GrowingMapping
{
public:
	GrowingMapping() = default;
	~GrowingMapping();
	GrowingMapping(const GrowingMapping &) = delete;
	GrowingMapping &operator=(const GrowingMapping &) = delete;
	// Room for n more bytes at data() + size(); false when there is no memory.
	[[nodiscard]] bool reserve(size_t n);
	char *data() const { return memory_; }
	size_t size() const { return used_; }
	void commit(size_t n) { used_ += n; }
	void swap(GrowingMapping &other);

private:
	char *memory_ = nullptr;
	size_t capacity_ = 0;
	size_t used_ = 0;
};

class SymbolNames
{
public:
	SymbolNames() = default;
	SymbolNames(const SymbolNames &) = delete;
	SymbolNames &operator=(const SymbolNames &) = delete;

	// Collects an address (0 is ignored, duplicates are kept once).
	void add(uintptr_t address);
	// Names every address added; after it, addresses are in ascending order.
	void resolve();

	size_t count() const { return sorted_count_; }
	uintptr_t address(size_t index) const;
	// The name of address(index), or null.
	const char *name(size_t index, size_t *length) const;
	// The name of an address that was added, or null.
	const char *name_of(uintptr_t address, size_t *length) const;

private:
	struct Name
	{
		size_t offset;  // in names_
		size_t length;  // 0: no name
	};

	bool grow_set();

	GrowingMapping set_;     // open addressing, set_capacity_ words
	size_t set_capacity_ = 0;
	size_t set_count_ = 0;
	GrowingMapping sorted_;  // the addresses, ascending, then a Name for each
	size_t sorted_count_ = 0;
	GrowingMapping names_;
};

}  // namespace zu

#endif
