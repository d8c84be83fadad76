// Checked int arithmetic: saturating add, subtract and multiply that report
// overflow through errno. The algorithm is shared with the long forms.
#include "libzu.h"
#include "zu_safe_math.h"

extern "C" int safe_int_add(int a, int b)
{
	return zu::detail::checked_add(a, b);
}

extern "C" int safe_int_sub(int a, int b)
{
	return zu::detail::checked_sub(a, b);
}

extern "C" int safe_int_mul(int a, int b)
{
	return zu::detail::checked_mul(a, b);
}
