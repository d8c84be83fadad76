// long helpers: the checked decimal parser for long, the same algorithm as
// the int form.
#include "libzu.h"
#include "zu_parse_decimal.h"

extern "C" long zu_atole(const char *nptr)
{
	return zu::detail::parse_decimal<long>(nptr);
}
