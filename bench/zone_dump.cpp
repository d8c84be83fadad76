// bench_zone_dump: times show_alloc_mem_ex(true) over a heap that holds
// --blocks live blocks of random sizes, with its output sent to the file
// --out names; with --locked 1, zu_malloc_dump(fd, text, all) instead,
// the dump behind ZU_MALLOC_DUMP, which writes the same bytes. The function is looked up at run time, so the driver is
// linked against no allocator and runs under LD_PRELOAD like the others;
// under an allocator without the dump it says so and exits with status 3.
// Prints one line of name=value fields: seconds, bytes written and the
// peak resident size.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver_common.h"

namespace {

struct Settings
{
	uint64_t blocks = 10000;
	uint64_t min = 16;
	uint64_t max = 256;
	uint64_t seed = 1;
	uint64_t locked = 0;
};

using DumpFunction = void (*)(bool);
using LockedDumpFunction = int (*)(int, int, int);

}  // namespace

int main(int argc, char **argv)
{
	Settings settings;
	const char *out = nullptr;
	// --out is the one option that is not a number.
	if (argc >= 3 && std::strcmp(argv[argc - 2], "--out") == 0)
	{
		out = argv[argc - 1];
		argc -= 2;
	}
	const zu_bench::Option options[] = {
		{"blocks", &settings.blocks}, {"min", &settings.min}, {"max", &settings.max},
		{"seed", &settings.seed}, {"locked", &settings.locked},
	};
	if (out == nullptr || !zu_bench::parse_options(argc, argv, options) || settings.min == 0
		|| settings.max < settings.min)
	{
		std::fprintf(stderr, "usage: %s [--blocks N] [--min N] [--max N] [--seed N] [--locked 0|1] --out FILE\n", argv[0]);
		return 2;
	}
	const char *name = settings.locked != 0 ? "zu_malloc_dump" : "show_alloc_mem_ex";
	void *function = dlsym(RTLD_DEFAULT, name);
	if (function == nullptr)
	{
		std::fprintf(stderr, "%s: %s is not in this process\n", argv[0], name);
		return 3;
	}

	zu_bench::Random random(settings.seed);
	auto **blocks = static_cast<unsigned char **>(malloc(settings.blocks * sizeof(unsigned char *)));
	if (blocks == nullptr)
		return 1;
	for (uint64_t i = 0; i < settings.blocks; ++i)
	{
		const uint64_t size = random.between(settings.min, settings.max);
		blocks[i] = static_cast<unsigned char *>(malloc(size));
		if (blocks[i] == nullptr)
			return 1;
		std::memset(blocks[i], static_cast<int>(i & 0xff), size);
	}

	const int file = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	const int saved_stdout = dup(1);
	if (file < 0 || saved_stdout < 0)
	{
		std::perror(out);
		return 1;
	}
	std::fflush(stdout);
	dup2(file, 1);
	const uint64_t start = zu_bench::now_ns();
	if (settings.locked != 0)
		reinterpret_cast<LockedDumpFunction>(function)(1, 0, 1);  // text, free blocks too
	else
		reinterpret_cast<DumpFunction>(function)(true);
	const uint64_t elapsed = zu_bench::now_ns() - start;
	dup2(saved_stdout, 1);
	close(saved_stdout);
	struct stat status{};
	fstat(file, &status);
	close(file);

	for (uint64_t i = 0; i < settings.blocks; ++i)
		free(blocks[i]);
	free(blocks);
	std::printf("seconds=%.4f bytes=%lld peak_rss_kib=%ld\n", static_cast<double>(elapsed) / 1e9,
		static_cast<long long>(status.st_size), zu_bench::peak_rss_kib());
	return 0;
}
