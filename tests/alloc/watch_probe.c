/* A small C program for the tests of the ZU_MALLOC_* options: it uses no
 * stdio and no C++ runtime, so every block of its heap is one that it made
 * itself. The mode is its first argument; what it prints goes to
 * descriptor 1 with write.
 *   plain      a few blocks, "done" on standard output, status 7
 *   show       a few blocks, then show_alloc_mem_ex(false), status 0
 *   leaks      leaves blocks of known sizes allocated and prints
 *              "leak SIZE ADDRESS" for each
 *   kept       frees a block of 5000 and one of 9000 bytes, whose
 *              mappings of two and three pages the cache keeps
 *   calls N    exactly N allocator calls after its first line, status 0
 *   threads    8 threads allocate while the main thread sends itself
 *              SIGUSR2 four times, with pauses
 *   formats T J  a few blocks, then the same heap dumped as text (all
 *              contents) to file T and as JSON to file J
 *   fork-exec  forks a child that exits and one that execs "plain";
 *              prints "pid P", "child C" and "exec E"
 *   secure     prints "secure 1" when it runs with privileges that its
 *              caller lacks (AT_SECURE), else "secure 0"; then as plain
 *   exit-inside [threads]  allocates (beside an idle thread when asked)
 *              while a profiling timer's handler calls exit(5) as soon
 *              as it lands inside an allocator call
 *   nested     one thread allocates while a profiling timer's handler,
 *              when it lands inside an allocator call, makes a thousand
 *              calls of its own (refused); prints "nested T" for the T
 *              such ticks (50)
 *   cut-dumps F  three dumps by SIGUSR2 (file F), the second one under a
 *              limit on the file's size that cuts it short
 *   unopened   two dumps by SIGUSR2, the first while no descriptor is
 *              free to open the file
 *   cancelled  a thread with its own cancellation pending makes
 *              allocator calls and dumps the heap to /dev/null with
 *              zu_malloc_dump, then reaches pthread_testcancel; prints
 *              "returned R cancelled C" (1 1: the calls returned, and the
 *              thread ended at pthread_testcancel), then allocates again
 *              in the main thread, under an alarm of 10 s
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zu_malloc.h"

static void say(const char *text)
{
	ssize_t ignored = write(1, text, strlen(text));
	(void)ignored;
}

static void say_number(const char *label, unsigned long value, const char *after)
{
	char text[64];
	int length = snprintf(text, sizeof text, "%s%lu%s", label, value, after);
	ssize_t ignored = write(1, text, (size_t)length);
	(void)ignored;
}

static void *filled(size_t size, int byte)
{
	void *block = malloc(size);
	memset(block, byte, size);
	return block;
}

static void a_few_blocks(void)
{
	void *a = filled(24, 0x11);
	void *b = filled(300, 0x22);
	void *c = filled(5000, 0x33);
	void *d = filled(40, 0x44);
	free(b);
	(void)a;
	(void)c;
	(void)d;
}

static volatile int g_stop;

static void *churn(void *argument)
{
	unsigned seed = (unsigned)(uintptr_t)argument;
	void *slots[64] = {0};
	while (!g_stop)
	{
		unsigned i = (unsigned)rand_r(&seed) % 64;
		free(slots[i]);
		slots[i] = malloc(1 + (unsigned)rand_r(&seed) % 6000);
	}
	for (int i = 0; i < 64; ++i)
		free(slots[i]);
	return NULL;
}

/* Nonzero while a call is inside the allocator (the library's). */
extern volatile int g_zu_busy;
static volatile sig_atomic_t g_nested_ticks;

static void on_nested_tick(int signal_number)
{
	(void)signal_number;
	if (g_zu_busy == 0)
		return;
	for (int i = 0; i < 500; ++i)
		free(malloc(16));
	++g_nested_ticks;
}

static void on_exit_tick(int signal_number)
{
	(void)signal_number;
	if (g_zu_busy != 0)
		exit(5);
}

static void *idle(void *argument)
{
	(void)argument;
	for (;;)
		pause();
	return NULL;
}

/* A profiling timer of 100 microseconds, each tick to handler. */
static void on_profiling_ticks(void (*handler)(int))
{
	struct sigaction tick;
	memset(&tick, 0, sizeof tick);
	tick.sa_handler = handler;
	tick.sa_flags = SA_RESTART;
	sigaction(SIGPROF, &tick, NULL);
	struct itimerval every = {{0, 100}, {0, 100}};
	setitimer(ITIMER_PROF, &every, NULL);
}

/* Up to steps random steps over 64 blocks of up to 3000 bytes, fewer once
 * 50 ticks have landed inside a call (mode nested); the blocks are kept. */
static void *g_slots[64];

/* A dump by signal, made by the next allocator call. */
static void dump_now(void)
{
	raise(SIGUSR2);
	free(malloc(1));
}

static volatile int g_calls_returned;
static int g_null_fd = -1;

/* None of the allocator's calls is a cancellation point. */
static void *cancelled_thread(void *argument)
{
	(void)argument;
	pthread_cancel(pthread_self());
	for (int i = 0; i < 8; ++i)
		free(malloc((size_t)(i + 1) * 100));
	zu_malloc_dump(g_null_fd, ZU_DUMP_TEXT, ZU_DUMP_ALLOCATED);
	g_calls_returned = 1;
	pthread_testcancel();
	return NULL;
}
static void churn_on(long steps)
{
	unsigned seed = 1;
	for (long i = 0; g_nested_ticks < 50 && i < steps; ++i)
	{
		unsigned k = (unsigned)rand_r(&seed) % 64;
		free(g_slots[k]);
		g_slots[k] = malloc(1 + (unsigned)rand_r(&seed) % 3000);
	}
}

static void pause_ms(long ms)
{
	struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&delay, NULL);
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "plain";
	if (strcmp(mode, "plain") == 0)
	{
		a_few_blocks();
		say("done\n");
		return 7;
	}
	if (strcmp(mode, "secure") == 0)
	{
		say_number("secure ", getauxval(AT_SECURE) != 0, "\n");
		a_few_blocks();
		say("done\n");
		return 7;
	}
	if (strcmp(mode, "show") == 0)
	{
		a_few_blocks();
		show_alloc_mem_ex(false);
		return 0;
	}
	if (strcmp(mode, "leaks") == 0)
	{
		static const size_t sizes[] = {208, 208, 208, 48, 1024};
		for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
		{
			void *kept = filled(sizes[i], 0x5a);
			void *dropped = filled(sizes[i] + 16, 0x6b);
			free(dropped);
			char text[64];
			int length = snprintf(text, sizeof text, "leak %zu %p\n", sizes[i], kept);
			ssize_t ignored = write(1, text, (size_t)length);
			(void)ignored;
		}
		return 0;
	}
	/* Standard error closed before exit, and a file of the program's in its
	   place: the statistics go to the library's copy of it. */
	if (strcmp(mode, "closes-stderr") == 0)
	{
		a_few_blocks();
		close(2);
		int fd = open("data00.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		return fd == 2 && write(fd, "payload\n", 8) == 8 ? 0 : 1;
	}
	/* Every descriptor from 2 on closed, as some programs do at start, and
	   files of the program's in their place: one on 2, one on every number
	   from 64 on (the copy's among them). They must hold their line alone. */
	if (strcmp(mode, "reuses-descriptors") == 0)
	{
		for (int fd = 2; fd < 1024; ++fd)
			close(fd);
		int first = open("data00.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int second = open("data01.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (first != 2 || second < 0 || write(first, "payload\n", 8) != 8 || write(second, "payload\n", 8) != 8)
			return 1;
		for (int fd = 64; fd < 1024; ++fd)
			dup2(second, fd);
		a_few_blocks();
		return 0;
	}
	/* A forked child that goes on alone, as a daemon does: it closes its
	   standard streams and lists the descriptors it still has on the file
	   that was its standard error, which must be none. */
	if (strcmp(mode, "forks-a-daemon") == 0)
	{
		a_few_blocks();
		pid_t child = fork();
		if (child == 0)
		{
			struct stat err, other;
			if (fstat(2, &err) != 0)
				_exit(1);
			close(0);
			close(1);
			close(2);
			int out = open("child-descriptors.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
			for (int fd = 0; fd < 1024; ++fd)
				if (fd != out && fstat(fd, &other) == 0 && other.st_dev == err.st_dev && other.st_ino == err.st_ino)
				{
					char text[16];
					int length = snprintf(text, sizeof text, "%d\n", fd);
					ssize_t ignored = write(out, text, (size_t)length);
					(void)ignored;
				}
			_exit(0);
		}
		int status = 0;
		waitpid(child, &status, 0);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
	}
	if (strcmp(mode, "kept") == 0)
	{
		/* Two LARGE mappings, of two and of three pages, go to the cache. */
		free(filled(5000, 0x5a));
		free(filled(9000, 0x5a));
		return 0;
	}
	if (strcmp(mode, "calls") == 0 && argc > 2)
	{
		long calls = atol(argv[2]);
		for (long i = 0; i < calls / 2; ++i)
			free(malloc(32));
		if (calls % 2 == 1)
			free(NULL);
		return 0;
	}
	if (strcmp(mode, "threads") == 0)
	{
		pthread_t threads[8];
		for (uintptr_t i = 0; i < 8; ++i)
			pthread_create(&threads[i], NULL, churn, (void *)(i + 1));
		for (int i = 0; i < 4; ++i)
		{
			pause_ms(50);
			raise(SIGUSR2);
		}
		pause_ms(50);
		g_stop = 1;
		for (int i = 0; i < 8; ++i)
			pthread_join(threads[i], NULL);
		return 0;
	}
	if (strcmp(mode, "formats") == 0 && argc > 3)
	{
		a_few_blocks();
		int text = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int json = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (text < 0 || json < 0 || zu_malloc_dump(text, ZU_DUMP_TEXT, ZU_DUMP_ALL) != 0
			|| zu_malloc_dump(json, ZU_DUMP_JSON, ZU_DUMP_ALL) != 0)
			return 1;
		return 0;
	}
	if (strcmp(mode, "fork-exec") == 0)
	{
		void *parent = filled(100, 0x70);
		(void)parent;
		say_number("pid ", (unsigned long)getpid(), "\n");
		pid_t child = fork();
		if (child == 0)
		{
			void *own = filled(777, 0x71);
			(void)own;
			exit(0);
		}
		say_number("child ", (unsigned long)child, "\n");
		pid_t exec_child = fork();
		if (exec_child == 0)
		{
			execl(argv[0], argv[0], "plain", (char *)NULL);
			_exit(126);
		}
		say_number("exec ", (unsigned long)exec_child, "\n");
		waitpid(child, NULL, 0);
		waitpid(exec_child, NULL, 0);
		return 0;
	}
	if (strcmp(mode, "exit-inside") == 0)
	{
		pthread_t idler;
		if (argc > 2)
			pthread_create(&idler, NULL, idle, NULL);
		on_profiling_ticks(on_exit_tick);
		churn_on(20000000);
		return 0;
	}
	if (strcmp(mode, "cut-dumps") == 0 && argc > 2)
	{
		signal(SIGXFSZ, SIG_IGN);
		void *kept[200];
		for (int i = 0; i < 200; ++i)
			kept[i] = filled(1000, i);
		dump_now();
		struct stat file;
		struct rlimit limit;
		if (stat(argv[2], &file) != 0 || getrlimit(RLIMIT_FSIZE, &limit) != 0)
			return 3;
		const struct rlimit cut = {(rlim_t)file.st_size + 5000, limit.rlim_max};
		setrlimit(RLIMIT_FSIZE, &cut);
		dump_now();
		setrlimit(RLIMIT_FSIZE, &limit);
		dump_now();
		for (int i = 0; i < 200; ++i)
			free(kept[i]);
		return 0;
	}
	if (strcmp(mode, "unopened") == 0)
	{
		const struct rlimit few = {64, 64};
		int taken[64];
		int count = 0;
		setrlimit(RLIMIT_NOFILE, &few);
		for (int fd; count < 64 && (fd = open("/dev/null", O_RDONLY)) >= 0;)
			taken[count++] = fd;
		dump_now();
		while (count > 0)
			close(taken[--count]);
		void *kept = filled(100, 1);
		dump_now();
		free(kept);
		return 0;
	}
	if (strcmp(mode, "cancelled") == 0)
	{
		pthread_t thread;
		void *result = NULL;
		g_null_fd = open("/dev/null", O_WRONLY);
		pthread_create(&thread, NULL, cancelled_thread, NULL);
		pthread_join(thread, &result);
		close(g_null_fd);
		say_number("returned ", (unsigned long)g_calls_returned, "");
		say_number(" cancelled ", (unsigned long)(result == PTHREAD_CANCELED), "\n");
		alarm(10);
		free(malloc(100));
		return 0;
	}
	if (strcmp(mode, "nested") == 0)
	{
		on_profiling_ticks(on_nested_tick);
		churn_on(20000000);
		struct itimerval off;
		memset(&off, 0, sizeof off);
		setitimer(ITIMER_PROF, &off, NULL);
		for (int k = 0; k < 64; ++k)
			free(g_slots[k]);
		say_number("nested ", (unsigned long)g_nested_ticks, "\n");
		return 0;
	}
	say("unknown mode\n");
	return 2;
}
