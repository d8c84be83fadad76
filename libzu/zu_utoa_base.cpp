// zu_utoa_base: an unsigned value in the positional system whose digits are
// the characters of base. Digits are built backwards in a fixed 32-byte area
// (the length of the largest value in base 2) and copied out once.
#include <cstdlib>

#include "zu_vector.h"

namespace {

constexpr size_t kMarkCount = 128;
constexpr size_t kDigitArea = 32;

// A valid set has at least two characters, no repeats, no sign, and only
// 7-bit characters (a byte of 128 or more has no mark and is refused).
[[nodiscard]] bool zu_is_ok_base(const char *base)
{
	unsigned char marks[kMarkCount];
	zu_bzero(marks, sizeof marks);
	size_t count = 0;
	for (; base[count] != '\0'; ++count)
	{
		const unsigned char c = static_cast<unsigned char>(base[count]);
		if (c >= kMarkCount || marks[c] != 0 || c == '+' || c == '-')
			return false;
		marks[c] = 1;
	}
	return count >= 2;
}

[[nodiscard]] bool zu_put_ok_base(unsigned int value, const char *base, t_vector *vec)
{
	char area[kDigitArea] = {};
	if (value == 0)
		return zu_vector_pushback(vec, base[0]) != nullptr;
	const unsigned int radix = static_cast<unsigned int>(zu_strlen(base));
	size_t i = kDigitArea;
	while (value != 0)
	{
		area[--i] = base[value % radix];
		value /= radix;
	}
	return zu_vector_concat(vec, area + i, kDigitArea - i) != nullptr;
}

}  // namespace

extern "C" char *zu_utoa_base(unsigned int unsigned_nbr, char *base)
{
	t_vector *vec = zu_create_vector(2);
	if (vec == nullptr)
		return nullptr;
	char *text = nullptr;
	if (zu_is_ok_base(base) && zu_put_ok_base(unsigned_nbr, base, vec))
		text = zu_vtoc(vec);
	zu_free_vector(&vec);
	return text;
}
