// Plain conversions without a directive: x, X, d and i. Each appends the
// whole text of its value as the shared number-to-text helpers make it.
#include "zu_printf_private.h"

using namespace zu::printf_detail;

extern "C" int zu_case_x(t_vector *vec, va_list *args)
{
	return append_text(vec,
		zu_utoa_base(va_arg(*args, unsigned int), const_cast<char *>(kLowerHexDigits)));
}

extern "C" int zu_case_upperx(t_vector *vec, va_list *args)
{
	return append_text(vec,
		zu_utoa_base(va_arg(*args, unsigned int), const_cast<char *>(kUpperHexDigits)));
}

extern "C" int zu_case_d(t_vector *vec, va_list *args)
{
	return append_text(vec, zu_itoa(va_arg(*args, int)));
}

extern "C" int zu_case_i(t_vector *vec, va_list *args)
{
	return zu_case_d(vec, args);
}
