// Bitmaps over the 16-byte units of a zone: bit i of a map is bit i % 64
// of word i / 64, so address order is bit order and "the lowest" or "the
// highest below" is a count of zeros on one word. A summary keeps one bit
// per word that is not zero, so a search skips empty words without
// looking at them.
#ifndef ZU_INDEX_BIT_WORDS_H
#define ZU_INDEX_BIT_WORDS_H

#include <cstddef>
#include <cstdint>

namespace zu::index {

// What a search returns when no bit is set.
constexpr uint32_t kNoUnit = UINT32_MAX;

namespace bits {

// The word must not be zero.
[[nodiscard]] inline uint32_t lowest(uint64_t word)
{
	return static_cast<uint32_t>(__builtin_ctzll(word));
}
[[nodiscard]] inline uint32_t highest(uint64_t word)
{
	return static_cast<uint32_t>(63 - __builtin_clzll(word));
}
// The bits below bit (0 to 63).
[[nodiscard]] inline uint64_t below(uint32_t bit)
{
	return (uint64_t{1} << bit) - 1;
}
// Sets or clears one bit without a branch.
inline void assign(uint64_t &word, uint64_t bit, bool on)
{
	word = (word & ~bit) | (-static_cast<uint64_t>(on) & bit);
}

}  // namespace bits

// kWords words of bits with their summary.
template <size_t kWords>
struct Bitmap
{
	static constexpr size_t kSummaryWords = (kWords + 63) / 64;

	uint64_t words[kWords];
	uint64_t summary[kSummaryWords];

	void set(uint32_t unit)
	{
		const uint32_t w = unit / 64;
		words[w] |= uint64_t{1} << (unit % 64);
		summary[w / 64] |= uint64_t{1} << (w % 64);
	}

	void reset(uint32_t unit)
	{
		const uint32_t w = unit / 64;
		words[w] &= ~(uint64_t{1} << (unit % 64));
		bits::assign(summary[w / 64], uint64_t{1} << (w % 64), words[w] != 0);
	}

	// The highest set bit below unit (unit may be one past the last).
	[[nodiscard]] uint32_t highest_below(uint32_t unit) const
	{
		uint32_t w = unit / 64;
		if (w < kWords)
			if (const uint64_t word = words[w] & bits::below(unit % 64))
				return 64 * w + bits::highest(word);
		// The words below w, through the summary.
		size_t s = w / 64;
		uint64_t marks = s < kSummaryWords ? summary[s] & bits::below(w % 64) : 0;
		while (marks == 0)
		{
			if (s == 0)
				return kNoUnit;
			marks = summary[--s];
		}
		w = static_cast<uint32_t>(64 * s) + bits::highest(marks);
		return 64 * w + bits::highest(words[w]);
	}
};

}  // namespace zu::index

#endif
