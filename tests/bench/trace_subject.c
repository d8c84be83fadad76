/* The program whose trace test_trace_replay.py checks: one call of every
 * kind that the recorder handles, with sizes no library call makes (1001
 * to 1007), one of them from a second thread and one from a child made by
 * fork, which must not reach the parent's trace. */
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void *in_thread(void *unused)
{
	(void)unused;
	free(malloc(1006));
	return NULL;
}

int main(void)
{
	void *a = malloc(1001);
	void *b = calloc(3, 1002);
	a = realloc(a, 1003);
	void *c = NULL;
	if (posix_memalign(&c, 64, 1004) != 0)
		return 1;
	void *d = aligned_alloc(128, 1024);
	void *e = memalign(256, 1005);

	pthread_t thread;
	if (pthread_create(&thread, NULL, in_thread, NULL) != 0 || pthread_join(thread, NULL) != 0)
		return 1;
	const pid_t child = fork();
	if (child == 0)
	{
		free(malloc(1007));
		_exit(0);
	}
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
		return 1;

	free(a);
	free(b);
	free(c);
	free(d);
	free(e);
	return 0;
}
