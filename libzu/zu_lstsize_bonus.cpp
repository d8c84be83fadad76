// zu_lstsize: number of nodes of a list.
#include <climits>

#include "libzu.h"

// The count is an int; a longer chain than INT_MAX nodes reports INT_MAX
// instead of overflowing the counter.
extern "C" int zu_lstsize(t_list *lst)
{
	int count = 0;
	while (lst != nullptr && count < INT_MAX)
	{
		++count;
		lst = lst->next;
	}
	return count;
}
