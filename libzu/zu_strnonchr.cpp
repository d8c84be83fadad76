// zu_strnonchr: length of the run of c at the start of str. Strips leading
// zeros and the leading minus sign of digit texts.
#include "libzu.h"

extern "C" size_t zu_strnonchr(char *str, char c)
{
	if (c == '\0')
		return 0;
	size_t count = 0;
	while (str[count] == c)
		++count;
	return count;
}
