// Elementary string routines.
#include <cstdlib>

#include "libzu.h"

extern "C" size_t zu_strlen(const char *str)
{
	size_t length = 0;
	while (str[length] != '\0')
		++length;
	return length;
}

extern "C" char *zu_strdup(const char *str)
{
	const size_t length = zu_strlen(str);
	char *copy = static_cast<char *>(malloc(length + 1));
	if (copy == nullptr)
		return nullptr;
	// Copying length + 1 bytes brings the terminator along.
	zu_memcpy(copy, str, length + 1);
	return copy;
}

// Bytes compare as unsigned, like the C library's strcmp.
extern "C" int zu_strcmp(const char *s1, const char *s2)
{
	// Testing only s1 for its end suffices: if s2 ends first, its NUL differs from s1's byte and
	// stops the loop.
	size_t i = 0;
	while (s1[i] != '\0' && s1[i] == s2[i])
		++i;
	return static_cast<unsigned char>(s1[i]) - static_cast<unsigned char>(s2[i]);
}
