// zu_lstiter: visits every content of a list, first to last.
#include "libzu.h"

extern "C" void zu_lstiter(t_list *lst, void (*f)(void *))
{
	if (f == nullptr)
		return;
	for (; lst != nullptr; lst = lst->next)
		f(lst->content);
}
