// Plain conversions without a directive: c, %, s, p and u. c, % and s
// are their flagged twins under a record without flags, width or precision,
// which gives the same text on every path. p stays apart: its "0x" goes in
// before the digits are made, so it is left behind when they cannot be.
#include <cstdlib>

#include "zu_printf_private.h"

using zu::printf_detail::kNoDirective;

extern "C" int zu_case_c(t_vector *vec, va_list *args)
{
	t_arglist record = kNoDirective;
	return zu_case_c_bonus(vec, args, &record);
}

extern "C" int zu_case_percent(t_vector *vec)
{
	return zu_case_percent_bonus(vec);
}

extern "C" int zu_case_s(t_vector *vec, va_list *args)
{
	t_arglist record = kNoDirective;
	return zu_case_s_bonus(vec, args, &record);
}

extern "C" int zu_case_p(t_vector *vec, va_list *args)
{
	void *pointer = va_arg(*args, void *);
	if (pointer == nullptr)
		return zu_vector_concat(vec, "(nil)", 5) != nullptr;
	if (zu_vector_concat(vec, "0x", 2) == nullptr)
		return 0;
	char *text = zu_addr_to_strhex(pointer);
	if (text == nullptr)
		return 0;
	const char *digits = text + zu_strnonchr(text, '0');
	const bool ok = zu_vector_concat(vec, digits, zu_strlen(digits)) != nullptr;
	free(text);
	return ok;
}

extern "C" int zu_case_u(t_vector *vec, va_list *args)
{
	return zu::printf_detail::append_text(vec, zu_utoa(va_arg(*args, unsigned int)));
}
