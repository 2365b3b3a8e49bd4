// Intrusive circular doubly linked list: linking, unlinking, splicing, entry offsets
// and the back-link check.
#include "libpal/basic/list.h"

#include "libpal/comm/pal_log.h"

namespace {

// Links node between two neighbours that are adjacent now.
inline void link_between(list_node* node, list_node* prev, list_node* next) {
    // In an empty list prev and next are both the head, so the head ends up pointing at node on
    // both sides.
    node->next = next;
    node->prev = prev;
    prev->next = node;
    next->prev = node;
}

inline unsigned char* bytes(const void* p) {
    return static_cast<unsigned char*>(const_cast<void*>(p));
}

// The fault report of list_check_node(): logged under the function name "corrupt" so
// that the line reads the same wherever the corruption was noticed.
[[noreturn]] void report_corrupt(const char* prefix, const list_node* bad, unsigned index,
                                 const list_node* start) {
    log2_printf(nullptr, LOG2_ERR, PAL_TAG, __FILE__, __LINE__, "corrupt",
                "%s: prev corrupt in node %p (%u) of %p\n", prefix, static_cast<const void*>(bad),
                index, static_cast<const void*>(start));
    pl_fatal();
}

}  // namespace

// An empty list is a head linked to itself. No link is ever null, so adding and unlinking need no
// special case for the ends.
void list_head_init(list_head* head) noexcept {
    head->next = head;
    head->prev = head;
}

bool list_empty(const list_head* head) noexcept {
    return head->next == head;
}

void list_add(list_head* head, list_node* node) noexcept {
    link_between(node, head, head->next);
}

// The head's prev is the last node, so the tail is reached without a walk. With list_pop() this
// gives first in, first out; list_add() gives last in, first out.
void list_add_tail(list_head* head, list_node* node) noexcept {
    link_between(node, head->prev, head);
}

void list_add_after(list_head*, list_node* existing, list_node* node) noexcept {
    link_between(node, existing, existing->next);
}

void list_add_before(list_head*, list_node* existing, list_node* node) noexcept {
    link_between(node, existing->prev, existing);
}

// Only the neighbours change. node keeps its old links, so unlinking it a second time would write
// into nodes that may have moved or gone.
void list_del(list_node* node) noexcept {
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

// Linked to itself, node reads as empty to list_empty(), and another list_del() on it changes
// nothing.
void list_del_init(list_node* node) noexcept {
    list_del(node);
    list_head_init(node);
}

// The check only rules out an empty list; that node belongs to head is up to the caller.
void list_del_from(list_head* head, list_node* node) noexcept {
    PAL_CHECK_FATAL(!list_empty(head), "!list_empty(h)");
    list_del(node);
}

// new_node takes its links first, because the last two lines reach the neighbours through them.
// old_node keeps its stale links.
void list_swap(list_node* old_node, list_node* new_node) noexcept {
    new_node->next = old_node->next;
    new_node->prev = old_node->prev;
    new_node->next->prev = new_node;
    new_node->prev->next = new_node;
}

void* list_top(const list_head* head, size_t offset) noexcept {
    return list_empty(head) ? nullptr : list_node_to_entry(head->next, offset);
}

void* list_tail(const list_head* head, size_t offset) noexcept {
    return list_empty(head) ? nullptr : list_node_to_entry(head->prev, offset);
}

void* list_pop(list_head* head, size_t offset) noexcept {
    if (list_empty(head))
        return nullptr;
    list_node* first = head->next;
    list_del(first);
    return list_node_to_entry(first, offset);
}

// Splices in constant time and keeps the order: to = A B and from = C D give A B C D. The two
// lists must be different.
void list_append_list(list_head* to, list_head* from) noexcept {
    if (list_empty(from))
        return;
    list_node* first = from->next;
    list_node* last = from->prev;
    list_node* to_last = to->prev;
    to_last->next = first;
    first->prev = to_last;
    last->next = to;
    to->prev = last;
    // Without this, from would still point into nodes that now belong to to.
    list_head_init(from);
}

void list_prepend_list(list_head* to, list_head* from) noexcept {
    if (list_empty(from))
        return;
    list_node* first = from->next;
    list_node* last = from->prev;
    list_node* to_first = to->next;
    to->next = first;
    first->prev = to;
    last->next = to_first;
    to_first->prev = last;
    list_head_init(from);
}

// offset is the node's distance from the start of its entry: with offset 16, a node at 0x1010
// gives entry 0x1000.
void* list_node_to_entry(const list_node* node, size_t offset) noexcept {
    return bytes(node) - offset;
}

list_node* list_entry_to_node(const void* entry, size_t offset) noexcept {
    return reinterpret_cast<list_node*>(bytes(entry) + offset);
}

void* list_entry_or_null(const list_head* head, const list_node* node, size_t offset) noexcept {
    return node == head ? nullptr : list_node_to_entry(node, offset);
}

// The walk ends even if the links loop without returning to node: the first node met twice would
// be entered from a new predecessor, which its prev cannot match.
list_node* list_check_node(list_node* node, const char* prefix) noexcept {
    const list_node* prev = node;
    unsigned index = 0;
    for (const list_node* cur = node->next; cur != node; cur = cur->next) {
        index++;
        // A null link cannot be walked further; it is reported like a bad back link.
        if (cur == nullptr || cur->prev != prev) {
            if (prefix == nullptr)
                return nullptr;
            report_corrupt(prefix, cur, index, node);
        }
        prev = cur;
    }
    // The loop stops before testing the link that closes the ring, so node's own prev is compared
    // with the last node here.
    if (node->prev != prev) {
        if (prefix == nullptr)
            return nullptr;
        report_corrupt(prefix, node, 0, node);
    }
    return node;
}

list_head* list_check(list_head* head, const char* prefix) noexcept {
    return list_check_node(head, prefix) != nullptr ? head : nullptr;
}
