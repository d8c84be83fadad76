// The x conversion: lowercase hexadecimal.
#include "zu_printf_private.h"

extern "C" int zu_case_x_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	return zu::printf_detail::case_hex(vec, args, arglist,
		zu::printf_detail::kLowerHexDigits, "0x", 'x');
}
