// Intrusive circular doubly linked list.
//
// A head and its nodes are the same two-pointer record (next, then previous) embedded
// in the caller's records; an empty list is a head that points at itself both ways.
// An "entry" is the caller's record that embeds a node at a fixed byte offset; the
// operations that hand out entries take that offset. Nothing here allocates or locks:
// the owner of a list serialises access to it.
//
// list_check_node()/list_check() walk a circle and verify every back link, so that a
// corrupted list is caught where it is noticed rather than where it crashes.
#pragma once

#include <cstddef>

struct list_node {
    list_node* next;
    list_node* prev;
};
using list_head = list_node;

void list_head_init(list_head* head) noexcept;
bool list_empty(const list_head* head) noexcept;

void list_add(list_head* head, list_node* node) noexcept;       // at the front
void list_add_tail(list_head* head, list_node* node) noexcept;  // at the back
void list_add_after(list_head* head, list_node* existing, list_node* node) noexcept;
void list_add_before(list_head* head, list_node* existing, list_node* node) noexcept;

// Unlinks the node; its own pointers are left as they were.
void list_del(list_node* node) noexcept;
// Unlinks the node and makes it an empty circle of its own.
void list_del_init(list_node* node) noexcept;
// list_del() of a node known to be in head's list; an empty list is a fatal assertion.
void list_del_from(list_head* head, list_node* node) noexcept;
// new_node takes old_node's place in the circle.
void list_swap(list_node* old_node, list_node* new_node) noexcept;

// First / last entry, or nullptr when the list is empty.
void* list_top(const list_head* head, size_t offset) noexcept;
void* list_tail(const list_head* head, size_t offset) noexcept;
// Unlinks and returns the first entry, or nullptr when the list is empty.
void* list_pop(list_head* head, size_t offset) noexcept;

// Moves every node of from, in order, to the end (append) or front (prepend) of to;
// from is left empty.
void list_append_list(list_head* to, list_head* from) noexcept;
void list_prepend_list(list_head* to, list_head* from) noexcept;

void* list_node_to_entry(const list_node* node, size_t offset) noexcept;
list_node* list_entry_to_node(const void* entry, size_t offset) noexcept;
// nullptr when node is the head (the end of a walk), else its entry.
void* list_entry_or_null(const list_head* head, const list_node* node, size_t offset) noexcept;

// Walks the circle from node checking every back link. Returns node when sound. On the
// first bad link: nullptr when prefix is null; otherwise the fault is logged with the
// prefix and the process stops.
list_node* list_check_node(list_node* node, const char* prefix) noexcept;
list_head* list_check(list_head* head, const char* prefix) noexcept;
