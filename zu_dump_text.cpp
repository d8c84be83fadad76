// The text dump without zu_printf: the same lines as print_zone and
// hexdump_block, formatted straight into the writer's buffer.
#include <time.h>
#include <unistd.h>

#include "zu_dump.h"
#include "zu_page_settings.h"
#include "zu_walk.h"

using namespace zu;

namespace {

constexpr char kSeparator[] = "--------------------------------\n";
constexpr size_t kRowLength = 2 + 16 + 2 + 3 * HEXDUMP_WIDTH + 1;

// The "size: %u" line: the low 32 bits, as the dump has always printed.
void put_size_line(DumpWriter &out, size_t size)
{
	out.put("size: ");
	out.put_decimal(static_cast<uint32_t>(size));
	out.put_char('\n');
}

// One row as "%p: " and sixteen cells, written in place; a byte on a page
// that the program made unreadable is "??".
void put_row(DumpWriter &out, uintptr_t row, uintptr_t begin, uintptr_t end, page_settings::ReadablePages &pages)
{
	char *text = out.reserve(kRowLength);
	if (text == nullptr)
		return;
	size_t length = 0;
	if (row == 0)
	{
		for (char c : "(nil)")
			if (c != '\0')
				text[length++] = c;
	}
	else
		length = format_hex_at(row, text);
	text[length++] = ':';
	text[length++] = ' ';
	// A row lies within one page.
	const bool readable = pages.at(row);
	for (uintptr_t address = row; address < row + HEXDUMP_WIDTH; ++address)
	{
		if (address < begin || address >= end)
		{
			text[length++] = ' ';
			text[length++] = ' ';
		}
		else if (!readable)
		{
			text[length++] = '?';
			text[length++] = '?';
		}
		else
		{
			const unsigned char byte = *reinterpret_cast<const unsigned char *>(address);
			text[length++] = DumpWriter::kHexDigits[byte >> 4];
			text[length++] = DumpWriter::kHexDigits[byte & 0xf];
		}
		text[length++] = ' ';
	}
	text[length++] = '\n';
	out.commit(length);
}

void put_zone(DumpWriter &out, t_zone *zone, bool dump_free, page_settings::ReadablePages &pages) ZU_REQUIRES(g_mut)
{
	out.put(kSeparator);
	out.put("new ");
	out.put_string(zone_kind(zone->type));
	out.put(" zone:\n");
	put_size_line(out, zone->size);
	out.put(kSeparator);
	walk::each_block(zone, [&](t_block *block) ZU_NO_THREAD_SAFETY_ANALYSIS {
		out.put(kSeparator);
		if (is_allocated(block))
			out.put("new allocated header:\n");
		else
			out.put("new free header:\n");
		put_size_line(out, block->size);
		out.put(kSeparator);
		if (!is_allocated(block) && !dump_free)
			return;
		const uintptr_t begin = reinterpret_cast<uintptr_t>(payload_of(block));
		const uintptr_t end = begin + block->size;
		for (uintptr_t row = begin & ~(HEXDUMP_WIDTH - 1); row < end; row += HEXDUMP_WIDTH)
			put_row(out, row, begin, end, pages);
	});
}

}  // namespace

namespace zu {

void stamp_now(DumpStamp *stamp)
{
	struct timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	stamp->seconds = static_cast<uint64_t>(now.tv_sec);
	stamp->microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
	stamp->pid = static_cast<long>(getpid());
}

void write_text_dump(DumpWriter &out, bool dump_free)
{
	page_settings::ReadablePages pages;
	// The lambda runs under this call's hold of g_mut.
	walk::each_zone([&](t_zone *zone) ZU_NO_THREAD_SAFETY_ANALYSIS { put_zone(out, zone, dump_free, pages); });
}

void write_stamp_line(DumpWriter &out, const DumpStamp &stamp)
{
	out.put("=== zu_malloc dump ");
	write_stamp_fields(out, stamp, {"seq=", " calls=", " time=", " pid="});
	out.put(" ===\n");
}

void write_stamp_fields(DumpWriter &out, const DumpStamp &stamp, const char *const (&labels)[4])
{
	out.put_string(labels[0]);
	out.put_decimal(stamp.seq);
	out.put_string(labels[1]);
	out.put_decimal(stamp.calls);
	out.put_string(labels[2]);
	out.put_decimal(stamp.seconds);
	out.put_char('.');
	out.put_decimal_width(stamp.microseconds, 6);
	out.put_string(labels[3]);
	out.put_decimal(static_cast<uint64_t>(stamp.pid));
}

}  // namespace zu
