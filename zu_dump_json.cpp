// The heap as one JSON object on one line, so that tools read zones and
// blocks without parsing hex rows and a file of several dumps is JSON
// Lines. A block's address is its payload's, what malloc returned; bytes
// are lowercase hex, at most JSON_BYTES_LIMIT of them per block.
#include "zu_dump.h"

using namespace zu;

namespace {

void put_address(DumpWriter &out, const void *address)
{
	out.put_char('"');
	out.put_pointer(reinterpret_cast<uintptr_t>(address));
	out.put_char('"');
}

void put_block(DumpWriter &out, t_block *block, Contents contents)
{
	out.put("{\"address\":");
	put_address(out, payload_of(block));
	out.put(",\"size\":");
	out.put_decimal(block->size);
	out.put_string(is_allocated(block) ? ",\"state\":\"allocated\"" : ",\"state\":\"free\"");
	const bool with_bytes = contents == Contents::all || (contents == Contents::allocated && is_allocated(block));
	if (with_bytes)
	{
		const size_t shown = block->size < JSON_BYTES_LIMIT ? block->size : JSON_BYTES_LIMIT;
		const auto *payload = static_cast<const unsigned char *>(payload_of(block));
		out.put(",\"bytes\":\"");
		for (size_t i = 0; i < shown; ++i)
			out.put_hex_byte(payload[i]);
		out.put_char('"');
		if (shown < block->size)
			out.put(",\"bytes_truncated\":true");
	}
	out.put_char('}');
}

void put_zone(DumpWriter &out, t_zone *zone, Contents contents)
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
	for (t_block *block = first_block(zone); header_fits(zone, block); block = successor(block))
	{
		if (!first)
			out.put_char(',');
		first = false;
		put_block(out, block, contents);
	}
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
	for_each_zone([&](t_zone *zone) {
		if (!first)
			out.put_char(',');
		first = false;
		put_zone(out, zone, contents);
	});
	out.put("]}\n");
}

}  // namespace zu
