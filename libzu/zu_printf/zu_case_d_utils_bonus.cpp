// The steps of the signed decimal conversion. The sign is written by the
// step before the digits, so the '-' that zu_itoa puts in the digit text is
// skipped when the digits are appended; a zero-filled width has already been
// turned into a precision, so width padding here is always blanks.
#include <climits>

#include "zu_printf_private.h"

namespace {

// '-', '+', ' ' or 0 when the value has no sign character.
char sign_character(const t_arglist *arglist, int nbr)
{
	if (nbr < 0)
		return '-';
	if (arglist->flag_plus)
		return '+';
	if (arglist->flag_space)
		return ' ';
	return '\0';
}

bool append_sign(t_vector *vec, char sign)
{
	return sign == '\0' || zu_vector_pushback(vec, sign) != nullptr;
}

}  // namespace

extern "C" char *init_str_to_cat(t_arglist *arglist, unsigned int nbr)
{
	const int value = static_cast<int>(nbr);
	if (value == 0 && arglist->precision == 0)
		return zu_strdup("");
	return zu_itoa(value);
}

extern "C" void convert_precision_if_flag_zero(t_arglist *arglist, int nbr)
{
	if (arglist->precision >= 0 || arglist->flag_justified_left || !arglist->flag_zero)
		return;
	// Wide, so that a '*' width of INT_MIN cannot overflow; any negative
	// result means no precision.
	const long long precision = static_cast<long long>(arglist->width_mini)
		- (sign_character(arglist, nbr) != '\0' ? 1 : 0);
	arglist->precision = precision < INT_MIN ? INT_MIN : static_cast<int>(precision);
	arglist->width_mini = 0;
}

extern "C" int zu_handle_if_not_precision(t_arglist *arglist, int nbr, t_vector *vec, int *size)
{
	const char sign = sign_character(arglist, nbr);
	if (sign != '\0')
		*size += 1;
	if (padding_if_needed_before(arglist, 'd', static_cast<size_t>(*size), vec) < 0)
		return 0;
	return append_sign(vec, sign);
}

extern "C" int zu_handle_if_precision(t_arglist *arglist, int nbr, t_vector *vec, int *size)
{
	const char sign = sign_character(arglist, nbr);
	const long long field = static_cast<long long>(arglist->precision) + (sign != '\0' ? 1 : 0);
	if (padding_if_needed_before(arglist, 'd', static_cast<size_t>(field), vec) < 0
		|| !append_sign(vec, sign)
		|| !zu::printf_detail::append_zeros(vec, arglist->precision - *size))
		return 0;
	*size = arglist->precision;
	// At INT_MAX zeros the field is as long as any width can ask for.
	if (sign != '\0' && *size < INT_MAX)
		*size += 1;
	return 1;
}

extern "C" int zu_handle_concat_and_padding(t_arglist *arglist, char *str_to_cat, t_vector *vec, int size)
{
	const char *digits = str_to_cat + zu_strnonchr(str_to_cat, '-');
	if (zu_vector_concat(vec, digits, zu_strlen(digits)) == nullptr)
		return 0;
	return padding_if_needed_after(arglist, 'd', static_cast<size_t>(size), vec) >= 0;
}
