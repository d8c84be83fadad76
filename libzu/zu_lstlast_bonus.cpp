// Walks along a list: to its last node, or to the node at a position.
#include "libzu.h"

extern "C" t_list *zu_lstlast(t_list *lst)
{
	if (lst == nullptr)
		return nullptr;
	while (lst->next != nullptr)
		lst = lst->next;
	return lst;
}

// Never takes more than i steps, so a short list ends the walk early.
extern "C" t_list *zu_lstat(t_list *lst, size_t i)
{
	while (lst != nullptr && i > 0)
	{
		lst = lst->next;
		--i;
	}
	return lst;
}
