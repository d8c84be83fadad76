// Reads the zone dump's text back into zones, blocks and hex rows, so tests
// can state what the heap looked like. Throws nothing: a line that does not
// fit the format sets error and stops the parse.
#ifndef ZU_TESTS_DUMP_PARSER_H
#define ZU_TESTS_DUMP_PARSER_H

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zu_test {

// Rebuilds the heap as a tree from text in which only the order of lines shows what belongs where.
// parse_dump reads four-line headers, adding a block to the latest zone and handing each following
// line to parse_row, whose row joins the latest block. An empty error means the whole text fitted;
// otherwise what was read before the failure is kept beside the message.
struct DumpRow
{
	uintptr_t address = 0;
	std::vector<int> cells;  // 16 cells: a byte value, or -1 for a blank cell
};

struct DumpBlock
{
	bool allocated = false;
	unsigned long size = 0;
	std::vector<DumpRow> rows;
};

struct DumpZone
{
	std::string kind;
	unsigned long size = 0;
	std::vector<DumpBlock> blocks;
};

struct Dump
{
	std::vector<DumpZone> zones;
	std::string error;
};

// Cells are appended as they are read, so a false return can leave the row half filled; parse_dump
// then drops it.
inline bool parse_row(const std::string &line, DumpRow *row)
{
	const size_t colon = line.find(": ");
	if (line.rfind("0x", 0) != 0 || colon == std::string::npos)
		return false;
	row->address = std::strtoull(line.c_str() + 2, nullptr, 16);
	const std::string cells = line.substr(colon + 2);
	// Sixteen cells of three characters, the last trailing space included: "0a " gives 10.
	if (cells.size() != 48)
		return false;
	for (size_t i = 0; i < 48; i += 3)
	{
		const std::string cell = cells.substr(i, 3);
		if (cell == "   ")
			row->cells.push_back(-1);
		else if (cell[2] == ' ' && std::isxdigit(cell[0]) && std::isxdigit(cell[1]))
			row->cells.push_back(static_cast<int>(std::strtoul(cell.substr(0, 2).c_str(), nullptr, 16)));
		else
			return false;
	}
	return true;
}

inline Dump parse_dump(const std::string &text)
{
	static const std::string separator = "--------------------------------";
	Dump dump;
	std::vector<std::string> lines;
	std::istringstream stream(text);
	for (std::string line; std::getline(stream, line);)
		lines.push_back(line);
	size_t i = 0;
	// Captures i by reference, so a header error names the header's first line, counted from 1.
	auto fail = [&](const std::string &why) {
		dump.error = "line " + std::to_string(i + 1) + ": " + why;
		return dump;
	};
	auto size_of = [](const std::string &line) { return std::strtoul(line.c_str() + 6, nullptr, 10); };
	while (i < lines.size())
	{
		if (i + 3 >= lines.size() || lines[i] != separator || lines[i + 3] != separator)
			return fail("expected a header");
		const std::string &caption = lines[i + 1];
		if (lines[i + 2].rfind("size: ", 0) != 0)
			return fail("expected a size line");
		// The fixed parts take 4 + 6 characters, so the kind cannot be empty: "new TINY zone:" has
		// 14 and yields the 4 from offset 4.
		if (caption.size() > 10 && caption.rfind("new ", 0) == 0
			&& caption.substr(caption.size() - 6) == " zone:")
		{
			DumpZone zone;
			zone.kind = caption.substr(4, caption.size() - 10);
			zone.size = size_of(lines[i + 2]);
			dump.zones.push_back(zone);
		}
		else if (caption == "new allocated header:" || caption == "new free header:")
		{
			if (dump.zones.empty())
				return fail("block before any zone");
			DumpBlock block;
			block.allocated = caption == "new allocated header:";
			block.size = size_of(lines[i + 2]);
			dump.zones.back().blocks.push_back(block);
		}
		else
			return fail("unknown caption");
		i += 4;
		while (i < lines.size() && lines[i] != separator)
		{
			DumpRow row;
			// The emptiness tests must come first, since back() needs an element; they also reject
			// a row directly under a zone header.
			if (dump.zones.empty() || dump.zones.back().blocks.empty() || !parse_row(lines[i], &row))
				return fail("bad hex row");
			dump.zones.back().blocks.back().rows.push_back(row);
			++i;
		}
	}
	return dump;
}

}  // namespace zu_test

#endif
