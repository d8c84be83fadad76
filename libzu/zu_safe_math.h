// Private to libzu: checked addition, subtraction and multiplication, written
// once for every signed width. The int and long entry points are thin
// wrappers over these templates.
//
// Overflow is decided before the operation by comparing one operand with a
// limit derived from the other, so the wrapped operation is never evaluated
// and no wider type is needed. On overflow the result saturates at the limit
// on the side of the true result and errno becomes ERANGE; otherwise errno
// is left exactly as it was.
#ifndef ZU_SAFE_MATH_H
#define ZU_SAFE_MATH_H

#include <cerrno>
#include <limits>
#include <type_traits>

namespace zu::detail {

template <typename T>
concept checked_integer = std::is_integral_v<T> && std::is_signed_v<T>;

template <checked_integer T>
[[nodiscard]] T overflowed(T limit)
{
	errno = ERANGE;
	return limit;
}

template <checked_integer T>
[[nodiscard]] T checked_add(T a, T b)
{
	constexpr T max = std::numeric_limits<T>::max();
	constexpr T min = std::numeric_limits<T>::min();
	if (b >= 0 && a > max - b)
		return overflowed(max);
	if (b < 0 && a < min - b)
		return overflowed(min);
	return a + b;
}

template <checked_integer T>
[[nodiscard]] T checked_sub(T a, T b)
{
	constexpr T max = std::numeric_limits<T>::max();
	constexpr T min = std::numeric_limits<T>::min();
	if (b >= 0 && a < min + b)
		return overflowed(min);
	if (b < 0 && a > max + b)
		return overflowed(max);
	return a - b;
}

template <checked_integer T>
[[nodiscard]] T checked_mul(T a, T b)
{
	constexpr T max = std::numeric_limits<T>::max();
	constexpr T min = std::numeric_limits<T>::min();
	if (a > 0 && b > 0)
	{
		if (a > max / b)
			return overflowed(max);
	}
	else if (a < 0 && b > 0)
	{
		if (a < min / b)
			return overflowed(min);
	}
	else if (a < 0 && b < 0)
	{
		// max / min truncates to 0, so with b == min every negative a
		// overflows; with b == -1 only a == min does.
		if (a < max / b)
			return overflowed(max);
	}
	else if (a > 0 && b <= -2)
	{
		// b == -1 is left out: a positive a never overflows there, and
		// min / -1 would itself overflow.
		if (a > min / b)
			return overflowed(min);
	}
	return a * b;
}

}  // namespace zu::detail

#endif
