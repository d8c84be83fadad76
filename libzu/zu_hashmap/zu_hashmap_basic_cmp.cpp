// Key comparisons of the hash map's cmp type: 0 exactly for equal keys, the
// sign giving the order of the first key against the second.
#include <cstddef>

#include "zu_hashmap_private.h"

namespace {

template <typename T>
int three_way(const void *key1, const void *key2)
{
	const T a = *static_cast<const T *>(key1);
	const T b = *static_cast<const T *>(key2);
	return (a > b) - (a < b);
}

}  // namespace

extern "C" int int_cmp(void *key1, void *key2)
{
	return three_way<int>(key1, key2);
}

extern "C" int uint_cmp(void *key1, void *key2)
{
	return three_way<unsigned int>(key1, key2);
}

extern "C" int sizet_cmp(void *key1, void *key2)
{
	return three_way<size_t>(key1, key2);
}

extern "C" int cmp_uchar(void *key1, void *key2)
{
	return *static_cast<const unsigned char *>(key1) - *static_cast<const unsigned char *>(key2);
}

extern "C" int cmp_str(void *key1, void *key2)
{
	return zu_strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}
