// Character classes in the "C" locale, independent of the process locale.
#include "libzu.h"

extern "C" int zu_isdigit(int c)
{
	return c >= '0' && c <= '9';
}

extern "C" int zu_isspace(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}
