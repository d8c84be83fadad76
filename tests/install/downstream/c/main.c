/*
 * Uses an installed zu_malloc from C: allocates a 16-byte block filled with
 * 0x5a, prints its address and a libzu result through zu_printf, then dumps
 * the zones. The block shows in the dump only if this program's malloc is
 * the allocator's. Also built with a plain pkg-config command line.
 */
#include <string.h>

#include <zu_malloc.h>
#include <libzu.h>
#include <zu_printf_bonus.h>

int main(void)
{
	char *text = zu_itoa(-4096);
	unsigned char *block = malloc(16);
	if (text == NULL || block == NULL)
		return 1;
	memset(block, 0x5a, 16);
	zu_printf("itoa: %s\nblock: %p\n", text, (void *)block);
	show_alloc_mem_ex(false);
	free(block);
	free(text);
	return 0;
}
