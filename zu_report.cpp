// The report of a heap error (see zu_report.h).
#include "zu_report.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zu::report {

const char *g_call = "malloc";
const void *g_pointer = nullptr;

namespace {

// One line of text in a stack buffer; what does not fit is cut.
class Line
{
public:
	Line &text(const char *s)
	{
		while (*s != '\0' && length_ < sizeof buffer_ - 1)
			buffer_[length_++] = *s++;
		return *this;
	}
	Line &number(uint64_t value)
	{
		char digits[20];
		int n = 0;
		do
			digits[n++] = static_cast<char>('0' + value % 10);
		while ((value /= 10) != 0);
		while (n > 0 && length_ < sizeof buffer_ - 1)
			buffer_[length_++] = digits[--n];
		return *this;
	}
	Line &address(const void *p)
	{
		uintptr_t value = reinterpret_cast<uintptr_t>(p);
		char digits[16];
		int n = 0;
		do
			digits[n++] = "0123456789abcdef"[value & 15];
		while ((value >>= 4) != 0);
		text("0x");
		while (n > 0 && length_ < sizeof buffer_ - 1)
			buffer_[length_++] = digits[--n];
		return *this;
	}
	// Writes the line and a newline to standard error.
	void write_out()
	{
		buffer_[length_++] = '\n';
		size_t done = 0;
		while (done < length_)
		{
			const ssize_t n = ::write(2, buffer_ + done, length_ - done);
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
		length_ = 0;
	}

private:
	char buffer_[512];
	size_t length_ = 0;
};

const char *class_name(t_zone_type type)
{
	switch (type)
	{
	case TINY: return "tiny";
	case SMALL: return "small";
	default: return "large";
	}
}

const t_block *as_block(const void *p)
{
	return static_cast<const t_block *>(p);
}

void header_line(const registry::ZoneEntry &zone, const t_block *block, const void *at)
{
	Line line;
	line.text(block == at ? "zu_malloc: > " : "zu_malloc:   ").text("header ").address(block)
		.text(" size ").number(block->size);
	if (block->allocated == 0 || block->allocated == 1)
		line.text(block->allocated == 1 ? " allocated" : " free");
	else
		line.text(" allocated byte ").number(block->allocated);
	if (block->zone != zone.zone)
		line.text(" zone field ").address(block->zone);
	line.write_out();
}

// The headers around at: a few block starts before it and after it, taken
// from the zone's maps of its block starts where they hold every one, so a
// broken header in between does not hide the rest.
void dump_around(const registry::ZoneEntry &zone, const void *at)
{
	constexpr int kAround = 4;
	char *base = bytes(zone.zone);
	char *end = base + zone.size;
	Line caption;
	caption.text("zu_malloc: headers of ").text(class_name(zone.type)).text(" zone ").address(zone.zone)
		.text(" (").number(zone.size).text(" bytes) around ").address(at).text(":");
	caption.write_out();
	if (zone.type == LARGE)
	{
		header_line(zone, first_block(zone.zone), at);
		if (zone.aligned != nullptr)
			header_line(zone, zone.aligned, at);
		return;
	}
	const uintptr_t offset = static_cast<uintptr_t>(static_cast<const char *>(at) - base);
	if (registry::knows_starts(zone))
	{
		size_t first = registry::starts_at_offset(zone, offset) ? offset : registry::start_before(zone, offset);
		for (int k = 1; k < kAround && first != SIZE_MAX; ++k)
		{
			const size_t before = registry::start_before(zone, first);
			if (before == SIZE_MAX)
				break;
			first = before;
		}
		if (first == SIZE_MAX)
			first = registry::start_after(zone, offset);
		int shown_after = 0;
		for (size_t s = first; s != SIZE_MAX && shown_after < kAround; s = registry::start_after(zone, s))
		{
			if (s > offset)
				++shown_after;
			header_line(zone, as_block(base + s), at);
		}
		return;
	}
	// An irregular zone without its off-grid bitmaps: walk the headers while
	// they hold together.
	const t_block *ring[kAround] = {};
	int seen = 0;
	const t_block *block = first_block(zone.zone);
	while (bytes(const_cast<t_block *>(block)) + BLOCK_HEADER_SIZE <= end
		&& reinterpret_cast<const char *>(block) <= static_cast<const char *>(at))
	{
		ring[seen++ % kAround] = block;
		if (block->zone != zone.zone || block->size > zone.size)
			break;
		block = reinterpret_cast<const t_block *>(reinterpret_cast<const char *>(block) + BLOCK_HEADER_SIZE + block->size);
	}
	const int from = seen > kAround ? seen - kAround : 0;
	for (int k = from; k < seen; ++k)
		header_line(zone, ring[k % kAround], at);
	for (int k = 0; k < kAround && reinterpret_cast<const char *>(block) > static_cast<const char *>(at)
		&& reinterpret_cast<const char *>(block) + BLOCK_HEADER_SIZE <= end; ++k)
	{
		header_line(zone, block, at);
		if (block->zone != zone.zone || block->size > zone.size)
			break;
		block = reinterpret_cast<const t_block *>(reinterpret_cast<const char *>(block) + BLOCK_HEADER_SIZE + block->size);
	}
}

}  // namespace

bool g_failed = false;

void fail(const Fault &fault)
{
	// A call that the program's SIGABRT handler makes from here on is
	// refused quietly (zu_combine.h): the report has said what is wrong.
	g_failed = true;
	// Written under the lock, which the abort below never lets go.
	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
	Line line;
	line.text("zu_malloc: ").text(g_call);
	if (g_pointer != nullptr)
		line.text("(").address(g_pointer).text(")");
	line.text(": ").text(fault.kind);
	if (fault.pointer != g_pointer)
		line.text(" at ").address(fault.pointer);
	if (fault.block != nullptr)
		line.text(": ").number(fault.block->size).text("-byte block ").address(fault.block);
	if (fault.zone != nullptr)
		line.text(" in ").text(class_name(fault.zone->type)).text(" zone ").address(fault.zone->zone)
			.text(" (").number(fault.zone->size).text(" bytes)");
	if (fault.detail != nullptr)
		line.text(", ").text(fault.detail);
	if (fault.culprit != nullptr)
		line.text("; the ").number(fault.culprit->size).text("-byte block at ").address(fault.culprit)
			.text(" in front of it likely overflowed");
	line.write_out();
	if (fault.zone != nullptr)
		dump_around(*fault.zone, fault.at != nullptr ? fault.at : fault.pointer);
	abort();
}

}  // namespace zu::report
