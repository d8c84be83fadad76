// Tests of the formatted output: the directive parser and dispatcher,
// every flagged conversion, the width padding, the plain conversions, the
// number-to-text helpers, a differential run of the whole engine against the
// C library's snprintf, allocation failure on every path, and bad formats
// placed at the very end of readable memory.
//
// AllocationProbe makes a chosen allocation of libzu fail and counts the
// blocks still alive, in the plain build and in the sanitized one.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc_probe.h"
#include "capture_stdout.h"
#include "libzu.h"
#include "zu_printf_bonus.h"

using zu_test::AllocationProbe;

namespace {

// ------------------------------------------------------------ helpers

// A vector owned by a test.
struct Vector
{
	t_vector *vec;

	explicit Vector(size_t capacity = 16) : vec(zu_create_vector(capacity)) {}
	~Vector() { zu_free_vector(&vec); }
	Vector(const Vector &) = delete;
	Vector &operator=(const Vector &) = delete;
	std::string text() const { return std::string(vec->buffer, vec->index); }
};

// The engine's entry points with their values as a real variable list.
int dispatch(t_vector *vec, const char *directive, ...)
{
	va_list args;
	va_start(args, directive);
	const int result = handle_percent_bonus(directive, vec, &args);
	va_end(args);
	return result;
}

// handle_percent_bonus, then the next int of the list: shows which values
// the call took.
int dispatch_then_next(t_vector *vec, int *next, const char *directive, ...)
{
	va_list args;
	va_start(args, directive);
	const int result = handle_percent_bonus(directive, vec, &args);
	*next = va_arg(args, int);
	va_end(args);
	return result;
}

t_arglist *parse(const char *directive, ...)
{
	va_list args;
	va_start(args, directive);
	t_arglist *arglist = zu_create_arglist(directive, &args);
	va_end(args);
	return arglist;
}

using Plain = int (*)(t_vector *, va_list *);
using Flagged = int (*)(t_vector *, va_list *, t_arglist *);

int call_plain(Plain conversion, t_vector *vec, ...)
{
	va_list args;
	va_start(args, vec);
	const int result = conversion(vec, &args);
	va_end(args);
	return result;
}

// A plain conversion followed by zu_case_d on the next value: the second
// text shows that the first conversion took exactly one value.
int call_plain_then_d(Plain conversion, t_vector *vec, ...)
{
	va_list args;
	va_start(args, vec);
	const int result = conversion(vec, &args) && zu_case_d(vec, &args);
	va_end(args);
	return result;
}

int call_flagged(Flagged conversion, t_vector *vec, t_arglist *arglist, ...)
{
	va_list args;
	va_start(args, arglist);
	const int result = conversion(vec, &args, arglist);
	va_end(args);
	return result;
}

// One value of a conversion, in its own C type.
struct Value
{
	enum class Kind { none, int_value, unsigned_value, string, pointer };
	Kind kind;
	int i;
	unsigned int u;
	const char *s;
	const void *p;
};

Value no_value() { return {Value::Kind::none, 0, 0, nullptr, nullptr}; }
Value int_value(int i) { return {Value::Kind::int_value, i, 0, nullptr, nullptr}; }
Value unsigned_value(unsigned int u) { return {Value::Kind::unsigned_value, 0, u, nullptr, nullptr}; }
Value text_value(const char *s) { return {Value::Kind::string, 0, 0, s, nullptr}; }
Value pointer_value(const void *p) { return {Value::Kind::pointer, 0, 0, nullptr, p}; }
Value address(uintptr_t a) { return pointer_value(reinterpret_cast<const void *>(a)); }

std::string describe(const Value &value)
{
	switch (value.kind)
	{
	case Value::Kind::none: return "no value";
	case Value::Kind::int_value: return "int " + std::to_string(value.i);
	case Value::Kind::unsigned_value: return "unsigned " + std::to_string(value.u);
	case Value::Kind::string:
		return value.s == nullptr ? "null string" : "string \"" + std::string(value.s) + "\"";
	case Value::Kind::pointer:
		return "pointer " + std::to_string(reinterpret_cast<uintptr_t>(value.p));
	}
	return "?";
}

// Calls f(stars..., value, tail...) with the value in its own type; stars
// are the ints that '*' widths and precisions take, at most two.
template <class F, class... Tail>
int call_with(F &&f, const std::vector<int> &stars, const Value &value, Tail... tail)
{
	auto with_value = [&](auto... ints) {
		switch (value.kind)
		{
		case Value::Kind::none: return f(ints..., tail...);
		case Value::Kind::int_value: return f(ints..., value.i, tail...);
		case Value::Kind::unsigned_value: return f(ints..., value.u, tail...);
		case Value::Kind::string: return f(ints..., value.s, tail...);
		case Value::Kind::pointer: return f(ints..., value.p, tail...);
		}
		return -1;
	};
	switch (stars.size())
	{
	case 0: return with_value();
	case 1: return with_value(stars[0]);
	default: return with_value(stars[0], stars[1]);
	}
}

// What zu_printf writes for format and value.
std::string printed(const char *format, const Value &value, const std::vector<int> &stars = {})
{
	return zu_test::capture_stdout([&] {
		call_with([format](auto... a) { return zu_printf(format, a...); }, stars, value);
	});
}

// Bytes shown with escapes, for failure messages.
std::string shown(const std::string &text)
{
	std::string out = "\"";
	for (const unsigned char c : text)
	{
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
			out += static_cast<char>(c);
		else
		{
			char escape[8];
			snprintf(escape, sizeof escape, "\\x%02x", c);
			out += escape;
		}
	}
	return out + "\"";
}

struct PrintRow
{
	const char *format;
	Value value;
	std::string expected;
};

void expect_rows(const std::vector<PrintRow> &rows)
{
	for (const PrintRow &row : rows)
		EXPECT_EQ(printed(row.format, row.value), row.expected)
			<< row.format << " with " << describe(row.value);
}

std::string blanks(size_t count) { return std::string(count, ' '); }

// ------------------------------------------- parsing and dispatch

bool same_record(const t_arglist &a, const t_arglist &b)
{
	return a.width_mini == b.width_mini && a.precision == b.precision
		&& a.flag_hashtag == b.flag_hashtag && a.flag_zero == b.flag_zero
		&& a.flag_justified_left == b.flag_justified_left && a.flag_space == b.flag_space
		&& a.flag_plus == b.flag_plus
		&& a.size_of_argument_string == b.size_of_argument_string;
}

std::string record_text(const t_arglist &r)
{
	char text[160];
	snprintf(text, sizeof text,
		"{width %d, precision %d, # %d, 0 %d, - %d, blank %d, + %d, offset %d}",
		r.width_mini, r.precision, r.flag_hashtag, r.flag_zero, r.flag_justified_left,
		r.flag_space, r.flag_plus, r.size_of_argument_string);
	return text;
}

TEST(ZuPrintfParse, RecordOfEachDirective)
{
	struct Row
	{
		const char *directive;
		int star_one;
		int star_two;
		t_arglist record; // width, precision, #, 0, -, blank, +, offset
	};
	const Row rows[] = {
		{"%5d", 0, 0, {5, -1, 0, 0, 0, 0, 0, 2}},
		{"%-08.3d", 0, 0, {8, 3, 0, 0, 1, 0, 0, 6}},
		{"%0-5d", 0, 0, {5, -1, 0, 0, 1, 0, 0, 4}},
		{"%-05d", 0, 0, {5, -1, 0, 0, 1, 0, 0, 4}},
		{"%+ d", 0, 0, {0, -1, 0, 0, 0, 0, 1, 3}},
		{"% +d", 0, 0, {0, -1, 0, 0, 0, 0, 1, 3}},
		{"%.d", 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}},
		{"%0 5u", 0, 0, {5, -1, 0, 1, 0, 1, 0, 4}},
		{"%#0 12.7x", 0, 0, {12, 7, 1, 0, 0, 1, 0, 8}},
		{"%##--  00++x", 0, 0, {0, -1, 1, 0, 1, 0, 1, 11}},
		{"%ld", 0, 0, {0, -1, 0, 0, 0, 0, 0, 1}},
		{"%5-d", 0, 0, {5, -1, 0, 0, 0, 0, 0, 2}},
		{"%", 0, 0, {0, -1, 0, 0, 0, 0, 0, 1}},
		{"d", 0, 0, {0, -1, 0, 0, 0, 0, 0, 0}},
		{"5d", 0, 0, {5, -1, 0, 0, 0, 0, 0, 1}},
		// A '*' width keeps its sign and sets no flag.
		{"%*d", -5, 0, {-5, -1, 0, 0, 0, 0, 0, 2}},
		// A negative '*' precision is none, so the '0' flag stays.
		{"%0.*d", -1, 0, {0, -1, 0, 1, 0, 0, 0, 4}},
		{"%0.*d", 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}},
		// Digits after a '*' precision are skipped unread.
		{"%.*12d", 3, 0, {0, 3, 0, 0, 0, 0, 0, 5}},
		{"%*.*s", 9, 4, {9, 4, 0, 0, 0, 0, 0, 4}},
		// Digits after a '*' width end the directive.
		{"%*12d", 4, 0, {4, -1, 0, 0, 0, 0, 0, 2}},
	};
	for (const Row &row : rows)
	{
		t_arglist *arglist = parse(row.directive, row.star_one, row.star_two);
		ASSERT_NE(arglist, nullptr);
		EXPECT_TRUE(same_record(*arglist, row.record))
			<< row.directive << ": got " << record_text(*arglist) << ", want " << record_text(row.record);
		free(arglist);
	}
}

TEST(ZuPrintfDispatch, ResultIsOffsetOfTheConversionCharacter)
{
	struct Row
	{
		const char *directive;
		int result;
		std::string output;
	};
	const Row rows[] = {
		{"%%", 1, "%"},
		{"%5%", 2, "%"},
		{"%-+ #05.3%", 9, "%"},
		{"%5d", 2, "   42"},
		{"%-08.3d", 6, "042     "},
		{"%0-5d", 4, "42   "},
		{"%-05d", 4, "42   "},
		{"%+ d", 3, "+42"},
		{"% +d", 3, "+42"},
		{"%.d", 2, "42"},
		{"%i", 1, "42"},
		{"%ld", 0, ""},
		{"%5-d", 0, ""},
		{"%", 0, ""},
		{"%q", 0, ""},
		// Parsed from its first character: the conversion runs, but its
		// offset is 0.
		{"d", 0, "42"},
	};
	for (const Row &row : rows)
	{
		Vector out;
		EXPECT_EQ(dispatch(out.vec, row.directive, 42), row.result) << row.directive;
		EXPECT_EQ(out.text(), row.output) << row.directive;
	}
}

TEST(ZuPrintfDispatch, StarValuesComeBeforeTheConversionValue)
{
	Vector out;
	int next = 0;
	EXPECT_EQ(dispatch_then_next(out.vec, &next, "%*.*d", 6, 3, 7, 99), 4);
	EXPECT_EQ(out.text(), "   007");
	EXPECT_EQ(next, 99);
}

TEST(ZuPrintfDispatch, UnknownConversionKeepsStarValuesTakenAndNotItsOwn)
{
	Vector out;
	int next = 0;
	// The '*' takes 4, then the directive ends at the digit 1.
	EXPECT_EQ(dispatch_then_next(out.vec, &next, "%*12d", 4, 77), 0);
	EXPECT_EQ(out.text(), "");
	EXPECT_EQ(next, 77);
	EXPECT_EQ(dispatch_then_next(out.vec, &next, "%ld", 78), 0);
	EXPECT_EQ(next, 78);
}

TEST(ZuPrintfDispatch, PercentTakesNoValue)
{
	Vector out;
	int next = 0;
	EXPECT_EQ(dispatch_then_next(out.vec, &next, "%%", 5), 1);
	EXPECT_EQ(next, 5);
	EXPECT_EQ(dispatch_then_next(out.vec, &next, "%*%", 8, 6), 2);
	EXPECT_EQ(next, 6);
	EXPECT_EQ(out.text(), "%%");
}

// ------------------------------------------------------------ the entry

TEST(ZuPrintfEntry, CopiesTextAndConvertsInOrder)
{
	int returned = 0;
	const std::string out = zu_test::capture_stdout([&] {
		returned = zu_printf("a%db%sc%ud%xe%Xf%pg%ch%%i%5.2sj", -3, "str", 7u, 254u, 254u,
			reinterpret_cast<void *>(0xbeef), 'Z', "xyz");
	});
	const std::string want = "a-3bstrc7dfeeFEf0xbeefgZh%i   xyj";
	EXPECT_EQ(out, want);
	EXPECT_EQ(returned, static_cast<int>(want.size()));
}

TEST(ZuPrintfEntry, TheFormatsOfTheZoneDump)
{
	expect_rows({
		{"new %s zone:\n", text_value("tiny"), "new tiny zone:\n"},
		{"size: %u\n", unsigned_value(4096), "size: 4096\n"},
		{"%p: ", address(0x7f0012345000), "0x7f0012345000: "},
		{"%02x ", unsigned_value(0xab), "ab "},
		{"%02x ", unsigned_value(7), "07 "},
		{"no conversion at all\n", no_value(), "no conversion at all\n"},
	});
}

TEST(ZuPrintfEntry, UnconvertedDirectiveIsCopiedAndFormattingGoesOn)
{
	// The '%' of a directive that is not converted stands as a literal
	// and copying resumes right after it.
	expect_rows({
		{"%ld|%d", int_value(5), "%ld|5"},
		{"%5-d|", int_value(5), "%5-d|"},
		{"100%", no_value(), "100%"},
		{"%", no_value(), "%"},
		{"%q%d", int_value(1), "%q1"},
	});
}

TEST(ZuPrintfEntry, LongOutputAndNulBytesGoOutWhole)
{
	const std::string long_text(100000, 'q');
	int returned = 0;
	const std::string out = zu_test::capture_stdout([&] {
		returned = zu_printf("<%s%c%-3000c>", long_text.c_str(), 0, 'e');
	});
	const std::string want = "<" + long_text + std::string(1, '\0') + "e" + blanks(2999) + ">";
	EXPECT_EQ(out, want);
	EXPECT_EQ(returned, static_cast<int>(want.size()));
}

// ------------------------------------------------ padding, c, %, s

TEST(ZuPrintfPadding, FillCharacterAndSide)
{
	struct Row
	{
		t_arglist record;
		char caller;
		size_t len;
		int before;
		std::string before_text;
		int after;
		std::string after_text;
	};
	const Row rows[] = {
		// Zero fill only for numeric callers, and only without a precision.
		{{5, -1, 0, 1, 0, 0, 0, 0}, 'u', 2, 3, "000", 0, ""},
		{{5, 0, 0, 1, 0, 0, 0, 0}, 'u', 2, 3, "   ", 0, ""},
		{{5, -1, 0, 1, 0, 0, 0, 0}, 'x', 2, 3, "000", 0, ""},
		{{5, -1, 0, 1, 0, 0, 0, 0}, 'c', 2, 3, "   ", 0, ""},
		{{5, -1, 0, 1, 0, 0, 0, 0}, 's', 2, 3, "   ", 0, ""},
		{{5, -1, 0, 1, 0, 0, 0, 0}, 'p', 2, 3, "   ", 0, ""},
		{{5, -1, 0, 0, 1, 0, 0, 0}, 'd', 2, 0, "", 3, "   "},
		// No padding for a field that fills the width, or a negative width.
		{{5, -1, 0, 0, 0, 0, 0, 0}, 'd', 5, 0, "", 0, ""},
		{{5, -1, 0, 0, 1, 0, 0, 0}, 'd', 9, 0, "", 0, ""},
		{{-5, -1, 0, 1, 0, 0, 0, 0}, 'u', 0, 0, "", 0, ""},
		{{-5, -1, 0, 0, 1, 0, 0, 0}, 'u', 0, 0, "", 0, ""},
	};
	for (const Row &row : rows)
	{
		t_arglist record = row.record;
		Vector before;
		Vector after;
		EXPECT_EQ(padding_if_needed_before(&record, row.caller, row.len, before.vec), row.before)
			<< record_text(row.record) << " caller " << row.caller;
		EXPECT_EQ(before.text(), row.before_text) << record_text(row.record);
		EXPECT_EQ(padding_if_needed_after(&record, row.caller, row.len, after.vec), row.after)
			<< record_text(row.record);
		EXPECT_EQ(after.text(), row.after_text) << record_text(row.record);
	}
}

TEST(ZuPrintfText, CharacterPercentAndString)
{
	expect_rows({
		{"%5c", int_value('A'), "    A"},
		{"%-5c", int_value('A'), "A    "},
		{"%05c", int_value('A'), "    A"},
		{"%c", int_value(0), std::string(1, '\0')},
		{"%c", int_value(0x141), "A"},
		{"%.3s", text_value("abcdef"), "abc"},
		{"%10.3s", text_value("abcdef"), blanks(7) + "abc"},
		{"%-10.3s", text_value("abcdef"), "abc" + blanks(7)},
		{"%05s", text_value("ab"), "   ab"},
		{"%s", text_value(nullptr), "(null)"},
		{"%.3s", text_value(nullptr), ""},
		{"%.5s", text_value(nullptr), ""},
		{"%.6s", text_value(nullptr), "(null)"},
		{"%8s", text_value(nullptr), "  (null)"},
		{"%8.3s", text_value(nullptr), blanks(8)},
		{"%.0s", text_value("abc"), ""},
		{"%5%", no_value(), "%"},
		{"%3s", text_value("abcdef"), "abcdef"},
	});
	EXPECT_EQ(printed("%*c|", int_value('A'), {-4}), "A|");
}

TEST(ZuPrintfText, PrecisionBoundsTheBytesRead)
{
	// Five readable bytes and no NUL: a precision of 5 must not look further.
	const char bytes[5] = {'h', 'e', 'l', 'l', 'o'};
	EXPECT_EQ(printed("%.5s", text_value(bytes)), "hello");
}

// --------------------------------------------------------------- d and i

TEST(ZuPrintfDecimal, SignPrecisionZeroFillAndWidth)
{
	expect_rows({
		{"%d", int_value(37), "37"},
		{"%i", int_value(37), "37"},
		{"%d", int_value(-37), "-37"},
		{"%i", int_value(-37), "-37"},
		{"%d", int_value(0), "0"},
		{"%i", int_value(0), "0"},
		{"%d", int_value(INT_MIN), "-2147483648"},
		{"%.12d", int_value(INT_MIN), "-002147483648"},
		{"%+d", int_value(37), "+37"},
		{"%+d", int_value(0), "+0"},
		{"% d", int_value(37), " 37"},
		{"% d", int_value(-37), "-37"},
		{"%+ d", int_value(37), "+37"},
		{"%.0d", int_value(0), ""},
		{"%5.0d", int_value(0), blanks(5)},
		{"%+.0d", int_value(0), "+"},
		{"%.3d", int_value(7), "007"},
		{"%.3d", int_value(-7), "-007"},
		{"%05d", int_value(37), "00037"},
		{"%05d", int_value(-37), "-0037"},
		{"%+05d", int_value(37), "+0037"},
		{"% 05d", int_value(37), " 0037"},
		{"%08.3d", int_value(-37), "    -037"},
		{"%-6d", int_value(-37), "-37   "},
		{"%-+6d", int_value(37), "+37   "},
		{"%-05d", int_value(-37), "-37  "},
		{"%2d", int_value(123), "123"},
		{"%03d", int_value(-123), "-123"},
		{"%0d", int_value(-5), "-5"},
		{"%01d", int_value(0), "0"},
		{"%011d", int_value(INT_MIN), "-2147483648"},
		{"%012d", int_value(INT_MIN), "-02147483648"},
		{"%0.0d", int_value(0), ""},
	});
	// A negative '*' width with the '0' flag: no padding and no zeros.
	EXPECT_EQ(printed("%0*d|", int_value(42), {-8}), "42|");
	EXPECT_EQ(printed("%0*d|", int_value(-42), {INT_MIN}), "-42|");
}

TEST(ZuPrintfDecimal, ZeroFilledWidthBecomesPrecision)
{
	struct Row
	{
		t_arglist record;
		int value;
		std::string output;
		int precision_after;
		int width_after;
	};
	const Row rows[] = {
		{{8, -1, 0, 1, 0, 0, 0, 0}, -37, "-0000037", 7, 0},
		{{8, -1, 0, 1, 0, 0, 1, 0}, 37, "+0000037", 7, 0},
		{{8, -1, 0, 1, 0, 1, 0, 0}, 37, " 0000037", 7, 0},
		{{8, -1, 0, 1, 0, 0, 0, 0}, 37, "00000037", 8, 0},
		// Nothing changes with '-', without '0' or with a precision.
		{{8, -1, 0, 1, 1, 0, 0, 0}, 37, "37      ", -1, 8},
		{{8, -1, 0, 0, 0, 0, 0, 0}, 37, "      37", -1, 8},
		{{8, 3, 0, 1, 0, 0, 0, 0}, 37, "     037", 3, 8},
	};
	for (const Row &row : rows)
	{
		t_arglist record = row.record;
		Vector out;
		EXPECT_EQ(call_flagged(zu_case_d_bonus, out.vec, &record, row.value), 1);
		EXPECT_EQ(out.text(), row.output) << record_text(row.record);
		EXPECT_EQ(record.precision, row.precision_after) << record_text(row.record);
		EXPECT_EQ(record.width_mini, row.width_after) << record_text(row.record);
	}
}

TEST(ZuPrintfDecimal, StepsAndTheirFieldSize)
{
	t_arglist record = {0, 0, 0, 0, 0, 0, 0, 0};
	char *text = init_str_to_cat(&record, 0);
	EXPECT_STREQ(text, "");
	free(text);
	record.precision = -1;
	text = init_str_to_cat(&record, 0);
	EXPECT_STREQ(text, "0");
	free(text);
	record.precision = 0;
	text = init_str_to_cat(&record, static_cast<unsigned int>(INT_MIN));
	EXPECT_STREQ(text, "-2147483648");
	free(text);

	// Precision 5 for the two digits of -42: sign, three zeros, size 6.
	t_arglist precise = {9, 5, 0, 0, 0, 0, 0, 0};
	Vector out;
	int size = 2;
	EXPECT_EQ(zu_handle_if_precision(&precise, -42, out.vec, &size), 1);
	EXPECT_EQ(out.text(), "   -000");
	EXPECT_EQ(size, 6);
	char digits[] = "-42";
	EXPECT_EQ(zu_handle_concat_and_padding(&precise, digits, out.vec, size), 1);
	EXPECT_EQ(out.text(), "   -00042");

	t_arglist left = {6, -1, 0, 0, 1, 0, 1, 0};
	Vector signed_out;
	size = 2;
	EXPECT_EQ(zu_handle_if_not_precision(&left, 42, signed_out.vec, &size), 1);
	EXPECT_EQ(signed_out.text(), "+");
	EXPECT_EQ(size, 3);
	char plain_digits[] = "42";
	EXPECT_EQ(zu_handle_concat_and_padding(&left, plain_digits, signed_out.vec, size), 1);
	EXPECT_EQ(signed_out.text(), "+42   ");
}

// ------------------------------------------------------- u, x, X and p

TEST(ZuPrintfUnsigned, DecimalHexadecimalAndPointer)
{
	expect_rows({
		{"%u", unsigned_value(4294967295u), "4294967295"},
		{"%u", unsigned_value(0), "0"},
		{"%.0u", unsigned_value(0), ""},
		{"%5.0u", unsigned_value(0), blanks(5)},
		{"%.3u", unsigned_value(7), "007"},
		{"%05u", unsigned_value(37), "00037"},
		{"%-5u", unsigned_value(37), "37   "},
		{"%+ #u", unsigned_value(37), "37"},
		{"%x", unsigned_value(255), "ff"},
		{"%X", unsigned_value(255), "FF"},
		{"%#x", unsigned_value(255), "0xff"},
		{"%#X", unsigned_value(255), "0XFF"},
		{"%#x", unsigned_value(0), "0"},
		{"%#.0x", unsigned_value(0), ""},
		{"%#08x", unsigned_value(255), "0x0000ff"},
		{"%#8x", unsigned_value(255), "    0xff"},
		{"%-#8x", unsigned_value(255), "0xff    "},
		{"%#.4x", unsigned_value(255), "0x00ff"},
		{"%08.3x", unsigned_value(255), "     0ff"},
		{"%02x", unsigned_value(5), "05"},
		{"%02x", unsigned_value(0), "00"},
		{"%02x", unsigned_value(255), "ff"},
		{"%x", unsigned_value(UINT_MAX), "ffffffff"},
		{"%#X", unsigned_value(UINT_MAX), "0XFFFFFFFF"},
		{"%p", pointer_value(nullptr), "(nil)"},
		{"%10p", pointer_value(nullptr), blanks(5) + "(nil)"},
		{"%p", address(0x1000), "0x1000"},
		{"%-10p", address(0x1000), "0x1000    "},
		{"%010p", address(0x1000), "    0x1000"},
		{"%.20p", address(0x1000), "0x1000"},
		{"%+ #p", address(0x1000), "0x1000"},
		{"%p", address(UINTPTR_MAX), "0xffffffffffffffff"},
	});
}

// -------------------------------------------------- plain conversions

TEST(ZuPrintfPlain, EachTakesOneValueAndAppendsItsBareText)
{
	struct Row
	{
		const char *name;
		Plain conversion;
		Value value;
		std::string expected;
	};
	const Row rows[] = {
		{"zu_case_s", zu_case_s, text_value(nullptr), "(null)"},
		{"zu_case_s", zu_case_s, text_value(""), ""},
		{"zu_case_s", zu_case_s, text_value("text"), "text"},
		{"zu_case_p", zu_case_p, pointer_value(nullptr), "(nil)"},
		{"zu_case_p", zu_case_p, address(0x1000), "0x1000"},
		{"zu_case_p", zu_case_p, address(UINTPTR_MAX), "0xffffffffffffffff"},
		{"zu_case_x", zu_case_x, unsigned_value(0), "0"},
		{"zu_case_upperx", zu_case_upperx, unsigned_value(0), "0"},
		{"zu_case_x", zu_case_x, unsigned_value(190), "be"},
		{"zu_case_upperx", zu_case_upperx, unsigned_value(190), "BE"},
		{"zu_case_u", zu_case_u, unsigned_value(4294967295u), "4294967295"},
		{"zu_case_u", zu_case_u, unsigned_value(0), "0"},
		{"zu_case_d", zu_case_d, int_value(INT_MIN), "-2147483648"},
		{"zu_case_i", zu_case_i, int_value(INT_MIN), "-2147483648"},
		{"zu_case_d", zu_case_d, int_value(0), "0"},
		{"zu_case_i", zu_case_i, int_value(INT_MAX), "2147483647"},
		{"zu_case_c", zu_case_c, int_value(0), std::string(1, '\0')},
		{"zu_case_c", zu_case_c, int_value(0x1ff), "\xff"},
	};
	for (const Row &row : rows)
	{
		Vector out;
		const int result = call_with(
			[&](auto... a) { return call_plain_then_d(row.conversion, out.vec, a...); },
			{}, row.value, 7);
		EXPECT_EQ(result, 1) << row.name << " with " << describe(row.value);
		EXPECT_EQ(out.text(), row.expected + "7") << row.name << " with " << describe(row.value);
	}
	Vector out;
	EXPECT_EQ(zu_case_percent(out.vec), 1);
	EXPECT_EQ(out.text(), "%");
}

// The values of the differential test below, by conversion character.
const std::string kLongText(40, 'L');
int g_some_object;

std::vector<Value> values_of(char conversion)
{
	switch (conversion)
	{
	case 'd':
	case 'i':
		return {int_value(INT_MIN), int_value(-1), int_value(0), int_value(1), int_value(INT_MAX)};
	case 'u':
	case 'x':
	case 'X':
		return {unsigned_value(0), unsigned_value(1), unsigned_value(255),
			unsigned_value(static_cast<unsigned int>(INT_MAX)), unsigned_value(UINT_MAX)};
	case 'c': return {int_value('A'), int_value(0), int_value(0x141)};
	case 's': return {text_value(""), text_value("hello"), text_value(kLongText.c_str()), text_value(nullptr)};
	case 'p': return {pointer_value(nullptr), address(0x1000), pointer_value(&g_some_object)};
	default: return {no_value()};
	}
}

TEST(ZuPrintfPlain, SameTextAsTheFlaggedConversionWithoutFlags)
{
	struct Pair
	{
		char conversion;
		Plain plain;
	};
	const Pair pairs[] = {{'c', zu_case_c}, {'s', zu_case_s}, {'p', zu_case_p}, {'u', zu_case_u},
		{'x', zu_case_x}, {'X', zu_case_upperx}, {'d', zu_case_d}, {'i', zu_case_i}};
	for (const Pair &pair : pairs)
		for (const Value &value : values_of(pair.conversion))
		{
			const std::string format = std::string("%") + pair.conversion;
			Vector out;
			call_with([&](auto... a) { return call_plain(pair.plain, out.vec, a...); }, {}, value);
			EXPECT_EQ(out.text(), printed(format.c_str(), value))
				<< format << " with " << describe(value);
		}
}

// ------------------------------------------------ number-to-text helpers

TEST(ZuNumberText, HelpersTable)
{
	struct Row
	{
		const char *call;
		char *result;
		const char *expected; // null: the call must fail
	};
	char lower[] = "0123456789abcdef";
	char upper[] = "0123456789ABCDEF";
	char binary[] = "01";
	char ab[] = "ab";
	char empty[] = "";
	char one[] = "0";
	char repeated[] = "00";
	char repeated_later[] = "0120";
	char plus[] = "+01";
	char minus[] = "01-";
	char high_byte[] = "0\xe9";
	const std::string ones(32, '1');
	const std::string address_one = std::string(15, '0') + "1";
	const std::string zeros(16, '0');
	const Row rows[] = {
		{"zu_utoa(0)", zu_utoa(0), "0"},
		{"zu_utoa(4294967295)", zu_utoa(4294967295u), "4294967295"},
		{"zu_utoa(10)", zu_utoa(10), "10"},
		{"zu_utoa_base(255, lower)", zu_utoa_base(255, lower), "ff"},
		{"zu_utoa_base(0, lower)", zu_utoa_base(0, lower), "0"},
		{"zu_utoa_base(0, upper)", zu_utoa_base(0, upper), "0"},
		{"zu_utoa_base(5, 01)", zu_utoa_base(5, binary), "101"},
		{"zu_utoa_base(UINT_MAX, 01)", zu_utoa_base(UINT_MAX, binary), ones.c_str()},
		{"zu_utoa_base(2, ab)", zu_utoa_base(2, ab), "ba"},
		{"zu_utoa_base(5, \"\")", zu_utoa_base(5, empty), nullptr},
		{"zu_utoa_base(5, 0)", zu_utoa_base(5, one), nullptr},
		{"zu_utoa_base(5, 00)", zu_utoa_base(5, repeated), nullptr},
		{"zu_utoa_base(5, 0120)", zu_utoa_base(5, repeated_later), nullptr},
		{"zu_utoa_base(5, +01)", zu_utoa_base(5, plus), nullptr},
		{"zu_utoa_base(5, 01-)", zu_utoa_base(5, minus), nullptr},
		{"zu_utoa_base(5, byte above 127)", zu_utoa_base(5, high_byte), nullptr},
		{"zu_addr_to_strhex(1)", zu_addr_to_strhex(reinterpret_cast<void *>(1)), address_one.c_str()},
		{"zu_addr_to_strhex(null)", zu_addr_to_strhex(nullptr), zeros.c_str()},
		{"zu_addr_to_strhex(0x0123456789abcdef)",
			zu_addr_to_strhex(reinterpret_cast<void *>(0x0123456789abcdefull)), "0123456789abcdef"},
		{"zu_itoa(INT_MIN)", zu_itoa(INT_MIN), "-2147483648"},
		{"zu_itoa(-1)", zu_itoa(-1), "-1"},
	};
	for (const Row &row : rows)
	{
		if (row.expected == nullptr)
			EXPECT_EQ(row.result, nullptr) << row.call;
		else
			EXPECT_STREQ(row.result, row.expected) << row.call;
		free(row.result);
	}

	char hex[3] = {'?', '?', '!'};
	zu_convert_to_hexa(static_cast<char>(0xa5), hex);
	EXPECT_EQ(std::string(hex, 3), "a5!");
	zu_convert_to_hexa(0x09, hex);
	EXPECT_EQ(std::string(hex, 3), "09!");

	struct Run
	{
		const char *text;
		char c;
		size_t count;
	};
	const Run runs[] = {{"000123", '0', 3}, {"000", '0', 3}, {"abc", '0', 0}, {"--5", '-', 2},
		{"abc", '\0', 0}, {"", '\0', 0}, {"", '0', 0}};
	for (const Run &run : runs)
		EXPECT_EQ(zu_strnonchr(const_cast<char *>(run.text), run.c), run.count)
			<< run.text << " / " << static_cast<int>(run.c);
}

// ------------------------------------------- differential against snprintf

enum Flag : unsigned { kMinus = 1, kZero = 2, kPlus = 4, kBlank = 8, kHash = 16, kAllFlags = 32 };
enum class Width { none, small, large, star_negative, star_zero, star_positive };
enum class Precision { none, dot, zero, small, large, star_negative, star_positive };

constexpr Width kWidths[] = {Width::none, Width::small, Width::large, Width::star_negative,
	Width::star_zero, Width::star_positive};
constexpr Precision kPrecisions[] = {Precision::none, Precision::dot, Precision::zero,
	Precision::small, Precision::large, Precision::star_negative, Precision::star_positive};
constexpr char kConversions[] = {'c', '%', 's', 'd', 'i', 'u', 'x', 'X', 'p'};
// After every directive: shows that it took exactly its own values.
constexpr int kSentinel = 4242;

struct Directive
{
	unsigned flags;
	Width width;
	Precision precision;
	char conversion;
};

// The text of a directive followed by "|%d", and its '*' values.
std::string format_of(const Directive &directive, std::vector<int> *stars)
{
	std::string text = "%";
	if (directive.flags & kMinus)
		text += '-';
	if (directive.flags & kZero)
		text += '0';
	if (directive.flags & kPlus)
		text += '+';
	if (directive.flags & kBlank)
		text += ' ';
	if (directive.flags & kHash)
		text += '#';
	switch (directive.width)
	{
	case Width::none: break;
	case Width::small: text += "3"; break;
	case Width::large: text += "20"; break;
	case Width::star_negative: text += "*"; stars->push_back(-7); break;
	case Width::star_zero: text += "*"; stars->push_back(0); break;
	case Width::star_positive: text += "*"; stars->push_back(7); break;
	}
	switch (directive.precision)
	{
	case Precision::none: break;
	case Precision::dot: text += "."; break;
	case Precision::zero: text += ".0"; break;
	case Precision::small: text += ".2"; break;
	case Precision::large: text += ".30"; break;
	case Precision::star_negative: text += ".*"; stars->push_back(-4); break;
	case Precision::star_positive: text += ".*"; stars->push_back(4); break;
	}
	return text + directive.conversion + "|%d";
}

// The precision that a directive ends up with; negative for none.
int precision_of(Precision precision)
{
	switch (precision)
	{
	case Precision::none: return -1;
	case Precision::dot: return 0;
	case Precision::zero: return 0;
	case Precision::small: return 2;
	case Precision::large: return 30;
	case Precision::star_negative: return -4;
	case Precision::star_positive: return 4;
	}
	return -1;
}

// What the engine must print for a case, as the directive and value
// that snprintf prints that way, or as a literal text; rules names each
// deliberate difference from the C library that was applied.
struct Expected
{
	Directive directive;
	Value value;
	std::optional<std::string> literal;
	std::vector<const char *> rules;
};

Expected expected_where_we_differ(const Directive &directive, const Value &value)
{
	Expected expected{directive, value, std::nullopt, {}};
	Directive &rewritten = expected.directive;
	const char conversion = directive.conversion;
	const bool text_conversion = conversion == 'c' || conversion == 's' || conversion == 'p';

	// In C only "%%" is a whole directive for the percent sign. The
	// engine takes any flags, width and precision, '*' values included,
	// and ignores them all: one '%', never padded.
	if (conversion == '%')
	{
		if (directive.flags != 0 || directive.width != Width::none || directive.precision != Precision::none)
			expected.rules.push_back("% ignores flags, width and precision");
		expected.literal = "%";
		return expected;
	}
	// A negative '*' width is stored as it is and pads nothing; C reads it
	// as '-' with the width's magnitude.
	if (directive.width == Width::star_negative)
	{
		rewritten.width = Width::none;
		expected.rules.push_back("a negative * width pads nothing");
	}
	// The '0' flag is undefined for c, s and p in C; the engine pads them
	// with blanks.
	if (text_conversion && (directive.flags & kZero))
	{
		rewritten.flags &= ~kZero;
		expected.rules.push_back("no zero fill for c, s and p");
	}
	// C leaves the text of p to the implementation (the C library applies
	// precision and the sign flags to it); the engine prints "0x" and the
	// digits, or "(nil)", and honours only the width and '-'.
	if (conversion == 'p'
		&& (directive.precision != Precision::none || (directive.flags & (kPlus | kBlank | kHash))))
	{
		rewritten.precision = Precision::none;
		rewritten.flags &= ~(kPlus | kBlank | kHash);
		expected.rules.push_back("p takes only width and -");
	}
	// '#' is undefined in C for c, s, d, i and u; the engine ignores it.
	if ((directive.flags & kHash) && conversion != 'x' && conversion != 'X' && conversion != 'p')
	{
		rewritten.flags &= ~kHash;
		expected.rules.push_back("# ignored by c, s, d, i and u");
	}
	// A precision is undefined in C for c; the engine ignores it (a '*'
	// precision still takes its value).
	if (conversion == 'c' && directive.precision != Precision::none)
	{
		rewritten.precision = Precision::none;
		expected.rules.push_back("c ignores the precision");
	}
	// A null text is undefined in C; the engine prints "(null)", or nothing
	// at all when the precision is below 6 rather than a cut "(null)".
	if (conversion == 's' && value.s == nullptr)
	{
		const int precision = precision_of(directive.precision);
		expected.value = text_value(precision >= 0 && precision < 6 ? "" : "(null)");
		expected.rules.push_back("a null text is (null) or nothing");
	}
	return expected;
}

struct Case
{
	Directive directive;
	Value value;
	std::string format;
	std::vector<int> stars;
};

std::string by_snprintf(const Expected &expected)
{
	if (expected.literal)
		return *expected.literal + "|" + std::to_string(kSentinel);
	std::vector<int> stars;
	const std::string format = format_of(expected.directive, &stars);
	char buffer[512];
	const int length = call_with(
		[&](auto... a) { return snprintf(buffer, sizeof buffer, format.c_str(), a...); },
		stars, expected.value, kSentinel);
	if (length < 0 || static_cast<size_t>(length) >= sizeof buffer)
		return "<snprintf failed>";
	return std::string(buffer, static_cast<size_t>(length));
}

std::string joined(const std::vector<const char *> &rules)
{
	std::string text;
	for (const char *rule : rules)
		text += std::string(text.empty() ? "" : "; ") + rule;
	return text.empty() ? "as the C library" : text;
}

TEST(ZuPrintfDifferential, EveryFlagWidthAndPrecisionAgainstSnprintf)
{
	for (const char conversion : kConversions)
	{
		std::vector<Case> cases;
		for (unsigned flags = 0; flags < kAllFlags; ++flags)
			for (const Width width : kWidths)
				for (const Precision precision : kPrecisions)
					for (const Value &value : values_of(conversion))
					{
						Case one{{flags, width, precision, conversion}, value, "", {}};
						one.format = format_of(one.directive, &one.stars);
						cases.push_back(one);
					}
		// All cases of a character in one capture; each call's result is
		// the length of its text, which splits the captured output.
		std::vector<int> lengths;
		lengths.reserve(cases.size());
		const std::string all = zu_test::capture_stdout([&] {
			for (const Case &one : cases)
				lengths.push_back(call_with(
					[&](auto... a) { return zu_printf(one.format.c_str(), a...); },
					one.stars, one.value, kSentinel));
		});
		size_t offset = 0;
		int mismatches = 0;
		for (size_t k = 0; k < cases.size(); ++k)
		{
			ASSERT_GE(lengths[k], 0) << cases[k].format;
			ASSERT_LE(offset + static_cast<size_t>(lengths[k]), all.size());
			const std::string ours = all.substr(offset, static_cast<size_t>(lengths[k]));
			offset += static_cast<size_t>(lengths[k]);
			const Expected expected = expected_where_we_differ(cases[k].directive, cases[k].value);
			const std::string want = by_snprintf(expected);
			if (ours != want && ++mismatches <= 20)
				ADD_FAILURE() << shown(cases[k].format) << " with " << describe(cases[k].value)
							  << " (" << joined(expected.rules) << "): got " << shown(ours)
							  << ", want " << shown(want);
		}
		EXPECT_EQ(offset, all.size());
		EXPECT_EQ(mismatches, 0) << "conversion " << conversion << ", " << cases.size() << " cases";
	}
}

// ------------------------------------------------------ allocation failure

// Blocks allocated under the probe and still alive, other than kept.
long live_other_than(const AllocationProbe &probe, const void *kept)
{
	return probe.live() - (probe.is_live(kept) ? 1 : 0);
}

// Runs call with allocation number k failing, for k = 0, 1, ... until a run
// completes without reaching allocation k. Every failing run must report
// failure (0), leave alive no block but the vector's buffer, leave a prefix
// of the full text behind, and leave the vector usable.
void expect_clean_failures(const std::string &what, const std::function<int(t_vector *)> &call,
	int success)
{
	std::string full;
	{
		Vector out(1);
		ASSERT_EQ(call(out.vec), success) << what;
		full = out.text();
	}
	for (long k = 0;; ++k)
	{
		Vector out(1);
		AllocationProbe probe;
		probe.fail_nth(k + 1);
		const int result = call(out.vec);
		probe.disarm();
		const long alive = live_other_than(probe, out.vec->buffer);
		if (probe.calls() <= k)
		{
			EXPECT_EQ(result, success) << what << " with no failure reached";
			EXPECT_EQ(alive, 0) << what;
			EXPECT_EQ(out.text(), full) << what;
			return;
		}
		EXPECT_EQ(result, 0) << what << ", allocation " << k << " failing";
		EXPECT_EQ(alive, 0) << what << ", allocation " << k << " failing: "
							<< alive << " blocks leaked";
		const std::string left = out.text();
		EXPECT_EQ(full.compare(0, left.size(), left), 0)
			<< what << ", allocation " << k << " failing left " << shown(left);
		ASSERT_NE(zu_vector_pushback(out.vec, '!'), nullptr) << what;
		EXPECT_EQ(out.vec->buffer[out.vec->index - 1], '!');
	}
}

TEST(ZuPrintfOutOfMemory, FlaggedConversionsFreeEverythingAndReportFailure)
{
	struct Row
	{
		const char *directive;
		Value value;
	};
	const Row rows[] = {
		{"%d", int_value(INT_MIN)},
		{"%+012.0d", int_value(0)},
		{"%-+20.15d", int_value(-42)},
		{"%020i", int_value(42)},
		{"%.0d", int_value(0)},
		{"%-20u", unsigned_value(UINT_MAX)},
		{"%#20.10x", unsigned_value(0xbeef)},
		{"%#-020X", unsigned_value(0xbeef)},
		{"%-20p", address(0x1234)},
		{"%20p", pointer_value(nullptr)},
		{"%-20.3s", text_value("abcdef")},
		{"%20c", int_value('c')},
		{"%%", no_value()},
	};
	for (const Row &row : rows)
	{
		const int offset = static_cast<int>(strlen(row.directive)) - 1;
		expect_clean_failures(std::string(row.directive) + " with " + describe(row.value),
			[&](t_vector *vec) {
				return call_with([&](auto... a) { return dispatch(vec, row.directive, a...); }, {},
					row.value);
			},
			offset);
	}
}

TEST(ZuPrintfOutOfMemory, PlainConversionsFreeEverythingAndReportFailure)
{
	struct Row
	{
		const char *name;
		Plain conversion;
		Value value;
	};
	const Row rows[] = {
		{"zu_case_d", zu_case_d, int_value(INT_MIN)},
		{"zu_case_i", zu_case_i, int_value(123456)},
		{"zu_case_u", zu_case_u, unsigned_value(UINT_MAX)},
		{"zu_case_x", zu_case_x, unsigned_value(0xdeadbeef)},
		{"zu_case_upperx", zu_case_upperx, unsigned_value(0xdeadbeef)},
		{"zu_case_p", zu_case_p, address(0x123456789)},
		{"zu_case_p", zu_case_p, pointer_value(nullptr)},
		{"zu_case_s", zu_case_s, text_value("a longer text")},
		{"zu_case_s", zu_case_s, text_value(nullptr)},
		{"zu_case_c", zu_case_c, int_value('c')},
	};
	for (const Row &row : rows)
		expect_clean_failures(std::string(row.name) + " with " + describe(row.value),
			[&](t_vector *vec) {
				return call_with([&](auto... a) { return call_plain(row.conversion, vec, a...); },
					{}, row.value);
			},
			1);
	expect_clean_failures("zu_case_percent", [](t_vector *vec) { return zu_case_percent(vec); }, 1);
}

TEST(ZuPrintfOutOfMemory, PlainPointerKeepsItsPrefixWhenTheDigitsFail)
{
	Vector out(64);
	AllocationProbe probe;
	probe.fail_nth(1); // the only allocation: the sixteen-digit text
	const int result = call_plain(zu_case_p, out.vec, reinterpret_cast<void *>(0x1000));
	probe.disarm();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(out.text(), "0x");
}

TEST(ZuPrintfOutOfMemory, NoRecordMeansNoValueTaken)
{
	Vector out;
	int next = 0;
	AllocationProbe probe;
	probe.fail_nth(1);
	const int result = dispatch_then_next(out.vec, &next, "%*.*d", 11, 12, 13);
	probe.disarm();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(next, 11);
	EXPECT_EQ(out.text(), "");
	EXPECT_EQ(probe.live(), 0);
}

TEST(ZuPrintfOutOfMemory, NumberHelpersReturnNullAndLeakNothing)
{
	char lower[] = "0123456789abcdef";
	const std::pair<const char *, std::function<char *()>> calls[] = {
		{"zu_utoa", [] { return zu_utoa(4294967295u); }},
		{"zu_utoa(0)", [] { return zu_utoa(0); }},
		{"zu_itoa", [] { return zu_itoa(INT_MIN); }},
		{"zu_utoa_base", [&] { return zu_utoa_base(0xffffffffu, lower); }},
		{"zu_addr_to_strhex", [] { return zu_addr_to_strhex(reinterpret_cast<void *>(&g_some_object)); }},
	};
	for (const auto &[name, call] : calls)
		for (long k = 0;; ++k)
		{
			AllocationProbe probe;
			probe.fail_nth(k + 1);
			char *text = call();
			probe.disarm();
			const bool reached = probe.calls() > k;
			if (reached)
			{
				EXPECT_EQ(text, nullptr) << name << ", allocation " << k << " failing";
			}
			EXPECT_EQ(live_other_than(probe, text), 0) << name << ", allocation " << k;
			free(text);
			if (!reached)
				break;
		}
}

TEST(ZuPrintfOutOfMemory, UtoaSizesItsTextExactly)
{
	AllocationProbe probe;
	char *text = zu_utoa(4294967295u);
	probe.disarm();
	EXPECT_EQ(probe.calls(), 1);
	EXPECT_EQ(probe.last_size(), 11u);
	free(text);
}

// zu_printf with descriptor 1 on /dev/null, so no capture thread runs.
class StdoutToNull
{
public:
	StdoutToNull()
	{
		fflush(stdout);
		saved_ = dup(1);
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		close(null);
	}
	~StdoutToNull()
	{
		dup2(saved_, 1);
		close(saved_);
	}
	StdoutToNull(const StdoutToNull &) = delete;
	StdoutToNull &operator=(const StdoutToNull &) = delete;

private:
	int saved_;
};

TEST(ZuPrintfOutOfMemory, EntryFreesEverythingWhateverFails)
{
	const StdoutToNull quiet;
	// One conversion per format: after a failed conversion the entry goes on
	// with the rest of the format, and a later conversion could not know
	// whether the failed one had taken its value.
	const std::pair<const char *, Value> rows[] = {
		{"head %+08d tail of some length\n", int_value(-42)},
		{"head %-12s tail of some length\n", text_value("text")},
		{"head %#x tail of some length\n", unsigned_value(0xbeef)},
		{"head %p tail of some length\n", address(0x1000)},
		{"head %c%% tail of some length\n", int_value('c')},
		{"head %.3u tail of some length\n", unsigned_value(7)},
	};
	for (const auto &[format, value] : rows)
		for (long k = 0;; ++k)
		{
			AllocationProbe probe;
			probe.fail_nth(k + 1);
			const int result = call_with(
				[format = format](auto... a) { return zu_printf(format, a...); }, {}, value);
			probe.disarm();
			const bool reached = probe.calls() > k;
			EXPECT_EQ(probe.live(), 0) << format << ", allocation " << k << " failing";
			if (!reached)
			{
				EXPECT_GT(result, 0) << format;
				break;
			}
		}
}

// After a conversion fails for want of memory the entry stops: the values
// of the conversions behind it are never read with the wrong type.
TEST(ZuPrintfOutOfMemory, EntryStopsAtTheFirstFailedConversion)
{
	const StdoutToNull quiet;
	for (long k = 0;; ++k)
	{
		AllocationProbe probe;
		probe.fail_nth(k + 1);
		const int result = zu_printf("head %+08d|%-12s|%p|%#x|%s tail\n", -42, "text",
			reinterpret_cast<void *>(0x1000), 0xbeefu, "last");
		probe.disarm();
		const bool reached = probe.calls() > k;
		EXPECT_EQ(probe.live(), 0) << "allocation " << k << " failing";
		if (!reached)
		{
			EXPECT_GT(result, 0);
			break;
		}
		EXPECT_EQ(result, -1) << "allocation " << k << " failing";
	}
}

// An unknown directive takes the values of its '*'s whatever allocation
// fails: the values behind it stay where the conversions expect them, and a
// failure anywhere makes the result -1.
TEST(ZuPrintfOutOfMemory, UnknownDirectiveTakesItsStarValuesWhateverFails)
{
	for (long k = 0;; ++k)
	{
		int result = 0;
		long calls = 0;
		const std::string out = zu_test::capture_stdout([&] {
			AllocationProbe probe;
			probe.fail_nth(k + 1);
			result = zu_printf("%*k|%d|%s\n", 5, 42, "end");
			probe.disarm();
			calls = probe.calls();
		});
		if (calls <= k)
		{
			EXPECT_EQ(out, "%*k|42|end\n");
			EXPECT_EQ(result, static_cast<int>(out.size()));
			break;
		}
		EXPECT_EQ(result, -1) << "allocation " << k << " failing, output " << shown(out);
		EXPECT_EQ(std::string("%*k|42|end\n").compare(0, out.size(), out), 0)
			<< "allocation " << k << " failing, output " << shown(out);
	}
}

// ---------------------------------------------------- bad format input

// A format whose NUL is the last readable byte: the page after it is
// PROT_NONE, so any read past the NUL faults.
class FormatAtPageEnd
{
public:
	FormatAtPageEnd()
		: page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
		  base_(static_cast<char *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
	{
		if (base_ != MAP_FAILED)
			mprotect(base_ + page_, page_, PROT_NONE);
	}
	~FormatAtPageEnd()
	{
		if (base_ != MAP_FAILED)
			munmap(base_, 2 * page_);
	}
	FormatAtPageEnd(const FormatAtPageEnd &) = delete;
	FormatAtPageEnd &operator=(const FormatAtPageEnd &) = delete;

	bool ready() const { return base_ != MAP_FAILED; }
	const char *place(const std::string &format)
	{
		char *start = base_ + page_ - format.size() - 1;
		memcpy(start, format.c_str(), format.size() + 1);
		return start;
	}

private:
	size_t page_;
	char *base_;
};

TEST(ZuPrintfBadFormat, NeverReadsPastTheTerminatingNul)
{
	FormatAtPageEnd memory;
	ASSERT_TRUE(memory.ready());
	struct Row
	{
		const char *format;
		const char *expected;
	};
	// The values 3, 4, 5 follow each format; a '*' takes the first ones.
	const Row rows[] = {
		{"%", "%"},
		{"abc%", "abc%"},
		{"%ld", "%ld"},
		{"%5-d", "%5-d"},
		{"%*5d|%d", "%*5d|4"},
		{"%*", "%*"},
		{"%*.*", "%*.*"},
		{"%.*", "%.*"},
		{"%-", "%-"},
		{"%0", "%0"},
		{"%5", "%5"},
		{"%5.", "%5."},
		{"%.", "%."},
		{"%.12", "%.12"},
		{"%+ 0-#", "%+ 0-#"},
		{"%.*5d", "004"},
		{"%%%", "%%"},
	};
	for (const Row &row : rows)
	{
		const char *format = memory.place(row.format);
		EXPECT_EQ(zu_test::capture_stdout([&] { zu_printf(format, 3, 4, 5); }), row.expected)
			<< row.format;
		Vector out;
		dispatch(out.vec, format, 3, 4, 5);
	}
}

}  // namespace
