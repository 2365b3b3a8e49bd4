// Event poller front end: argument checks, then the back end's operations.
#include "libpal/network/os_poller.h"

#include "libpal/comm/pal_log.h"

// Guards the poller's entry points and forwards the work through function pointers that
// os_poller_select_init stores in the poller. The priv, type and support queries are answered from
// the poller's own fields. Kill, spak and attach skip a null pointer, while insert, remove, modify
// and wait treat one as a bad argument. After os_poller_exit the poller must not be used again.
os_poller* os_poller_init(void* priv) noexcept {
    os_poller* poller = os_poller_select_init();
    if (poller == nullptr)
        return nullptr;
    poller->priv = priv;
    return poller;
}

void os_poller_exit(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    // The kill byte has to go out first, because the back end's exit closes the wake pair and
    // frees the poller.
    os_poller_kill(poller);
    if (poller->exit != nullptr)
        poller->exit(poller);
}

void* os_poller_priv(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return nullptr;
    return poller->priv;
}

uint16_t os_poller_type(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return 0;
    return poller->type;
}

int os_poller_support(os_poller* poller, uint32_t caps) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return 0;
    // Every requested bit must be present. With caps 0x23, asking for 0x21 gives 1, but 0x201
    // leaves only 0x1 and gives 0.
    return (poller->caps & caps) == caps ? 1 : 0;
}

void os_poller_kill(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    if (poller->kill != nullptr)
        poller->kill(poller);
}

void os_poller_spak(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    if (poller->spak != nullptr)
        poller->spak(poller);
}

int os_poller_insert(os_poller* poller, const os_poller_object* object, uint32_t events,
                     void* user) noexcept {
    if (!PAL_CHECK(poller != nullptr && poller->insert != nullptr && object != nullptr,
                   "poller && poller->insert && object"))
        return 0;
    // Reads object, so it must follow the null check. The select back end uses only the handle and
    // would not notice the type.
    if (!PAL_CHECK(object->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC"))
        return 0;
    return poller->insert(poller, object, events, user);
}

int os_poller_remove(os_poller* poller, const os_poller_object* object) noexcept {
    if (!PAL_CHECK(poller != nullptr && poller->remove != nullptr && object != nullptr,
                   "poller && poller->remove && object"))
        return 0;
    if (!PAL_CHECK(object->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC"))
        return 0;
    return poller->remove(poller, object);
}

// Replaces both the event bits and user, so pass the old user again to keep it.
int os_poller_modify(os_poller* poller, const os_poller_object* object, uint32_t events,
                     void* user) noexcept {
    if (!PAL_CHECK(poller != nullptr && poller->modify != nullptr && object != nullptr,
                   "poller && poller->modify && object"))
        return 0;
    if (!PAL_CHECK(object->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC"))
        return 0;
    return poller->modify(poller, object, events, user);
}

int os_poller_wait(os_poller* poller, os_poller_func func, int32_t ms) noexcept {
    // Fails with -1, since 0 already means a wait that ended without events.
    if (!PAL_CHECK(poller != nullptr && poller->wait != nullptr && func != nullptr,
                   "poller && poller->wait && func"))
        return -1;
    return poller->wait(poller, func, ms);
}

void os_poller_attach(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    if (poller->attach != nullptr)
        poller->attach(poller);
}
