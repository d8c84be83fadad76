// zu_atoi: the lenient decimal reader of the formatted output's widths and
// precisions. Unlike zu_atoie it never touches errno; it saturates instead.
#include <climits>

#include "libzu.h"

extern "C" int zu_atoi(const char *str, int *overflow)
{
	size_t i = 0;
	while (zu_isspace(str[i]))
		++i;
	bool negative = false;
	if (str[i] == '+' || str[i] == '-')
		negative = (str[i++] == '-');
	// Accumulate towards the negative side, which holds INT_MIN.
	int value = 0;
	bool saturated = false;
	for (; zu_isdigit(str[i]); ++i)
	{
		const int digit = str[i] - '0';
		if (saturated)
			continue;
		if (value < (INT_MIN + digit) / 10)
			saturated = true;
		else
			value = value * 10 - digit;
	}
	if (!saturated && !negative && value == INT_MIN)
		saturated = true;
	if (overflow != nullptr)
		*overflow = saturated ? 1 : 0;
	if (saturated)
		return negative ? INT_MIN : INT_MAX;
	return negative ? value : -value;
}
