// Uses an installed zu_malloc from C++: a std::vector's 16 bytes come from
// operator new, which must end in the allocator's malloc, so the zone dump
// shows them; libzu's string and sorting routines must work from C++.
#include <cstdlib>
#include <vector>

#include <zu_malloc.h>
#include <libzu.h>
#include <zu_printf_bonus.h>
#include <zu_sorting.h>

int main()
{
	std::vector<unsigned char> bytes(16, 0x5a);
	int values[] = {3, -1, 2};
	zu_naive_bubblesort_int_asc(values, 3);
	char *text = zu_strdup("downstream");
	if (text == nullptr)
		return 1;
	bool sorted = values[0] == -1 && values[1] == 2 && values[2] == 3;
	zu_printf("strdup: %s\nsorted: %s\nblock: %p\n", text, sorted ? "yes" : "no",
		  static_cast<void *>(bytes.data()));
	show_alloc_mem_ex(false);
	std::free(text);
	return 0;
}
