// Address to sixteen hexadecimal digits. Each nibble is mapped to both
// candidate codes ('0' + v and 'a' - 10 + v) and the right one is picked by
// comparing v with 9, all sixteen at once in one SSE2 register.
#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>

#include "libzu.h"

extern "C" void zu_convert_to_hexa(char c, char *hex_buff)
{
	const unsigned int byte = static_cast<unsigned char>(c);
	const unsigned int high = byte >> 4;
	const unsigned int low = byte & 0xf;
	hex_buff[0] = static_cast<char>(high + (high > 9 ? 0x57 : 0x30));
	hex_buff[1] = static_cast<char>(low + (low > 9 ? 0x57 : 0x30));
}

extern "C" char *zu_addr_to_strhex(void *addr)
{
	char *text = static_cast<char *>(malloc(17));
	if (text == nullptr)
		return nullptr;
	const uint64_t value = reinterpret_cast<uintptr_t>(addr);
	// Bytes most significant first, then split into high and low nibbles
	// interleaved, so lane 2k holds the high nibble of byte k.
	const uint64_t swapped = __builtin_bswap64(value);
	const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(swapped));
	const __m128i mask = _mm_set1_epi8(0x0f);
	const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
	const __m128i low = _mm_and_si128(bytes, mask);
	const __m128i nibbles = _mm_unpacklo_epi8(high, low);
	const __m128i is_letter = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
	const __m128i digits = _mm_add_epi8(nibbles,
		_mm_or_si128(_mm_and_si128(is_letter, _mm_set1_epi8(0x57)),
			_mm_andnot_si128(is_letter, _mm_set1_epi8(0x30))));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(text), digits);
	text[16] = '\0';
	return text;
}
