/*
 * zu_printf: formatted output to descriptor 1.
 *
 * Conversions: c % s d i u x X p, with the flags '-' '0' '+' ' ' '#', a
 * width and a precision (each a number or '*'). There are no length
 * modifiers. The output of one call is built in a t_vector and written to
 * descriptor 1 before the call returns. Valid C and C++.
 *
 * Where the C library's printf gives the same directive another meaning:
 *   - a negative '*' width pads nothing (C reads it as '-' and the width's
 *     magnitude);
 *   - '%' takes any flags, width and precision (their '*' values too) and
 *     prints one '%', never padded;
 *   - the '0' flag pads c, s and p with blanks;
 *   - p prints "0x" and the digits, or "(nil)", and honours only the width
 *     and '-';
 *   - '#' is ignored by c, s, d, i and u, a precision by c;
 *   - a null s prints "(null)", or nothing when the precision is below 6.
 */
#ifndef ZU_PRINTF_BONUS_H
#define ZU_PRINTF_BONUS_H

#include <stdarg.h>
#include <stddef.h>

#include "zu_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One parsed conversion directive. */
typedef struct s_arglist
{
	int	width_mini;
	int	precision;               /* negative: none */
	int	flag_hashtag;
	int	flag_zero;
	int	flag_justified_left;
	int	flag_space;
	int	flag_plus;
	int	size_of_argument_string; /* offset of the conversion character */
}	t_arglist;

/* Formats to descriptor 1. Returns the number of bytes written, or -1 when
 * memory ran out, the write failed or the bytes, all written, number more
 * than INT_MAX. A directive with an unknown
 * conversion character (a format that ends inside a directive among
 * them) leaves its '%' in the output as a literal character and formatting
 * goes on after it. When memory runs out, what was formatted up to that
 * point is written and formatting stops. */
int zu_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* From here on, what zu_printf formats gathers in buffer (capacity bytes)
 * and goes to descriptor 1 whenever the buffer fills, and at
 * zu_printf_flush; a null buffer restores one write per call. The same
 * bytes come out, in fewer writes. For a caller that prints a great deal
 * while nothing else in the process prints. */
void zu_printf_buffer(char *buffer, size_t capacity);
/* Writes what the buffer holds. 0, or -1 when a write failed since the
 * last flush (zu_printf's own result then said only that its bytes were
 * gathered). */
int zu_printf_flush(void);

/* Parses the directive at str (normally at its '%'), taking one int
 * from *args for each '*'. Null when the record cannot be allocated. */
ZU_NODISCARD t_arglist *zu_create_arglist(const char *str, va_list *args);
/* Parses and converts the directive at str, appending to vec. Returns
 * the offset of its conversion character, or 0 when it was not converted. */
int handle_percent_bonus(const char *str, t_vector *vec, va_list *args);

/* Width padding: the number of fill characters appended, or -1 when
 * memory ran out. caller is the conversion character. */
int padding_if_needed_before(t_arglist *arglist, char caller, size_t len, t_vector *vec);
int padding_if_needed_after(t_arglist *arglist, char caller, size_t len, t_vector *vec);

/* Conversions with flags, width and precision: 1 on success, 0 on failure. */
int zu_case_percent_bonus(t_vector *vec);
int zu_case_c_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_s_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_d_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_i_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_u_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_x_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_upperx_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_p_bonus(t_vector *vec, va_list *args, t_arglist *arglist);
int zu_case_p_bonus_utils(t_vector *vec, char *str_to_cat, t_arglist *arglist);

/* The steps of the signed decimal conversion. */
ZU_NODISCARD char *init_str_to_cat(t_arglist *arglist, unsigned int nbr);
void convert_precision_if_flag_zero(t_arglist *arglist, int nbr);
int zu_handle_if_precision(t_arglist *arglist, int nbr, t_vector *vec, int *size);
int zu_handle_if_not_precision(t_arglist *arglist, int nbr, t_vector *vec, int *size);
int zu_handle_concat_and_padding(t_arglist *arglist, char *str_to_cat, t_vector *vec, int size);

/* Plain conversions: the bare text of the value, no directive. */
int zu_case_c(t_vector *vec, va_list *args);
int zu_case_percent(t_vector *vec);
int zu_case_s(t_vector *vec, va_list *args);
int zu_case_p(t_vector *vec, va_list *args);
int zu_case_u(t_vector *vec, va_list *args);
int zu_case_x(t_vector *vec, va_list *args);
int zu_case_upperx(t_vector *vec, va_list *args);
int zu_case_d(t_vector *vec, va_list *args);
int zu_case_i(t_vector *vec, va_list *args);

#ifdef __cplusplus
}
#endif

#endif
