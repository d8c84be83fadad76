// bench_realloc: grows many buffers side by side by small random steps up
// to a common size, the way a program appends to many strings or arrays at
// once. The buffers take turns, one step each per round, so a buffer's
// neighbour is rarely free and growing in place is the exception.
//
// A run stops when every buffer has reached --target bytes or once
// --budget-ms milliseconds have passed; the figure is the wall time per
// realloc call over the calls done, and complete=0 says that the budget
// ran out first. So that a run cut short can still be set against a whole
// one over the same calls, the time is also taken when the call count
// reaches each power of two from 1024 on (ns_at_1024=..., ns_at_2048=...).
// Prints one line of name=value fields.
#include "driver_common.h"

namespace {

struct Settings
{
	uint64_t buffers = 10000;
	uint64_t target = 65536;
	uint64_t min_step = 16;
	uint64_t max_step = 256;
	uint64_t budget_ms = 10000;
	uint64_t seed = 1;
};

struct Buffer
{
	unsigned char *data;
	uint64_t size;
};

}  // namespace

int main(int argc, char **argv)
{
	Settings settings;
	const zu_bench::Option options[] = {
		{"buffers", &settings.buffers}, {"target", &settings.target},
		{"min-step", &settings.min_step}, {"max-step", &settings.max_step},
		{"budget-ms", &settings.budget_ms}, {"seed", &settings.seed},
	};
	if (!zu_bench::parse_options(argc, argv, options) || settings.buffers == 0 || settings.min_step == 0
		|| settings.max_step < settings.min_step || settings.target == 0)
		return zu_bench::usage(argv[0], options);

	zu_bench::Random random(settings.seed);
	auto *buffers = static_cast<Buffer *>(malloc(settings.buffers * sizeof(Buffer)));
	if (buffers == nullptr)
		return 1;
	for (uint64_t i = 0; i < settings.buffers; ++i)
		buffers[i] = Buffer{nullptr, 0};

	uint64_t calls = 0;
	uint64_t failed = 0;
	uint64_t growing = settings.buffers;
	const uint64_t start = zu_bench::now_ns();
	const uint64_t deadline = start + settings.budget_ms * 1000000ULL;
	bool out_of_time = false;
	constexpr int first_checkpoint = 10;
	constexpr int checkpoint_count = 40;
	uint64_t checkpoint_ns[checkpoint_count] = {};
	int checkpoints = 0;
	while (growing != 0 && !out_of_time)
	{
		growing = 0;
		for (uint64_t i = 0; i < settings.buffers; ++i)
		{
			Buffer &buffer = buffers[i];
			if (buffer.size >= settings.target)
				continue;
			if ((calls & 31) == 0 && zu_bench::now_ns() >= deadline)
			{
				out_of_time = true;
				break;
			}
			uint64_t size = buffer.size + random.between(settings.min_step, settings.max_step);
			if (size > settings.target)
				size = settings.target;
			auto *data = static_cast<unsigned char *>(realloc(buffer.data, size));
			++calls;
			if (checkpoints < checkpoint_count && calls == 1ULL << (first_checkpoint + checkpoints))
				checkpoint_ns[checkpoints++] = zu_bench::now_ns() - start;
			if (data == nullptr)
			{
				// The old block stays valid; this buffer stops growing.
				++failed;
				buffer.size = settings.target;
				continue;
			}
			// The new bytes' last one is written, as an append would.
			data[size - 1] = static_cast<unsigned char>(i);
			zu_bench::keep(data);
			buffer = Buffer{data, size};
			if (size < settings.target)
				++growing;
		}
	}
	const uint64_t elapsed = zu_bench::now_ns() - start;

	for (uint64_t i = 0; i < settings.buffers; ++i)
		free(buffers[i].data);
	free(buffers);
	for (int i = 0; i < checkpoints; ++i)
		std::printf("ns_at_%llu=%llu ", 1ULL << (first_checkpoint + i),
			static_cast<unsigned long long>(checkpoint_ns[i]));
	std::printf("calls=%llu ns_per_realloc=%.1f seconds=%.4f complete=%d failed=%llu peak_rss_kib=%ld\n",
		static_cast<unsigned long long>(calls),
		calls != 0 ? static_cast<double>(elapsed) / static_cast<double>(calls) : 0.0,
		static_cast<double>(elapsed) / 1e9, out_of_time ? 0 : 1, static_cast<unsigned long long>(failed),
		zu_bench::peak_rss_kib());
	return 0;
}
