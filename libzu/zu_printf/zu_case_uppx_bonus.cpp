// The X conversion: uppercase hexadecimal.
#include "zu_printf_private.h"

extern "C" int zu_case_upperx_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	return zu::printf_detail::case_hex(vec, args, arglist,
		zu::printf_detail::kUpperHexDigits, "0X", 'X');
}
