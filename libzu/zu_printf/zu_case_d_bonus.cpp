// The d conversion (and i, which forwards here): a signed int with sign
// flags, precision, zero fill, width and justification. It only sequences
// the steps, and frees the digit text on every path.
#include <cstdlib>

#include "zu_printf_private.h"

extern "C" int zu_case_d_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	const int value = va_arg(*args, int);
	// Made before the precision is changed: only a precision written in
	// the directive can make a zero vanish.
	char *text = init_str_to_cat(arglist, static_cast<unsigned int>(value));
	if (text == nullptr)
		return 0;
	convert_precision_if_flag_zero(arglist, value);
	int size = static_cast<int>(zu_strlen(text)) - (value < 0 ? 1 : 0);
	const int leading = (size >= arglist->precision || arglist->precision < 0)
		? zu_handle_if_not_precision(arglist, value, vec, &size)
		: zu_handle_if_precision(arglist, value, vec, &size);
	const int ok = leading && zu_handle_concat_and_padding(arglist, text, vec, size);
	free(text);
	return ok;
}
