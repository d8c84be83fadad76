// Private to libzu: the decimal digit writer shared by zu_utoa and zu_itoa,
// so that unsigned and signed decimal text come from one piece of code.
#ifndef ZU_DIGITS_H
#define ZU_DIGITS_H

#include <cstddef>

namespace zu::detail {

// Number of decimal digits of n (1 for 0).
[[nodiscard]] size_t nb_digits(unsigned int n);

// Writes the digits of n at text[*position], most significant first, and
// advances *position past them. At most ten levels deep.
void recursive_utoa(unsigned int n, char *text, size_t *position);

}  // namespace zu::detail

#endif
