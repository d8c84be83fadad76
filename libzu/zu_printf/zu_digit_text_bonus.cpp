// The digit text of the unsigned conversions (u, x, X), made by the same
// number-to-text helpers that the plain conversions use.
#include "zu_printf_private.h"

namespace zu::printf_detail {

char *unsigned_digit_text(unsigned int value, int precision, const char *digits)
{
	if (value == 0 && precision == 0)
		return zu_strdup("");
	if (digits == nullptr)
		return zu_utoa(value);
	return zu_utoa_base(value, const_cast<char *>(digits));
}

}  // namespace zu::printf_detail
