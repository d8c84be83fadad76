// Private to libzu: the decimal parser behind zu_atoie and zu_atole, written
// once for both widths.
//
// The value is accumulated as a negative number through the checked
// arithmetic, so the magnitude of the minimum is reachable, and turned
// positive only at the end. errno is only ever written, and ends up holding
// the last of: EINVAL for no digit after the optional sign, ERANGE for
// overflow while accumulating, EINVAL for text after the digits, ERANGE for
// a positive value one above the maximum or more.
#ifndef ZU_PARSE_DECIMAL_H
#define ZU_PARSE_DECIMAL_H

#include <cerrno>
#include <cstddef>

#include "libzu.h"
#include "zu_safe_math.h"

namespace zu::detail {

template <checked_integer T>
[[nodiscard]] T parse_decimal(const char *nptr)
{
	size_t i = 0;
	while (zu_isspace(nptr[i]))
		++i;
	// The accumulated value is negative: -1 turns it into the positive result.
	T mult = -1;
	if (nptr[i] == '+' || nptr[i] == '-')
	{
		if (nptr[i] == '-')
			mult = 1;
		++i;
	}
	if (!zu_isdigit(nptr[i]))
		errno = EINVAL;
	T n = 0;
	for (; zu_isdigit(nptr[i]); ++i)
		n = checked_sub(checked_mul(n, T{10}), static_cast<T>(nptr[i] - '0'));
	if (nptr[i] != '\0')
		errno = EINVAL;
	return checked_mul(n, mult);
}

}  // namespace zu::detail

#endif
