// The report of a heap error: one line on standard error that names the
// call, the pointer, the kind of error and, when the pointer lies in a
// live zone, that zone and the block it falls in; then the headers around
// it in that zone; then abort().
//
// Written without allocating (a stack buffer and write(2)) and without
// taking g_mut, so it can run from inside any entry point. g_mut stays
// held: no other thread goes on with a heap known to be broken.
#ifndef ZU_REPORT_H
#define ZU_REPORT_H

#include <cstddef>

#include "zu_zone_registry.h"

namespace zu::report {

struct Fault
{
	const char *kind;                // "double free", "corrupted header", ...
	const void *pointer;             // what the call received (or the block read)
	const registry::ZoneEntry *zone; // the live zone it lies in, or null
	const t_block *block;            // the block it falls in, or null
	const void *at;                  // the header or address at fault, for the dump
	const char *detail;              // the rest of the line, or null
	const t_block *culprit;          // the block in front of a rewritten header
};

// The entry point at work and the pointer it was given, for reports of
// faults that the allocator finds in its own reads.
extern const char *g_call __attribute__((visibility("hidden")));
extern const void *g_pointer __attribute__((visibility("hidden")));
inline void set_call(const char *call, const void *pointer)
{
	g_call = call;
	g_pointer = pointer;
}

[[noreturn]] void fail(const Fault &fault);

// Set by fail() before it aborts: the heap is known to be broken and the
// process is on its way out.
extern bool g_failed __attribute__((visibility("hidden")));

}  // namespace zu::report

#endif
