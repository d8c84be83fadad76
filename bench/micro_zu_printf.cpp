// Formatted output: libzu's conversion engine against the C library's, on
// one format that mixes text, flags, widths and every conversion both
// share. Two views: formatting into memory (the engine's dispatcher into a
// t_vector, against snprintf into an array), and the whole call with its
// write to a descriptor (zu_printf with descriptor 1 on /dev/null, against
// dprintf to /dev/null), since zu_printf always writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "zu_printf_bonus.h"

namespace {

#define MIXED_FORMAT "id %-8s|%+06d|%#x|%X|%u|%c|%p|%5.2s|%%\n"
#define MIXED_ARGUMENTS "widget", -4211, 0xbeefu, 0xCAFEu, 4000000000u, 'q', \
	static_cast<void *>(&state), "abcdef"

// The engine without its write: literal runs are appended as they are,
// each directive goes through handle_percent_bonus.
void format_into(t_vector *vec, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	size_t i = 0;
	while (format[i] != '\0')
	{
		size_t run = 0;
		while (format[i + run] != '\0' && format[i + run] != '%')
			++run;
		if (run != 0)
		{
			benchmark::DoNotOptimize(zu_vector_concat(vec, format + i, run));
			i += run;
			continue;
		}
		const int offset = handle_percent_bonus(format + i, vec, &args);
		i += offset > 0 ? static_cast<size_t>(offset) + 1 : 1;
	}
	va_end(args);
}

void zu_format_mixed(benchmark::State &state)
{
	t_vector *vec = zu_create_vector(256);
	for (auto _ : state)
	{
		vec->index = 0;
		format_into(vec, MIXED_FORMAT, MIXED_ARGUMENTS);
		benchmark::DoNotOptimize(vec->buffer);
	}
	zu_free_vector(&vec);
}
BENCHMARK(zu_format_mixed);

void snprintf_mixed(benchmark::State &state)
{
	char buffer[256];
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, MIXED_FORMAT, MIXED_ARGUMENTS));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(snprintf_mixed);

// Descriptor 1 goes to /dev/null while the loop runs; what the framework
// has buffered is flushed first and it prints only after the loop.
void zu_printf_devnull(benchmark::State &state)
{
	std::fflush(stdout);
	const int saved = dup(1);
	const int null = open("/dev/null", O_WRONLY);
	dup2(null, 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(zu_printf(MIXED_FORMAT, MIXED_ARGUMENTS));
	dup2(saved, 1);
	close(saved);
	close(null);
}
BENCHMARK(zu_printf_devnull);

void dprintf_devnull(benchmark::State &state)
{
	const int null = open("/dev/null", O_WRONLY);
	for (auto _ : state)
		benchmark::DoNotOptimize(dprintf(null, MIXED_FORMAT, MIXED_ARGUMENTS));
	close(null);
}
BENCHMARK(dprintf_devnull);

}  // namespace
