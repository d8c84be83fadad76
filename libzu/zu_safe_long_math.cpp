// Checked long arithmetic: saturating add, subtract and multiply that report
// overflow through errno. The algorithm is shared with the int forms.
#include "libzu.h"
#include "zu_safe_math.h"

static_assert(sizeof(long) == 8, "the long forms work on 64-bit long");

extern "C" long safe_long_add(long a, long b)
{
	return zu::detail::checked_add(a, b);
}

extern "C" long safe_long_sub(long a, long b)
{
	return zu::detail::checked_sub(a, b);
}

extern "C" long safe_long_mul(long a, long b)
{
	return zu::detail::checked_mul(a, b);
}
