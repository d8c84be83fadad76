// Private to the formatted output: pieces that several conversions share.
#ifndef ZU_PRINTF_PRIVATE_H
#define ZU_PRINTF_PRIVATE_H

#include <cstddef>
#include <cstdlib>

#include "zu_printf_bonus.h"

namespace zu::printf_detail {

// Offset of the conversion character of the directive at str, found
// without taking any value from an argument list.
[[nodiscard]] size_t conversion_offset(const char *str);

// Parses the directive at str into *arglist, taking one int from *args for
// each '*' (none when args is null). Allocates nothing.
void parse_directive(const char *str, va_list *args, t_arglist *arglist);

constexpr const char *kLowerHexDigits = "0123456789abcdef";
constexpr const char *kUpperHexDigits = "0123456789ABCDEF";

// The record of a directive without flags, width or precision: the
// plain conversions that need one behave as the flagged ones under it.
inline constexpr t_arglist kNoDirective{0, -1, 0, 0, 0, 0, 0, 0};

// Appends all of a conversion's temporary text and frees it; false when the
// text could not be made (null) or the append failed.
[[nodiscard]] inline bool append_text(t_vector *vec, char *text)
{
	if (text == nullptr)
		return false;
	const bool ok = zu_vector_concat(vec, text, zu_strlen(text)) != nullptr;
	free(text);
	return ok;
}

// Appends count '0' characters one at a time; false when an append fails.
[[nodiscard]] bool append_zeros(t_vector *vec, long long count);

// Digit text of an unsigned value: decimal when digits is null, else in that
// digit set. A zero with precision 0 gives the empty text.
[[nodiscard]] char *unsigned_digit_text(unsigned int value, int precision, const char *digits);

// The x and X conversions, which differ only in digit set, prefix and the
// caller character handed to the padding.
int case_hex(t_vector *vec, va_list *args, t_arglist *arglist,
	const char *digits, const char *prefix, char caller);

}  // namespace zu::printf_detail

#endif
