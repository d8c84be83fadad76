// Dispatch of one conversion directive, and the zu_printf entry that
// copies literal text, dispatches at each '%' and writes the result out.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "libzu.h"
#include "zu_printf_private.h"

namespace {

// The character at the directive's end picks the conversion; any
// other character, NUL included, leaves the directive unconverted.
int convert(char conversion, t_vector *vec, va_list *args, t_arglist *arglist)
{
	switch (conversion)
	{
	case '%': return zu_case_percent_bonus(vec);
	case 'c': return zu_case_c_bonus(vec, args, arglist);
	case 's': return zu_case_s_bonus(vec, args, arglist);
	case 'd': return zu_case_d_bonus(vec, args, arglist);
	case 'i': return zu_case_i_bonus(vec, args, arglist);
	case 'u': return zu_case_u_bonus(vec, args, arglist);
	case 'x': return zu_case_x_bonus(vec, args, arglist);
	case 'X': return zu_case_upperx_bonus(vec, args, arglist);
	case 'p': return zu_case_p_bonus(vec, args, arglist);
	default: return 0;
	}
}

bool is_conversion(char c)
{
	switch (c)
	{
	case '%': case 'c': case 's': case 'd': case 'i': case 'u': case 'x': case 'X': case 'p':
		return true;
	default:
		return false;
	}
}

// Writes all of it, retrying after signals and partial writes.
bool write_all(int fd, const char *data, size_t length)
{
	while (length > 0)
	{
		const ssize_t written = write(fd, data, length);
		if (written < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		data += written;
		length -= static_cast<size_t>(written);
	}
	return true;
}

// The buffer of zu_printf_buffer, if any.
struct Gather
{
	char *buffer;
	size_t capacity;
	size_t used;
	bool failed;
};
Gather g_gather = {nullptr, 0, 0, false};

bool flush_gathered()
{
	const bool ok = write_all(1, g_gather.buffer, g_gather.used);
	g_gather.used = 0;
	if (!ok)
		g_gather.failed = true;
	return ok;
}

// One call's output: straight out, or into the buffer.
bool emit(const char *data, size_t length)
{
	if (g_gather.buffer == nullptr)
		return write_all(1, data, length);
	if (g_gather.used + length > g_gather.capacity && !flush_gathered())
		return false;
	if (length > g_gather.capacity)
		return write_all(1, data, length);
	zu_memcpy(g_gather.buffer + g_gather.used, data, length);
	g_gather.used += length;
	return true;
}

}  // namespace

extern "C" void zu_printf_buffer(char *buffer, size_t capacity)
{
	if (g_gather.buffer != nullptr)
		flush_gathered();
	g_gather = Gather{buffer, capacity, 0, false};
}

extern "C" int zu_printf_flush(void)
{
	if (g_gather.buffer != nullptr)
		flush_gathered();
	const bool failed = g_gather.failed;
	g_gather.failed = false;
	return failed ? -1 : 0;
}

namespace {

// Converts the directive parsed into arglist; the offset of its conversion
// character, or 0 when it was not converted.
int convert_parsed(const char *str, t_vector *vec, va_list *args, t_arglist *arglist)
{
	const int offset = arglist->size_of_argument_string;
	return convert(str[offset], vec, args, arglist) != 0 ? offset : 0;
}

}  // namespace

extern "C" int handle_percent_bonus(const char *str, t_vector *vec, va_list *args)
{
	t_arglist *arglist = zu_create_arglist(str, args);
	if (arglist == nullptr)
		return 0;
	const int offset = convert_parsed(str, vec, args, arglist);
	free(arglist);
	return offset;
}

extern "C" int zu_printf(const char *format, ...)
{
	t_vector *vec = zu_create_vector(64);
	if (vec == nullptr)
		return -1;
	va_list args;
	va_start(args, format);
	bool ok = true;
	size_t i = 0;
	while (ok && format[i] != '\0')
	{
		if (format[i] != '%')
		{
			size_t run = 1;
			while (format[i + run] != '\0' && format[i + run] != '%')
				++run;
			ok = zu_vector_concat(vec, format + i, run) != nullptr;
			i += run;
			continue;
		}
		// The record lives on the stack: nothing can fail between taking
		// the '*' values and converting, so an unknown directive always
		// takes exactly the values of its '*'s.
		t_arglist arglist;
		zu::printf_detail::parse_directive(format + i, &args, &arglist);
		const int offset = convert_parsed(format + i, vec, &args, &arglist);
		if (offset > 0)
			i += static_cast<size_t>(offset) + 1;
		else if (is_conversion(format[i + zu::printf_detail::conversion_offset(format + i)]))
			// A known conversion failed: memory ran out, and whether its
			// value was taken is unknown, so nothing after it can be read.
			ok = false;
		else
		{
			ok = zu_vector_pushback(vec, '%') != nullptr;
			++i;
		}
	}
	va_end(args);
	// What was gathered goes out even when memory ran out part-way.
	const bool written = emit(vec->buffer, vec->index);
	int result = -1;
	if (ok && written && vec->index <= 0x7fffffff)
		result = static_cast<int>(vec->index);
	zu_free_vector(&vec);
	return result;
}
