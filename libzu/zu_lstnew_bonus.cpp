// zu_lstnew: one list node around the caller's content.
#include <cstdlib>

#include "libzu.h"

extern "C" t_list *zu_lstnew(void *content)
{
	t_list *node = static_cast<t_list *>(malloc(sizeof(t_list)));
	if (node == nullptr)
		return nullptr;
	node->content = content;
	node->next = nullptr;
	return node;
}
