/*
 * libzu: the utility library linked into the allocator.
 *
 * Basic memory, character and string routines, number-to-text helpers,
 * checked arithmetic and parsing, and the singly linked list. Every routine
 * that makes text or a node returns a block from malloc that the caller
 * releases with free. Valid C and C++.
 */
#ifndef LIBZU_H
#define LIBZU_H

#include <stddef.h>

#if defined(__GNUC__)
#define ZU_NODISCARD __attribute__((warn_unused_result))
#else
#define ZU_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic memory, character and string routines ---------------------- */

/* Copies exactly n bytes between regions that do not overlap. Never
 * allocates and takes no lock: realloc calls it while holding its mutex. */
void *zu_memcpy(void *dst, const void *src, size_t n);
void zu_bzero(void *start, size_t n);
/* count * size zeroed bytes from malloc; null when the product overflows or
 * memory runs out. */
ZU_NODISCARD void *zu_calloc(size_t count, size_t size);
size_t zu_strlen(const char *str);
ZU_NODISCARD char *zu_strdup(const char *str);
int zu_strcmp(const char *s1, const char *s2);
/* Non-zero exactly for '0'..'9'; 0 for every other value, negatives too. */
int zu_isdigit(int c);
/* Non-zero for ' ', '\t', '\n', '\v', '\f' and '\r'. */
int zu_isspace(char c);
/* Decimal text of n with a leading '-' for negative values (INT_MIN too). */
ZU_NODISCARD char *zu_itoa(int n);
/* Skips white space, takes one optional sign, then the run of digits.
 * A value beyond the int range saturates at INT_MAX or INT_MIN. When
 * overflow is not null it receives 1 if the value saturated, else 0. */
int zu_atoi(const char *str, int *overflow);

/* ---- number-to-text helpers -------------------------------------------- */

/* Decimal digits of n, most significant first, "0" for 0. */
ZU_NODISCARD char *zu_utoa(unsigned int n);
/* Digits of unsigned_nbr in the digit set base (its length is the radix).
 * Null for a set with fewer than two characters, a repeated character, a
 * '+' or '-', or a byte of 128 or more; null when memory runs out. */
ZU_NODISCARD char *zu_utoa_base(unsigned int unsigned_nbr, char *base);
/* Sixteen lowercase hexadecimal digits of addr, with leading zeros. */
ZU_NODISCARD char *zu_addr_to_strhex(void *addr);
/* Two lowercase hexadecimal digits of the byte c into hex_buff[0..1]. */
void zu_convert_to_hexa(char c, char *hex_buff);
/* Number of leading characters of str equal to c; 0 when c is NUL. */
size_t zu_strnonchr(char *str, char c);

/* ---- checked arithmetic ------------------------------------------------- */

/* Exact result, or the limit on the side of the true result with errno set
 * to ERANGE. errno is never cleared. */
ZU_NODISCARD int safe_int_add(int a, int b);
ZU_NODISCARD int safe_int_sub(int a, int b);
ZU_NODISCARD int safe_int_mul(int a, int b);
ZU_NODISCARD long safe_long_add(long a, long b);
ZU_NODISCARD long safe_long_sub(long a, long b);
ZU_NODISCARD long safe_long_mul(long a, long b);

/* ---- number parsing and scanning ---------------------------------------- */

/* Decimal text after optional white space and one optional sign. The result
 * is the value of the digits read, saturated like the arithmetic above.
 * errno is only written, and holds the last of: EINVAL (no digit), ERANGE
 * (overflow while reading digits), EINVAL (text after the digits), ERANGE
 * (a positive value above the maximum). */
ZU_NODISCARD int zu_atoie(const char *nptr);
ZU_NODISCARD long zu_atole(const char *nptr);
/* Characters of n in decimal, a leading '-' counted. */
ZU_NODISCARD size_t i_drep_len(int n);
/* Largest of the len elements of a (unsigned comparison), 0 when len is 0;
 * a is not read when len is 0. */
ZU_NODISCARD unsigned int zu_max_uint(size_t len, unsigned int *a);

/* ---- singly linked list ------------------------------------------------- */

typedef struct s_list
{
	void			*content;
	struct s_list	*next;
}	t_list;

ZU_NODISCARD t_list *zu_lstnew(void *content);
void zu_lstadd_front(t_list **lst, t_list *node);
void zu_lstadd_back(t_list **lst, t_list *node);
t_list *zu_lstlast(t_list *lst);
t_list *zu_lstat(t_list *lst, size_t i);
int zu_lstsize(t_list *lst);
void zu_lstiter(t_list *lst, void (*f)(void *));
ZU_NODISCARD t_list *zu_lstmap(t_list *lst, void *(*f)(void *), void (*del)(void *));
void zu_lstdelone(t_list *lst, void (*del)(void *));
void zu_lstclear(t_list **lst, void (*del)(void *));

#ifdef __cplusplus
}
#endif

#endif
