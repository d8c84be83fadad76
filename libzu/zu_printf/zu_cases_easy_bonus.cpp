// The c and % conversions, and i, which is d under a second name.
#include "zu_printf_private.h"

extern "C" int zu_case_c_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	if (padding_if_needed_before(arglist, 'c', 1, vec) < 0)
		return 0;
	const char c = static_cast<char>(va_arg(*args, int));
	if (zu_vector_pushback(vec, c) == nullptr)
		return 0;
	return padding_if_needed_after(arglist, 'c', 1, vec) >= 0;
}

extern "C" int zu_case_percent_bonus(t_vector *vec)
{
	return zu_vector_pushback(vec, '%') != nullptr;
}

extern "C" int zu_case_i_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	return zu_case_d_bonus(vec, args, arglist);
}
