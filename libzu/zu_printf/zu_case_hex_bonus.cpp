// The x and X conversions, written once: digit set, prefix and caller
// character are the only differences. The "0x" prefix is printed only with
// '#' and a nonzero value; with zero fill it stands in front of the zeros.
#include <cstdlib>

#include "zu_printf_private.h"

namespace zu::printf_detail {

namespace {

// Leading padding and the prefix, in the order the fill calls for.
bool handle_padding_and_prefix(t_vector *vec, t_arglist *arglist, const char *prefix,
	bool with_prefix, long long field, char caller)
{
	if (with_prefix && arglist->flag_zero && zu_vector_concat(vec, prefix, 2) == nullptr)
		return false;
	if (padding_if_needed_before(arglist, caller, static_cast<size_t>(field), vec) < 0)
		return false;
	if (with_prefix && !arglist->flag_zero && zu_vector_concat(vec, prefix, 2) == nullptr)
		return false;
	return true;
}

bool apply_precision_padding(t_vector *vec, const t_arglist *arglist, long long length)
{
	return arglist->precision <= length || append_zeros(vec, arglist->precision - length);
}

}  // namespace

int case_hex(t_vector *vec, va_list *args, t_arglist *arglist,
	const char *digits, const char *prefix, char caller)
{
	const unsigned int value = va_arg(*args, unsigned int);
	char *text = unsigned_digit_text(value, arglist->precision, digits);
	if (text == nullptr)
		return 0;
	const long long length = static_cast<long long>(zu_strlen(text));
	const bool with_prefix = arglist->flag_hashtag && value != 0;
	const long long field = (arglist->precision > length ? arglist->precision : length)
		+ (with_prefix ? 2 : 0);
	const bool ok = handle_padding_and_prefix(vec, arglist, prefix, with_prefix, field, caller)
		&& apply_precision_padding(vec, arglist, length)
		&& zu_vector_concat(vec, text, static_cast<size_t>(length)) != nullptr;
	free(text);
	return ok && padding_if_needed_after(arglist, caller, static_cast<size_t>(field), vec) >= 0;
}

}  // namespace zu::printf_detail
