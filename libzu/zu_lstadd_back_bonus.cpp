// zu_lstadd_back: appends a node, and whatever already follows it, to the
// end of a list.
#include "libzu.h"

extern "C" void zu_lstadd_back(t_list **lst, t_list *node)
{
	if (lst == nullptr || node == nullptr)
		return;
	if (*lst == nullptr)
		*lst = node;
	else
		zu_lstlast(*lst)->next = node;
}
