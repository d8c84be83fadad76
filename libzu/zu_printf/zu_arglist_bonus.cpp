// Parsing of one conversion directive: flags, width, precision.
// No step fails on bad text; a malformed directive simply ends at a
// character that the dispatcher does not know.
#include <cstdlib>

#include "zu_printf_private.h"

namespace {

// A run of digits as an int; 0 when text does not start with a digit.
int digits_value(const char *text)
{
	return zu_isdigit(text[0]) ? zu_atoi(text, nullptr) : 0;
}

bool set_flag(t_arglist *arglist, char c)
{
	switch (c)
	{
	case ' ': arglist->flag_space = 1; return true;
	case '#': arglist->flag_hashtag = 1; return true;
	case '+': arglist->flag_plus = 1; return true;
	case '-': arglist->flag_justified_left = 1; return true;
	case '0': arglist->flag_zero = 1; return true;
	default: return false;
	}
}

}  // namespace

namespace zu::printf_detail {

// The grammar, once: with args null, a '*' takes no value and counts as 0.
void parse_directive(const char *str, va_list *args, t_arglist *arglist)
{
	*arglist = t_arglist{0, -1, 0, 0, 0, 0, 0, 0};
	size_t i = str[0] == '%' ? 1 : 0;
	while (set_flag(arglist, str[i]))
		++i;
	if (zu_isdigit(str[i]))
	{
		arglist->width_mini = digits_value(str + i);
		while (zu_isdigit(str[i]))
			++i;
	}
	else if (str[i] == '*')
	{
		arglist->width_mini = args != nullptr ? va_arg(*args, int) : 0;
		++i;
	}
	if (str[i] == '.')
	{
		++i;
		if (str[i] == '*')
		{
			arglist->precision = args != nullptr ? va_arg(*args, int) : 0;
			++i;
		}
		else
			arglist->precision = digits_value(str + i);
		while (zu_isdigit(str[i]))
			++i;
	}
	arglist->size_of_argument_string = static_cast<int>(i);
	if (arglist->precision >= 0 || arglist->flag_justified_left)
		arglist->flag_zero = 0;
	if (arglist->flag_plus)
		arglist->flag_space = 0;
}

size_t conversion_offset(const char *str)
{
	t_arglist arglist;
	parse_directive(str, nullptr, &arglist);
	return static_cast<size_t>(arglist.size_of_argument_string);
}

}  // namespace zu::printf_detail

extern "C" t_arglist *zu_create_arglist(const char *str, va_list *args)
{
	t_arglist *arglist = static_cast<t_arglist *>(malloc(sizeof(t_arglist)));
	if (arglist == nullptr)
		return nullptr;
	zu::printf_detail::parse_directive(str, args, arglist);
	return arglist;
}
