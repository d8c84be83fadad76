// Checked int/long arithmetic, the checked decimal parsers, i_drep_len and
// zu_max_uint. Every call runs with errno set to a sentinel first, so a row
// shows both that errno is set when it must be and left alone otherwise.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "libzu.h"

namespace {

// Stands for "errno was left alone".
constexpr int kSentinel = EDOM;

// 128 bits hold the exact sum, difference or product of two 64-bit values. The __extension__ mark
// keeps pedantic warnings about the non-standard type quiet.
__extension__ typedef __int128 int128;

template <typename T>
struct Checked
{
	T value;
	int error;
};

template <typename T, typename F>
Checked<T> with_sentinel(F &&call)
{
	// The sentinel differs from ERANGE and EINVAL, so an untouched errno can be told from both.
	// The value is stored before errno is read, with nothing in between that could change it.
	errno = kSentinel;
	const T value = call();
	return {value, errno};
}

enum class Op { add, sub, mul };

const char *op_name(Op op)
{
	switch (op)
	{
	case Op::add: return "add";
	case Op::sub: return "sub";
	case Op::mul: return "mul";
	}
	// Reached only by a value that is none of the enumerators; it gives every path a return.
	return "?";
}

// The functions under test, by width.
template <typename T>
struct Api;

// The primary template has no definition, so using a width other than int or long fails to
// compile.
template <>
struct Api<int>
{
	static constexpr int (*add)(int, int) = safe_int_add;
	static constexpr int (*sub)(int, int) = safe_int_sub;
	static constexpr int (*mul)(int, int) = safe_int_mul;
	static constexpr int (*parse)(const char *) = zu_atoie;
};

template <>
struct Api<long>
{
	static constexpr long (*add)(long, long) = safe_long_add;
	static constexpr long (*sub)(long, long) = safe_long_sub;
	static constexpr long (*mul)(long, long) = safe_long_mul;
	static constexpr long (*parse)(const char *) = zu_atole;
};

template <typename T>
Checked<T> apply(Op op, T a, T b)
{
	// Whatever is neither add nor sub selects mul, so a new operation needs its own branch here.
	T (*const function)(T, T) = op == Op::add ? Api<T>::add : op == Op::sub ? Api<T>::sub : Api<T>::mul;
	return with_sentinel<T>([&] { return function(a, b); });
}

// T appears only in the result and cannot be deduced, so callers name it, as in parse<int>(text).
template <typename T>
Checked<T> parse(const char *text)
{
	return with_sentinel<T>([&] { return Api<T>::parse(text); });
}

// error is the errno expected after the call; kSentinel there means that the call must not touch
// it.
template <typename T>
struct ArithCase
{
	Op op;
	T a;
	T b;
	T expected;
	int error;
};

template <typename T>
void check_arith_cases(const std::vector<ArithCase<T>> &cases)
{
	for (const auto &c : cases)
	{
		const Checked<T> got = apply(c.op, c.a, c.b);
		// EXPECT lets the loop go on, so one run reports every wrong row.
		EXPECT_EQ(got.value, c.expected) << op_name(c.op) << "(" << c.a << ", " << c.b << ")";
		EXPECT_EQ(got.error, c.error) << op_name(c.op) << "(" << c.a << ", " << c.b << ")";
	}
}

// ---------------------------------------------------------------- arithmetic

TEST(CheckedArithmetic, IntEdgeCases)
{
	constexpr int max = INT_MAX;
	constexpr int min = INT_MIN;
	// An overflowing result saturates at the limit on its own side. 46340 squared is 2147395600
	// and fits, while 46341 squared is 2147488281 and gives max. 1073741824 times -2 is exactly
	// min and leaves errno alone; one more gives -2147483650, so min with ERANGE.
	check_arith_cases<int>({
		{Op::add, max, 1, max, ERANGE},
		{Op::add, min, -1, min, ERANGE},
		{Op::add, max, 0, max, kSentinel},
		{Op::add, min, 0, min, kSentinel},
		{Op::add, max, min, -1, kSentinel},
		{Op::add, max, max, max, ERANGE},
		{Op::add, min, min, min, ERANGE},
		{Op::add, -1, min + 1, min, kSentinel},
		{Op::sub, 0, min, max, ERANGE},
		{Op::sub, -1, min, max, kSentinel},
		{Op::sub, min, 1, min, ERANGE},
		{Op::sub, min, 0, min, kSentinel},
		{Op::sub, max, -1, max, ERANGE},
		{Op::sub, max, max, 0, kSentinel},
		{Op::sub, min, min, 0, kSentinel},
		{Op::mul, min, -1, max, ERANGE},
		{Op::mul, -1, min, max, ERANGE},
		{Op::mul, min, 1, min, kSentinel},
		{Op::mul, 1, min, min, kSentinel},
		{Op::mul, max, -1, -max, kSentinel},
		{Op::mul, -1, max, -max, kSentinel},
		{Op::mul, -1, -1, 1, kSentinel},
		{Op::mul, min, min, max, ERANGE},
		{Op::mul, -2, min, max, ERANGE},
		{Op::mul, 46340, 46340, 2147395600, kSentinel},
		{Op::mul, 46341, 46341, max, ERANGE},
		{Op::mul, -46341, 46341, min, ERANGE},
		{Op::mul, -46341, -46341, max, ERANGE},
		{Op::mul, 1073741824, -2, min, kSentinel},
		{Op::mul, -2, 1073741824, min, kSentinel},
		{Op::mul, 1073741825, -2, min, ERANGE},
		{Op::mul, -2, 1073741825, min, ERANGE},
		{Op::mul, max, 2, max, ERANGE},
		{Op::mul, 0, min, 0, kSentinel},
		{Op::mul, min, 0, 0, kSentinel},
		{Op::mul, 0, max, 0, kSentinel},
		{Op::mul, max, 0, 0, kSentinel},
		{Op::mul, 0, -1, 0, kSentinel},
	});
}

TEST(CheckedArithmetic, LongEdgeCases)
{
	constexpr long max = LONG_MAX;
	constexpr long min = LONG_MIN;
	// The rows need a 64-bit long. 3037000499 is the largest value whose square fits: the next one
	// gives 9223372037000250000, above LONG_MAX.
	check_arith_cases<long>({
		{Op::add, max, 1, max, ERANGE},
		{Op::add, min, -1, min, ERANGE},
		{Op::add, max, 0, max, kSentinel},
		{Op::add, max, min, -1, kSentinel},
		{Op::sub, 0, min, max, ERANGE},
		{Op::sub, -1, min, max, kSentinel},
		{Op::sub, min, 1, min, ERANGE},
		{Op::mul, min, -1, max, ERANGE},
		{Op::mul, -1, min, max, ERANGE},
		{Op::mul, min, 1, min, kSentinel},
		{Op::mul, max, -1, -max, kSentinel},
		{Op::mul, 3037000499L, 3037000499L, 9223372030926249001L, kSentinel},
		{Op::mul, 3037000500L, 3037000500L, max, ERANGE},
		{Op::mul, 4611686018427387904L, -2, min, kSentinel},
		{Op::mul, 4611686018427387905L, -2, min, ERANGE},
		{Op::mul, 0, min, 0, kSentinel},
		{Op::mul, min, 0, 0, kSentinel},
	});
}

// Operands spread over the whole range, with many near 0, near the limits and
// at every magnitude, where the overflow boundaries of the three operations
// lie.
template <typename T>
T random_operand(std::mt19937_64 &rng)
{
	using U = std::make_unsigned_t<T>;
	constexpr int bits = sizeof(T) * CHAR_BIT;
	// For int the cast keeps the low 32 bits of the 64-bit draw.
	const U raw = static_cast<U>(rng());
	switch (rng() % 4)
	{
	case 0:  // anywhere
		return static_cast<T>(raw);
	case 1:  // a random magnitude, either sign
	{
		// The first shift clears the sign bit, so the magnitude is never negative; the second, by
		// 0 to bits - 1, varies its size. For int, a raw value of all ones becomes INT_MAX, and a
		// further shift by 28 leaves 7.
		const T magnitude = static_cast<T>((raw >> 1) >> (rng() % bits));
		// The extra 0 or 1 makes the minimum reachable: -INT_MAX - 1 is INT_MIN, without overflow
		// on the way.
		return rng() % 2 ? magnitude : static_cast<T>(-magnitude - static_cast<T>(rng() % 2));
	}
	case 2:  // close to a limit
	{
		const T offset = static_cast<T>(rng() % 4);
		// The offset is 0 to 3 and points inward from either limit, so this cannot overflow.
		return rng() % 2 ? std::numeric_limits<T>::max() - offset : std::numeric_limits<T>::min() + offset;
	}
	default:  // small
		// Gives -3 to 3. The cast to int comes before the subtraction because the draw is unsigned
		// and would wrap below zero.
		return static_cast<T>(static_cast<int>(rng() % 7) - 3);
	}
}

template <typename T>
void check_against_exact(Op op, T a, T b)
{
	// Widening one operand makes the whole operation run in 128 bits. Without the cast it would
	// overflow in T, which is undefined behaviour.
	int128 exact = 0;
	switch (op)
	{
	case Op::add: exact = static_cast<int128>(a) + b; break;
	case Op::sub: exact = static_cast<int128>(a) - b; break;
	case Op::mul: exact = static_cast<int128>(a) * b; break;
	}
	constexpr T max = std::numeric_limits<T>::max();
	constexpr T min = std::numeric_limits<T>::min();
	// Right only when the exact result fits in T; otherwise the range check below replaces it.
	T expected = static_cast<T>(exact);
	int error = kSentinel;
	if (exact > max || exact < min)
	{
		// A result out of range is never 0, so its sign alone picks the limit.
		expected = exact > 0 ? max : min;
		error = ERANGE;
	}
	const Checked<T> got = apply(op, a, b);
	// ASSERT leaves only this function, so the caller has to ask for a fatal failure itself.
	ASSERT_EQ(got.value, expected) << op_name(op) << "(" << a << ", " << b << ")";
	ASSERT_EQ(got.error, error) << op_name(op) << "(" << a << ", " << b << ")";
}

template <typename T>
void check_random_pairs(std::uint64_t seed)
{
	std::mt19937_64 rng(seed);
	for (int i = 0; i < 200000; ++i)
	{
		const T a = random_operand<T>(rng);
		const T b = random_operand<T>(rng);
		for (Op op : {Op::add, Op::sub, Op::mul})
		{
			check_against_exact(op, a, b);
			// Stops at the first mismatch; otherwise a broken operation could report up to 600000
			// failures.
			if (::testing::Test::HasFatalFailure())
				return;
		}
	}
}

TEST(CheckedArithmetic, IntMatchesExactResultOrSaturates)
{
	// The fixed seed repeats the same operands in each run, so a failure can be reproduced.
	check_random_pairs<int>(0x1234);
}

TEST(CheckedArithmetic, LongMatchesExactResultOrSaturates)
{
	check_random_pairs<long>(0x5678);
}

// ------------------------------------------------------------------ parsing

template <typename T>
struct ParseCase
{
	const char *text;
	T expected;
	int error;
};

template <typename T>
void check_parse_cases(const std::vector<ParseCase<T>> &cases)
{
	for (const auto &c : cases)
	{
		const Checked<T> got = parse<T>(c.text);
		EXPECT_EQ(got.value, c.expected) << '"' << c.text << '"';
		EXPECT_EQ(got.error, c.error) << '"' << c.text << '"';
	}
}

TEST(Parse, AtoieEdgeCases)
{
	// Leading zeros do not count towards the range. Text after the digits, a blank or newline
	// included, keeps the value but sets EINVAL: "37 " gives 37. Without a digit right after the
	// single optional sign the result is 0 with EINVAL.
	check_parse_cases<int>({
		{"   -37", -37, kSentinel},
		{"+7", 7, kSentinel},
		{"0", 0, kSentinel},
		{"-0", 0, kSentinel},
		{"007", 7, kSentinel},
		{"\t\n\v\f\r 42", 42, kSentinel},
		{"2147483647", INT_MAX, kSentinel},
		{"2147483648", INT_MAX, ERANGE},
		{"-2147483648", INT_MIN, kSentinel},
		{"-2147483649", INT_MIN, ERANGE},
		{"99999999999", INT_MAX, ERANGE},
		{"-99999999999", INT_MIN, ERANGE},
		{"000000000002147483647", INT_MAX, kSentinel},
		{"12abc", 12, EINVAL},
		{"37\n", 37, EINVAL},
		{"37 ", 37, EINVAL},
		{"", 0, EINVAL},
		{"-", 0, EINVAL},
		{"+", 0, EINVAL},
		{"+-5", 0, EINVAL},
		{"--5", 0, EINVAL},
		{"abc", 0, EINVAL},
		{"   ", 0, EINVAL},
		{"- 5", 0, EINVAL},
		// Text after an out-of-range value: the last write wins.
		{"2147483648x", INT_MAX, ERANGE},
		{"-2147483649x", INT_MIN, EINVAL},
		{"99999999999x", INT_MAX, ERANGE},
	});
}

TEST(Parse, AtoleEdgeCases)
{
	// 2147483648 is one above INT_MAX, so that row would fail if the long parser worked in int.
	check_parse_cases<long>({
		{"9223372036854775807", LONG_MAX, kSentinel},
		{"9223372036854775808", LONG_MAX, ERANGE},
		{"-9223372036854775808", LONG_MIN, kSentinel},
		{"-9223372036854775809", LONG_MIN, ERANGE},
		{"  +2147483648", 2147483648L, kSentinel},
		{"99999999999999999999999", LONG_MAX, ERANGE},
		{"12abc", 12, EINVAL},
		{"", 0, EINVAL},
		{"+-5", 0, EINVAL},
		{"9223372036854775808x", LONG_MAX, ERANGE},
		{"-9223372036854775809x", LONG_MIN, EINVAL},
	});
}

// A text that strtol reads in full: white space, an optional sign, digits
// (leading zeros and out-of-range lengths included), sometimes with text after
// them that does not start with a digit.
std::string random_decimal_text(std::mt19937_64 &rng)
{
	// The array also holds a terminating NUL. The draw modulo 6 leaves it out, as a NUL inside the
	// text would cut it short for the parsers.
	static const char spaces[] = " \t\n\v\f\r";
	// A tail starting with a digit would lengthen the number instead of ending it.
	static const char *const tails[] = {"x", " ", "\n", "abc", "-5", "+", ".5", " 12"};
	std::string text;
	for (int k = static_cast<int>(rng() % 3); k > 0; --k)
		text += spaces[rng() % 6];
	switch (rng() % 3)
	{
	case 0: text += '-'; break;
	case 1: text += '+'; break;
	default: break;
	}
	for (int k = static_cast<int>(rng() % 3); k > 0; --k)
		text += '0';
	// 1 to 21 digits reach past the 19 of LONG_MAX, so both widths get values inside and outside
	// their range. There is always at least one digit; texts without any are left to the tables.
	const int digits = 1 + static_cast<int>(rng() % 21);
	for (int k = 0; k < digits; ++k)
		text += static_cast<char>('0' + rng() % 10);
	if (rng() % 4 == 0)
		text += tails[rng() % 8];
	return text;
}

// strtol gives the reference value and range; the checked parser differs from
// it only in reporting text after the digits as EINVAL, which a later ERANGE
// for a positive value above the maximum overwrites.
template <typename T>
void check_against_strtol(const std::string &text)
{
	// strtol does not reset errno on success, so an old ERANGE would look like its own.
	errno = 0;
	char *end = nullptr;
	const long reference = strtol(text.c_str(), &end, 10);
	// Saved now, because the parse below overwrites errno with the sentinel.
	const bool strtol_range = errno == ERANGE;
	constexpr T max = std::numeric_limits<T>::max();
	constexpr T min = std::numeric_limits<T>::min();
	// The comparison matters for int: where long is wider, strtol reads 2147483648 without an
	// error although it is above INT_MAX. For long it is always true, and strtol_range decides.
	const bool in_range = !strtol_range && reference >= min && reference <= max;
	// On overflow strtol returns LONG_MAX or LONG_MIN, so the sign still tells which limit is
	// expected.
	const T expected = in_range ? static_cast<T>(reference) : (reference > 0 ? max : min);
	int error = in_range ? kSentinel : ERANGE;
	// For int, "2147483648x" expects ERANGE, while "-2147483649x" and "12abc" expect EINVAL.
	if (*end != '\0')
		error = (!in_range && reference > 0) ? ERANGE : EINVAL;
	const Checked<T> got = parse<T>(text.c_str());
	ASSERT_EQ(got.value, expected) << '"' << text << '"';
	ASSERT_EQ(got.error, error) << '"' << text << '"';
}

TEST(Parse, AgreesWithStrtolOnRandomTexts)
{
	std::mt19937_64 rng(0x9abc);
	for (int i = 0; i < 100000; ++i)
	{
		const std::string text = random_decimal_text(rng);
		check_against_strtol<int>(text);
		check_against_strtol<long>(text);
		// The ASSERTs in the helper end only the helper, so the loop has to stop here.
		if (HasFatalFailure())
			return;
	}
}

// ------------------------------------------------- decimal length, maximum

TEST(DecimalLength, EdgeCases)
{
	const struct
	{
		int n;
		size_t expected;
	} cases[] = {
		{0, 1}, {9, 1}, {10, 2}, {-1, 2}, {-9, 2}, {-10, 3},
		{99, 2}, {100, 3}, {INT_MAX, 10}, {INT_MIN, 11}, {INT_MIN + 1, 11},
	};
	// The minus sign counts as a character: -10 gives 3, and INT_MIN gives 11, its ten digits and
	// the sign.
	for (const auto &c : cases)
		EXPECT_EQ(i_drep_len(c.n), c.expected) << c.n;
}

TEST(DecimalLength, MatchesFormattedLength)
{
	std::mt19937_64 rng(0xdef0);
	for (int i = 0; i < 100000; ++i)
	{
		// Random magnitudes, so every length from 1 to 11 turns up.
		const int n = static_cast<int>(static_cast<std::uint32_t>(rng()) >> (rng() % 32));
		// The longest text, "-2147483648", needs 12 bytes with its NUL, so snprintf never cuts it.
		char text[16];
		const int length = snprintf(text, sizeof text, "%d", n);
		ASSERT_EQ(i_drep_len(n), static_cast<size_t>(length)) << n;
	}
}

TEST(MaxUint, EdgeCases)
{
	// Set once for all the calls below, so the check at the end notices if one of them changed
	// errno.
	errno = kSentinel;
	EXPECT_EQ(zu_max_uint(0, nullptr), 0u);  // the array is not read
	// A signed comparison would see 4294967295 as -1 and return 7.
	unsigned int mixed[] = {3, 4294967295u, 7};
	EXPECT_EQ(zu_max_uint(3, mixed), 4294967295u);
	unsigned int zeros[] = {0, 0, 0, 0};
	EXPECT_EQ(zu_max_uint(4, zeros), 0u);
	// The maximum in the last place shows that the scan reaches the final element, and its top bit
	// again needs an unsigned comparison.
	unsigned int last[] = {1, 2, 3, 2147483648u};
	EXPECT_EQ(zu_max_uint(4, last), 2147483648u);
	EXPECT_EQ(zu_max_uint(3, last), 3u);  // len bounds the scan
	unsigned int single[] = {42};
	EXPECT_EQ(zu_max_uint(1, single), 42u);
	EXPECT_EQ(errno, kSentinel);
}

}  // namespace
