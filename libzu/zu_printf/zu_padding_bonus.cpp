// Width padding shared by every conversion: fill in front of a
// right-justified field (blanks, or zeros where the conversion allows them)
// and blanks behind a left-justified one.
#include "zu_printf_private.h"

namespace {

// Fill characters needed to bring len up to the width; never negative.
// Computed wide, so a text longer than INT_MAX cannot wrap into padding.
long long fill_count(const t_arglist *arglist, size_t len)
{
	if (len > 0x7fffffffu)
		return 0;
	const long long n = static_cast<long long>(arglist->width_mini) - static_cast<long long>(len);
	return n > 0 ? n : 0;
}

int append_fill(t_vector *vec, char fill, long long count)
{
	for (long long k = 0; k < count; ++k)
		if (zu_vector_pushback(vec, fill) == nullptr)
			return -1;
	return static_cast<int>(count);
}

}  // namespace

namespace zu::printf_detail {

bool append_zeros(t_vector *vec, long long count)
{
	return append_fill(vec, '0', count) >= 0;
}

}  // namespace zu::printf_detail

extern "C" int padding_if_needed_before(t_arglist *arglist, char caller, size_t len, t_vector *vec)
{
	const long long n = fill_count(arglist, len);
	if (n == 0 || arglist->flag_justified_left)
		return 0;
	const bool zero_fill = arglist->flag_zero && caller != 'c' && caller != 'p'
		&& caller != 's' && arglist->precision < 0;
	return append_fill(vec, zero_fill ? '0' : ' ', n);
}

extern "C" int padding_if_needed_after(t_arglist *arglist, char caller, size_t len, t_vector *vec)
{
	(void)caller;
	const long long n = fill_count(arglist, len);
	if (n == 0 || !arglist->flag_justified_left)
		return 0;
	return append_fill(vec, ' ', n);
}
