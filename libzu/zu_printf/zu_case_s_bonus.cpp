// The s conversion. A null pointer prints "(null)", or nothing at all when
// the precision is too small to hold it whole. With a precision, no more
// than that many bytes are read, so the text need not be NUL-terminated.
#include "zu_printf_private.h"

extern "C" int zu_case_s_bonus(t_vector *vec, va_list *args, t_arglist *arglist)
{
	const char *str = va_arg(*args, const char *);
	const char *text = str;
	size_t length;
	if (str == nullptr)
	{
		text = "(null)";
		length = (arglist->precision >= 0 && arglist->precision < 6) ? 0 : 6;
	}
	else
	{
		if (arglist->precision < 0)
			length = zu_strlen(str);
		else
		{
			const size_t limit = static_cast<size_t>(arglist->precision);
			length = 0;
			while (length < limit && str[length] != '\0')
				++length;
		}
	}
	if (padding_if_needed_before(arglist, 's', length, vec) < 0)
		return 0;
	if (zu_vector_concat(vec, text, length) == nullptr)
		return 0;
	return padding_if_needed_after(arglist, 's', length, vec) >= 0;
}
