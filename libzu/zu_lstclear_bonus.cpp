// zu_lstclear: releases a whole list, passing each content to del, and
// leaves the caller's head pointer null.
#include <cstdlib>

#include "libzu.h"

// While del runs, *lst is still the node whose content it receives, and
// *lst always names the first node not yet released.
extern "C" void zu_lstclear(t_list **lst, void (*del)(void *))
{
	if (lst == nullptr || del == nullptr)
		return;
	while (*lst != nullptr)
	{
		t_list *next = (*lst)->next;
		del((*lst)->content);
		free(*lst);
		*lst = next;
	}
}
