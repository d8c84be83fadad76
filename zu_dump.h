// The dumps that run under g_mut and allocate nothing: the text of
// show_alloc_mem_ex byte for byte, and the same heap as one line of JSON.
// Both read g_state and the headers as they stand; the caller holds g_mut
// for the whole dump, so the heap cannot change under them.
#ifndef ZU_DUMP_H
#define ZU_DUMP_H

#include <cstdint>

#include "zu_dump_writer.h"
#include "zu_malloc_internal.h"

namespace zu {

// How much of the payloads a dump shows.
enum class Contents : int
{
	allocated = ZU_DUMP_ALLOCATED,  // the bytes of allocated blocks
	all = ZU_DUMP_ALL,              // and of free blocks
	headers = ZU_DUMP_HEADERS,      // none (JSON only)
};

// What tells one dump of a series from the next.
struct DumpStamp
{
	uint64_t seq = 0;
	uint64_t calls = 0;
	uint64_t seconds = 0;
	uint32_t microseconds = 0;
	long pid = 0;
};

// Fills in the time and the process.
void stamp_now(DumpStamp *stamp);

void write_text_dump(DumpWriter &out, bool dump_free) ZU_REQUIRES(g_mut);
// The line that opens each text dump of a file of several:
// "=== zu_malloc dump seq=1 calls=1234 time=1766380000.123456 pid=4242 ===".
void write_stamp_line(DumpWriter &out, const DumpStamp &stamp);
// The stamp's four fields, each after its label (seq, calls, time, pid).
void write_stamp_fields(DumpWriter &out, const DumpStamp &stamp, const char *const (&labels)[4]);
// One JSON object on one line, newline included.
void write_json_dump(DumpWriter &out, const DumpStamp &stamp, Contents contents) ZU_REQUIRES(g_mut);

// Payload bytes a JSON block carries at most.
constexpr size_t JSON_BYTES_LIMIT = 256;

}  // namespace zu

#endif
