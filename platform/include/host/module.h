// Host API: loading and removing modules (linux/module.h says how a module is written).
//
// module_load runs the module's init in the calling task; a negative result leaves the
// module unloaded and is returned; a positive one is logged as suspicious and the module
// loads anyway, as in the kernel. Loading a module already loaded, or one whose name a
// loaded module has, fails with -EEXIST.
//
// module_remove refuses with -EBUSY while any reference is held (an open file whose
// operations it owns, try_module_get) or when the module has no exit; -ENOENT when it is
// not loaded. Otherwise no new reference can be taken from then on, its exit runs in the
// calling task, and it is unloaded.
//
// Accounting: "module" (modules loaded) and "module.refs" (references held) are
// leak-checked, so a test must remove what it loaded.
#pragma once

#include <string>
#include <linux/module.h>

namespace host
{

// A module record for tests that need modules of their own (any number per program):
//   static struct module testmod = HOST_MODULE("testmod", my_init, my_exit);
#define HOST_MODULE(name, initfn, exitfn)                                                          \
    __VSK_MODULE_INITIALIZER(name, initfn, exitfn, nullptr, nullptr, nullptr, nullptr)

int module_load(struct module *mod);
int module_remove(struct module *mod);
bool module_loaded(const struct module *mod);
// A loaded module by name, or nullptr.
struct module *module_find(const std::string &name);

} // namespace host
