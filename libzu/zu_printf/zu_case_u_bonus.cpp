// The u conversion: unsigned decimal with precision zeros and width.
#include <cstdlib>

#include "zu_printf_private.h"

using namespace zu::printf_detail;

// Makes the digit text first, then appends padding, zeros and digits in that order; the first
// failure ends the chain with 0, leaving earlier output in vec.
extern "C" int zu_case_u_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	char *digits = unsigned_digit_text(va_arg(*args, unsigned int), arglist->precision, nullptr);
	if (digits == nullptr)
		return 0;
	const long long length = static_cast<long long>(zu_strlen(digits));
	// For 42 with precision 5, length is 2 and field 5, so three zeros precede the digits.
	const long long field = arglist->precision > length ? arglist->precision : length;
	const bool ok = padding_if_needed_before(arglist, 'u', static_cast<size_t>(field), vec) >= 0
		&& append_zeros(vec, field - length)
		&& zu_vector_concat(vec, digits, static_cast<size_t>(length)) != nullptr
		&& padding_if_needed_after(arglist, 'u', static_cast<size_t>(field), vec) >= 0;
	free(digits);
	return ok;
}
