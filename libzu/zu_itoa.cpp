// zu_itoa: signed decimal text. The magnitude is taken in unsigned
// arithmetic, so INT_MIN needs no special case.
#include <cstdlib>

#include "libzu.h"
#include "zu_digits.h"

extern "C" char *zu_itoa(int n)
{
	const bool negative = n < 0;
	const unsigned int magnitude =
		negative ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
	const size_t length = zu::detail::nb_digits(magnitude) + (negative ? 1 : 0);
	char *text = static_cast<char *>(malloc(length + 1));
	if (text == nullptr)
		return nullptr;
	size_t position = 0;
	if (negative)
		text[position++] = '-';
	zu::detail::recursive_utoa(magnitude, text, &position);
	text[position] = '\0';
	return text;
}
