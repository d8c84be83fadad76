// zu_lstdelone: releases one node and hands its content to del. The node is
// not unlinked; that is the caller's business.
#include <cstdlib>

#include "libzu.h"

extern "C" void zu_lstdelone(t_list *lst, void (*del)(void *))
{
	if (lst == nullptr || del == nullptr)
		return;
	del(lst->content);
	free(lst);
}
