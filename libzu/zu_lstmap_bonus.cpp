// zu_lstmap: a new list of f's results, in the order of the source list.
// A failed step takes back everything built so far, so the caller gets a
// whole list or nothing, and every content f produced reaches del once.
#include "libzu.h"

namespace {

// One node for f(content); null when f gives null or the node cannot be
// allocated, in which case f's result has already gone to del.
t_list *zu_safe_create(void *content, void *(*f)(void *), void (*del)(void *))
{
	void *result = f(content);
	if (result == nullptr)
		return nullptr;
	t_list *node = zu_lstnew(result);
	if (node == nullptr)
		del(result);
	return node;
}

}  // namespace

extern "C" t_list *zu_lstmap(t_list *lst, void *(*f)(void *), void (*del)(void *))
{
	if (lst == nullptr || f == nullptr || del == nullptr)
		return nullptr;
	t_list *first = zu_safe_create(lst->content, f, del);
	if (first == nullptr)
		return nullptr;
	t_list *last = first;
	for (lst = lst->next; lst != nullptr; lst = lst->next)
	{
		last->next = zu_safe_create(lst->content, f, del);
		if (last->next == nullptr)
		{
			zu_lstclear(&first, del);
			return nullptr;
		}
		last = last->next;
	}
	return first;
}
