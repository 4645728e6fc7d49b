// Modules: a record with a name, metadata, an init and an exit function, a state and a
// reference count.
//
// The host loads and removes a module (host/module.h). Loading runs its init; a negative
// result leaves it unloaded. Removal is refused (-EBUSY) while anything holds a reference
// (try_module_get), and otherwise marks it going, so that no new reference can be taken,
// then runs its exit. Files hold a reference on their operations' owner from open to last
// close (fops_get in linux/fs.h), which is what keeps a module with an open device loaded.
//
// How a module is written. Its main unit ends, as in the kernel, with
//
//     module_init(my_init);
//     module_exit(my_exit);
//     MODULE_LICENSE("GPL");
//     MODULE_DESCRIPTION("..."); MODULE_VERSION("..."); MODULE_AUTHOR("...");
//
// module_init defines the module's record, `struct module __this_module`, which every unit
// of the module reaches as THIS_MODULE and the host loads explicitly:
// host::module_load(&__this_module). Nothing is registered by a static initialiser, so a
// module linked from a static library cannot lose its registration to the linker. The name
// is KBUILD_MODNAME (define it for the module's target, e.g. KBUILD_MODNAME="vskdriver");
// without it the module is called "unnamed". A module without module_exit cannot be
// removed, as in the kernel. One module per program uses these macros; tests that need
// more modules describe them with HOST_MODULE (host/module.h).
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/atomic.h>
#include <linux/kernel.h>

#define MODULE_NAME_LEN 56

enum module_state {
    MODULE_STATE_LIVE,     // loaded, init done
    MODULE_STATE_COMING,   // init running
    MODULE_STATE_GOING,    // removal decided, exit running (or a failed init unwinding)
    MODULE_STATE_UNFORMED, // not loaded
};

// Lock rule: state and refcnt change only through the host's load and removal (under the
// module table's lock) and the atomic reference operations below.
struct module {
    int state; // enum module_state, accessed atomically
    char name[MODULE_NAME_LEN];
    int (*init)(void);
    void (*exit)(void);
    const char *version;
    const char *description;
    const char *license;
    const char *author;
    // While loaded: 1 (the base) + references. The removal takes the base away only when
    // no reference is held, which is what makes "refused while referenced" atomic.
    atomic_t refcnt;
};

#define __VSK_MODULE_INITIALIZER(modname, initfn, exitfn, ver, desc, lic, auth)                    \
    {                                                                                              \
        MODULE_STATE_UNFORMED, modname, initfn, exitfn, ver, desc, lic, auth, ATOMIC_INIT(0)       \
    }

// Takes a reference unless the module is going or not loaded; true for a null module
// (built-in code). module_put drops one.
bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
// References held (0 when not loaded).
int module_refcount(struct module *mod);
bool module_is_live(struct module *mod);
static inline const char *module_name(const struct module *mod)
{
    return mod ? mod->name : "kernel";
}

// The record of the module this unit belongs to (defined by module_init).
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// Filled by the macros of the module's main unit; null when a macro is absent.
int __vsk_module_init(void) __attribute__((weak));
void __vsk_module_exit(void) __attribute__((weak));
extern const char __vsk_module_version[] __attribute__((weak));
extern const char __vsk_module_description[] __attribute__((weak));
extern const char __vsk_module_license[] __attribute__((weak));
extern const char __vsk_module_author[] __attribute__((weak));

#ifdef KBUILD_MODNAME
#define __VSK_MODNAME KBUILD_MODNAME
#else
#define __VSK_MODNAME "unnamed"
#endif

#define module_init(initfn)                                                                        \
    int __vsk_module_init(void)                                                                    \
    {                                                                                              \
        return initfn();                                                                           \
    }                                                                                              \
    struct module __this_module = __VSK_MODULE_INITIALIZER(                                        \
        __VSK_MODNAME, __vsk_module_init, __vsk_module_exit, __vsk_module_version,                 \
        __vsk_module_description, __vsk_module_license, __vsk_module_author)
#define module_exit(exitfn)                                                                        \
    void __vsk_module_exit(void)                                                                   \
    {                                                                                              \
        exitfn();                                                                                  \
    }                                                                                              \
    static_assert(true, "")

#define MODULE_VERSION(s) const char __vsk_module_version[] = s
#define MODULE_DESCRIPTION(s) const char __vsk_module_description[] = s
#define MODULE_LICENSE(s) const char __vsk_module_license[] = s
#define MODULE_AUTHOR(s) const char __vsk_module_author[] = s
#define MODULE_ALIAS(s) static_assert(true, "")
#define MODULE_ALIAS_CHARDEV_MAJOR(m) static_assert(true, "")
#define MODULE_ALIAS_BLOCKDEV_MAJOR(m) static_assert(true, "")
#define MODULE_DEVICE_TABLE(type, name) static_assert(true, "")
#define EXPORT_SYMBOL(sym) static_assert(true, "")
#define EXPORT_SYMBOL_GPL(sym) static_assert(true, "")
