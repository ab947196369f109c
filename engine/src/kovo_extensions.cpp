// The list of loaded engine extensions and the reserved slots.

#include "kovo_internal.h"

#include <stdlib.h>
#include <string.h>

kovo_llist kovo_extensions;

namespace {
int g_lastResourceNumber = 0;
}

void kovo_llist_init(kovo_llist *l, size_t size, kovo_llist_dtor_func_t dtor, unsigned char persistent)
{
    l->head = nullptr;
    l->tail = nullptr;
    l->count = 0;
    l->size = size;
    l->dtor = dtor;
    l->persistent = persistent;
    l->traverse_ptr = nullptr;
}

void kovo_llist_add_element(kovo_llist *l, const void *element)
{
    kovo_llist_element *e = static_cast<kovo_llist_element *>(
        pemalloc(sizeof(kovo_llist_element) + l->size - 1, l->persistent));
    e->prev = l->tail;
    e->next = nullptr;
    memcpy(e->data, element, l->size);
    if (l->tail) {
        l->tail->next = e;
    } else {
        l->head = e;
    }
    l->tail = e;
    l->count++;
}

void kovo_llist_clean(kovo_llist *l)
{
    kovo_llist_element *e = l->head;
    while (e) {
        kovo_llist_element *next = e->next;
        if (l->dtor) {
            l->dtor(e->data);
        }
        pefree(e, l->persistent);
        e = next;
    }
    l->head = l->tail = nullptr;
    l->count = 0;
}

void kovo_llist_destroy(kovo_llist *l)
{
    kovo_llist_clean(l);
}

size_t kovo_llist_count(const kovo_llist *l)
{
    return l->count;
}

void *kovo_llist_get_first_ex(kovo_llist *l, kovo_llist_position *pos)
{
    kovo_llist_position *current = pos ? pos : &l->traverse_ptr;
    *current = l->head;
    return *current ? (*current)->data : nullptr;
}

void *kovo_llist_get_next_ex(kovo_llist *l, kovo_llist_position *pos)
{
    kovo_llist_position *current = pos ? pos : &l->traverse_ptr;
    if (*current) {
        *current = (*current)->next;
    }
    return *current ? (*current)->data : nullptr;
}

void kovo_llist_apply(kovo_llist *l, kovo_llist_apply_func_t func)
{
    for (kovo_llist_element *e = l->head; e; e = e->next) {
        func(e->data);
    }
}

kovo_extension *kovo_get_extension(const char *extension_name)
{
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->name && strcmp(ext->name, extension_name) == 0) {
            return ext;
        }
    }
    return nullptr;
}

int kovo_get_resource_handle(kovo_extension *extension)
{
    if (g_lastResourceNumber < KOVO_MAX_RESERVED_RESOURCES) {
        extension->resource_number = g_lastResourceNumber;
        return g_lastResourceNumber++;
    }
    return -1;
}

kovo_extension *kovo_register_extension(kovo_extension *new_extension, void *handle)
{
    kovo_extension copy = *new_extension;
    copy.handle = handle;
    kovo_llist_add_element(&kovo_extensions, &copy);
    return reinterpret_cast<kovo_extension *>(kovo_extensions.tail->data);
}

void kovo_extensions_reset_resource_numbers()
{
    g_lastResourceNumber = 0;
}
