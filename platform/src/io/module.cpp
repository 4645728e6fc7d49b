// Modules: load, removal and references.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/printk.h>

#include <host/account.h>
#include <host/module.h>

namespace
{

// Lock rule: guards the table of loaded modules and every state change of load and
// removal; the init and exit functions run without it.
std::mutex module_lock;
std::vector<struct module *> loaded; // modules in state COMING, LIVE or GOING

host::Counter &loaded_count()
{
    static host::Counter &c = host::account_counter("module", true);
    return c;
}

host::Counter &ref_count()
{
    static host::Counter &c = host::account_counter("module.refs", true);
    return c;
}

int state_of(const struct module *mod)
{
    return __atomic_load_n(&mod->state, __ATOMIC_ACQUIRE);
}

void set_state(struct module *mod, int state)
{
    __atomic_store_n(&mod->state, state, __ATOMIC_RELEASE);
}

void forget(struct module *mod)
{
    loaded.erase(std::remove(loaded.begin(), loaded.end(), mod), loaded.end());
}

} // namespace

bool try_module_get(struct module *mod)
{
    if (!mod)
        return true;
    int state = state_of(mod);
    if (state != MODULE_STATE_LIVE && state != MODULE_STATE_COMING)
        return false;
    // The base of refcnt is gone once removal has begun: no reference after that.
    if (!atomic_inc_not_zero(&mod->refcnt))
        return false;
    ref_count().add(1);
    return true;
}

void __module_get(struct module *mod)
{
    if (!mod)
        return;
    atomic_inc(&mod->refcnt);
    ref_count().add(1);
}

void module_put(struct module *mod)
{
    if (!mod)
        return;
    int left = atomic_dec_return(&mod->refcnt);
    ref_count().sub(1);
    WARN_ON(left < 0);
}

int module_refcount(struct module *mod)
{
    int v = atomic_read(&mod->refcnt);
    return v > 0 ? v - 1 : 0;
}

bool module_is_live(struct module *mod)
{
    return mod && state_of(mod) != MODULE_STATE_GOING && state_of(mod) != MODULE_STATE_UNFORMED;
}

namespace host
{

int module_load(struct module *mod)
{
    {
        std::lock_guard<std::mutex> guard(module_lock);
        if (state_of(mod) != MODULE_STATE_UNFORMED)
            return -EEXIST;
        for (struct module *m : loaded)
            if (std::strcmp(m->name, mod->name) == 0)
                return -EEXIST;
        atomic_set(&mod->refcnt, 1);
        set_state(mod, MODULE_STATE_COMING);
        loaded.push_back(mod);
        loaded_count().add(1);
    }
    int ret = mod->init ? mod->init() : 0;
    std::lock_guard<std::mutex> guard(module_lock);
    if (ret < 0) {
        // References taken while the init ran are the module's own bug; they die with it.
        WARN_ON(atomic_read(&mod->refcnt) != 1);
        set_state(mod, MODULE_STATE_GOING);
        atomic_set(&mod->refcnt, 0);
        set_state(mod, MODULE_STATE_UNFORMED);
        forget(mod);
        loaded_count().sub(1);
        return ret;
    }
    if (ret > 0)
        printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E "
                            "convention\n%s: loading module anyway...\n",
               "do_init_module", mod->name, ret, "do_init_module");
    set_state(mod, MODULE_STATE_LIVE);
    return 0;
}

int module_remove(struct module *mod)
{
    {
        std::lock_guard<std::mutex> guard(module_lock);
        if (state_of(mod) != MODULE_STATE_LIVE)
            return state_of(mod) == MODULE_STATE_UNFORMED ? -ENOENT : -EBUSY;
        if (!mod->exit)
            return -EBUSY;
        // Take the base away only when nothing else is held: from then on no
        // try_module_get succeeds.
        if (atomic_cmpxchg(&mod->refcnt, 1, 0) != 1)
            return -EBUSY;
        set_state(mod, MODULE_STATE_GOING);
    }
    mod->exit();
    std::lock_guard<std::mutex> guard(module_lock);
    set_state(mod, MODULE_STATE_UNFORMED);
    forget(mod);
    loaded_count().sub(1);
    return 0;
}

bool module_loaded(const struct module *mod)
{
    int state = state_of(mod);
    return state == MODULE_STATE_LIVE || state == MODULE_STATE_COMING ||
           state == MODULE_STATE_GOING;
}

struct module *module_find(const std::string &name)
{
    std::lock_guard<std::mutex> guard(module_lock);
    for (struct module *m : loaded)
        if (name == m->name)
            return m;
    return nullptr;
}

} // namespace host
