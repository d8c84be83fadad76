// zu_utoa: unsigned decimal text, sized exactly before it is written.
#include <cstdlib>

#include "libzu.h"
#include "zu_digits.h"

namespace zu::detail {

size_t nb_digits(unsigned int n)
{
	size_t digits = 1;
	while (n >= 10)
	{
		n /= 10;
		++digits;
	}
	return digits;
}

// The recursion levels share position, and each writes after the deeper one returns: 123 descends
// to 1, then writes 1, 2, 3.
void recursive_utoa(unsigned int n, char *text, size_t *position)
{
	if (n >= 10)
		recursive_utoa(n / 10, text, position);
	text[(*position)++] = static_cast<char>('0' + n % 10);
}

}  // namespace zu::detail

extern "C" char *zu_utoa(unsigned int n)
{
	if (n == 0)
		return zu_strdup("0");
	// nb_digits must match the number of characters recursive_utoa writes; the extra byte holds
	// the terminator.
	char *text = static_cast<char *>(malloc(zu::detail::nb_digits(n) + 1));
	if (text == nullptr)
		return nullptr;
	size_t position = 0;
	zu::detail::recursive_utoa(n, text, &position);
	text[position] = '\0';
	return text;
}
