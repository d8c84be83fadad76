// The heap as one JSON object on one line, so that tools read zones and
// blocks without parsing hex rows and a file of several dumps is JSON
// Lines. A block's address is its payload's, what malloc returned; bytes
// are lowercase hex, at most JSON_BYTES_LIMIT of them per block.
//
// With ZU_MALLOC_SITES, every allocated block carries "site", its frames
// innermost first ([] when none was recorded), and the dump ends with
// "symbols", the name of every frame that has one.
#include "zu_dump.h"
#include "zu_page_settings.h"
#include "zu_site_symbols.h"
#include "zu_site_table.h"
#include "zu_walk.h"

using namespace zu;

namespace {

void put_address(DumpWriter &out, const void *address)
{
	out.put_char('"');
	out.put_pointer(reinterpret_cast<uintptr_t>(address));
	out.put_char('"');
}

void put_site(DumpWriter &out, t_block *block) ZU_REQUIRES(g_mut)
{
	out.put(",\"site\":[");
	if (const uint32_t id = sites::find(reinterpret_cast<uintptr_t>(payload_of(block))))
	{
		const uintptr_t *frames = sites::frames(id);
		for (int frame = 0; frame < g_site_depth && frames[frame] != 0; ++frame)
		{
			if (frame != 0)
				out.put_char(',');
			put_address(out, reinterpret_cast<const void *>(frames[frame]));
		}
	}
	out.put_char(']');
}

// A JSON string of text that is UTF-8 where it can be (a path or a symbol
// name): quotes, backslashes and control characters escaped, and each byte
// that starts no valid sequence written as U+FFFD.
void put_json_string(DumpWriter &out, const char *text, size_t length)
{
	out.put_char('"');
	const auto *bytes = reinterpret_cast<const unsigned char *>(text);
	for (size_t i = 0; i < length;)
	{
		const unsigned char c = bytes[i];
		if (c == '"' || c == '\\')
		{
			out.put_char('\\');
			out.put_char(static_cast<char>(c));
			++i;
			continue;
		}
		if (c < 0x20)
		{
			out.put("\\u00");
			out.put_hex_byte(c);
			++i;
			continue;
		}
		const size_t tail = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 && c >= 0xc2 ? 1 : (c & 0xf0) == 0xe0 ? 2
			: (c & 0xf8) == 0xf0 && c <= 0xf4 ? 3 : SIZE_MAX;
		bool valid = tail != SIZE_MAX && i + tail < length;
		for (size_t k = 1; valid && k <= tail; ++k)
			valid = (bytes[i + k] & 0xc0) == 0x80;
		if (valid && tail == 2)  // no overlong forms, no surrogates
			valid = !(c == 0xe0 && bytes[i + 1] < 0xa0) && !(c == 0xed && bytes[i + 1] >= 0xa0);
		if (valid && tail == 3)
			valid = !(c == 0xf0 && bytes[i + 1] < 0x90) && !(c == 0xf4 && bytes[i + 1] >= 0x90);
		if (!valid)
		{
			out.put("\\ufffd");
			++i;
			continue;
		}
		out.put(text + i, tail + 1);
		i += tail + 1;
	}
	out.put_char('"');
}

// The names of every frame of every allocated block.
void put_symbols(DumpWriter &out) ZU_REQUIRES(g_mut)
{
	SymbolNames names;
	// The lambda runs under this call's hold of g_mut.
	walk::each_block_of_heap([&](t_zone *, t_block *block) ZU_NO_THREAD_SAFETY_ANALYSIS {
		if (is_allocated(block))
			if (const uint32_t id = sites::find(reinterpret_cast<uintptr_t>(payload_of(block))))
				for (int frame = 0; frame < g_site_depth; ++frame)
					names.add(sites::frames(id)[frame]);
	});
	names.resolve();
	out.put(",\"symbols\":{");
	bool first = true;
	for (size_t i = 0; i < names.count(); ++i)
	{
		size_t length;
		const char *name = names.name(i, &length);
		if (name == nullptr)
			continue;
		if (!first)
			out.put_char(',');
		first = false;
		put_address(out, reinterpret_cast<const void *>(names.address(i)));
		out.put_char(':');
		put_json_string(out, name, length);
	}
	out.put_char('}');
}

// The bytes shown end at the first one on a page that the program made
// unreadable, the block marked truncated as for the bytes past the limit.
void put_block(DumpWriter &out, t_block *block, Contents contents, page_settings::ReadablePages &pages)
	ZU_REQUIRES(g_mut)
{
	out.put("{\"address\":");
	put_address(out, payload_of(block));
	out.put(",\"size\":");
	out.put_decimal(block->size);
	out.put_string(is_allocated(block) ? ",\"state\":\"allocated\"" : ",\"state\":\"free\"");
	if (g_site_depth != 0 && is_allocated(block))
		put_site(out, block);
	const bool with_bytes = contents == Contents::all || (contents == Contents::allocated && is_allocated(block));
	if (with_bytes)
	{
		size_t shown = block->size < JSON_BYTES_LIMIT ? block->size : JSON_BYTES_LIMIT;
		const auto *payload = static_cast<const unsigned char *>(payload_of(block));
		out.put(",\"bytes\":\"");
		for (size_t i = 0; i < shown; ++i)
		{
			if (!pages.at(reinterpret_cast<uintptr_t>(payload + i)))
			{
				shown = i;
				break;
			}
			out.put_hex_byte(payload[i]);
		}
		out.put_char('"');
		if (shown < block->size)
			out.put(",\"bytes_truncated\":true");
	}
	out.put_char('}');
}

void put_zone(DumpWriter &out, t_zone *zone, Contents contents, page_settings::ReadablePages &pages)
	ZU_REQUIRES(g_mut)
{
	out.put("{\"address\":");
	put_address(out, zone);
	out.put(",\"class\":\"");
	out.put_string(zone_kind(zone->type));
	out.put_char('"');
	out.put(",\"size\":");
	out.put_decimal(zone->size);
	out.put(",\"blocks\":[");
	bool first = true;
	walk::each_block(zone, [&](t_block *block) ZU_NO_THREAD_SAFETY_ANALYSIS {
		if (!first)
			out.put_char(',');
		first = false;
		put_block(out, block, contents, pages);
	});
	out.put("]}");
}

}  // namespace

namespace zu {

void write_json_dump(DumpWriter &out, const DumpStamp &stamp, Contents contents)
{
	out.put("{\"format\":\"zu-heap\",\"version\":1,");
	write_stamp_fields(out, stamp, {"\"seq\":", ",\"calls\":", ",\"time\":", ",\"pid\":"});
	out.put_string(contents == Contents::headers ? ",\"contents\":false" : ",\"contents\":true");
	out.put(",\"zones\":[");
	bool first = true;
	page_settings::ReadablePages pages;
	// The lambda runs within this call, under its hold of g_mut, which the
	// analysis does not follow into lambdas.
	walk::each_zone([&](t_zone *zone) ZU_NO_THREAD_SAFETY_ANALYSIS {
		if (!first)
			out.put_char(',');
		first = false;
		put_zone(out, zone, contents, pages);
	});
	out.put_char(']');
	if (g_site_depth != 0)
		put_symbols(out);
	out.put("}\n");
}

}  // namespace zu
