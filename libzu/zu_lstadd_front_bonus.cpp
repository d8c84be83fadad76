// zu_lstadd_front: makes a node the new head of a list.
#include "libzu.h"

extern "C" void zu_lstadd_front(t_list **lst, t_list *node)
{
	if (lst == nullptr || node == nullptr)
		return;
	node->next = *lst;
	*lst = node;
}
