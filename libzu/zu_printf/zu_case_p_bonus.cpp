// The p conversion: "0x" and the address's hexadecimal digits without
// leading zeros, "(nil)" for null. Only width and '-' apply.
#include <cstdlib>

#include "zu_printf_private.h"

// Writes a pointer as one padded field. The conversion below settles null itself and hands other
// addresses over as heap text, which this helper only borrows.
extern "C" int zu_case_p_bonus_utils(t_vector *vec, char *str_to_cat, t_arglist *arglist)
{
	const char *digits = str_to_cat + zu_strnonchr(str_to_cat, '0');
	const size_t count = zu_strlen(digits);
	// The 2 counts the prefix, so digits "7ffe" make a field of 6 and a width of 10 leaves 4 to
	// pad.
	return padding_if_needed_before(arglist, 'p', count + 2, vec) >= 0
		&& zu_vector_concat(vec, "0x", 2) != nullptr
		&& zu_vector_concat(vec, digits, count) != nullptr
		&& padding_if_needed_after(arglist, 'p', count + 2, vec) >= 0;
}

extern "C" int zu_case_p_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	void *pointer = va_arg(*args, void *);
	if (pointer == nullptr)
		return padding_if_needed_before(arglist, 'p', 5, vec) >= 0
			&& zu_vector_concat(vec, "(nil)", 5) != nullptr
			&& padding_if_needed_after(arglist, 'p', 5, vec) >= 0;
	char *text = zu_addr_to_strhex(pointer);
	if (text == nullptr)
		return 0;
	const int ok = zu_case_p_bonus_utils(vec, text, arglist);
	// Reached whether or not the helper succeeded.
	free(text);
	return ok;
}
