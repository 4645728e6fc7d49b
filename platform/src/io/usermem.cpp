// User memory: per-process address spaces and the user-copy helpers.
#include <cstring>

#include <linux/kernel.h>
#include <linux/uaccess.h>
#include <linux/sched.h>

#include <host/fault.h>
#include <host/usermem.h>

#include "internal.h"

namespace vsk_io
{

namespace
{

// Models user memory as one ordered map of regions per process, keyed by start address, with
// exclusive ends and no overlaps. task_mm finds or creates the address space, insert_region adds
// to it, and accesses go through walk, which checks a whole range before piece_ptr turns each part
// into a host pointer. Accesses hold mm->lock shared and changes to the map hold it exclusively.
// Regions cut from one mapping share its backing, which lives until the last of them is gone. A
// file mapping carries an area whose file reference is dropped when it is unmapped or the space is
// destroyed.
constexpr unsigned long page_size = 4096;
// Start of the search in a new address space. choose_addr only moves upwards from here, so lower
// addresses are used only when a caller asks for them.
constexpr unsigned long first_chosen_addr = 0x7f0000000000UL;

// Lock rule: guards the lazy creation of every process's address space and descriptor
// table (the pointers in the tasks are read and written atomically).
std::mutex create_lock;

// Counts memory allocated by user_map, not memory lent through user_map_host.
host::Counter &mapped_bytes()
{
    static host::Counter &c = host::account_counter("usermem.bytes", false);
    return c;
}

struct task_struct *resolve(struct task_struct *t)
{
    return t ? t : get_current();
}

} // namespace

// Balances the add in user_map. Unmapping half of an 8192-byte mapping subtracts nothing yet,
// because the other half still shares the backing; the full 8192 go with the last region.
backing::~backing()
{
    if (owned)
        mapped_bytes().sub((long)size);
}

// Threads of a group share the leader's address space, and each caches the pointer in its own
// task, so later calls return without the lock. The result is null for a kernel thread that has
// none, or when create is false and none is cached.
struct mm_struct *task_mm(struct task_struct *t, bool create)
{
    t = resolve(t);
    struct mm_struct *mm = __atomic_load_n(&t->mm, __ATOMIC_ACQUIRE);
    if (mm || !create || (t->flags & PF_KTHREAD))
        return mm;
    ensure_release_hook();
    std::lock_guard<std::mutex> guard(create_lock);
    struct task_struct *leader = t->group_leader ? t->group_leader : t;
    // Read again under the lock, since another thread of the group may have created it in the
    // meantime.
    mm = __atomic_load_n(&leader->mm, __ATOMIC_ACQUIRE);
    if (!mm) {
        mm = new mm_struct;
        mm->next_addr = first_chosen_addr;
        __atomic_store_n(&leader->active_mm, mm, __ATOMIC_RELEASE);
        // The release store comes after next_addr and active_mm are set, so a lock-free reader
        // that sees mm also sees both.
        __atomic_store_n(&leader->mm, mm, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&t->active_mm, mm, __ATOMIC_RELEASE);
    __atomic_store_n(&t->mm, mm, __ATOMIC_RELEASE);
    return mm;
}

// Follows the scheme of task_mm, except that kernel threads get a table too.
struct files_struct *task_files(struct task_struct *t, bool create)
{
    t = resolve(t);
    struct files_struct *files = __atomic_load_n(&t->files, __ATOMIC_ACQUIRE);
    if (files || !create)
        return files;
    ensure_release_hook();
    std::lock_guard<std::mutex> guard(create_lock);
    struct task_struct *leader = t->group_leader ? t->group_leader : t;
    files = __atomic_load_n(&leader->files, __ATOMIC_ACQUIRE);
    if (!files) {
        files = new files_struct;
        __atomic_store_n(&leader->files, files, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&t->files, files, __ATOMIC_RELEASE);
    return files;
}

// The caller must ensure that nobody else still uses mm. Areas are collected under the lock but
// released after it, because a final fput can run the file's release code; the guard must also end
// before the lock is deleted along with mm.
void mm_destroy(struct mm_struct *mm)
{
    std::vector<struct vm_area_struct *> vmas;
    {
        std::unique_lock<std::shared_mutex> guard(mm->lock);
        for (auto &[start, r] : mm->regions)
            if (r.vma)
                vmas.push_back(r.vma);
        mm->regions.clear();
    }
    for (struct vm_area_struct *vma : vmas) {
        fput(vma->vm_file);
        delete vma;
    }
    delete mm;
}

namespace
{

// Walks [addr, addr + n) over consecutive regions; calls f(region, offset in region, bytes)
// for each piece once the whole range was found mapped with need. False (nothing called)
// otherwise. The caller holds mm->lock.
template <class F>
bool walk(struct mm_struct *mm, unsigned long addr, size_t n, unsigned need, bool ignore_prot,
          F &&f)
{
    // An empty range succeeds whatever its address.
    if (n == 0)
        return true;
    // n is bounded first so that TASK_SIZE - n cannot wrap, and comparing this way avoids an
    // overflow in addr + n.
    if (addr < host::USER_MIN_ADDR || n > TASK_SIZE || addr > TASK_SIZE - n)
        return false;
    unsigned long end = addr + n;
    // The region holding addr is the last one that starts at or below it, hence one step back from
    // upper_bound.
    auto first = mm->regions.upper_bound(addr);
    if (first == mm->regions.begin())
        return false;
    --first;
    // Check the whole range before touching a byte.
    unsigned long at = addr;
    // With regions at 0x7f0000000000 (0x2000 bytes) and 0x7f0000002000 (0x1000 bytes), a range of
    // 0x1000 bytes from 0x7f0000001800 gives two pieces: offset 0x1800 and offset 0, each 0x800
    // bytes long.
    auto it = first;
    while (at < end) {
        if (it == mm->regions.end() || it->first > at || it->second.end <= at)
            return false;
        const region &r = it->second;
        // A region without host memory cannot be accessed, even when protection is ignored.
        if (!r.mem)
            return false;
        if (!ignore_prot && (r.prot & need) != need)
            return false;
        at = r.end;
        ++it;
    }
    at = addr;
    // Needs no checks of its own: the first pass proved the regions contiguous up to end, and the
    // caller's lock keeps them so.
    for (it = first; at < end; ++it) {
        unsigned long piece_end = it->second.end < end ? it->second.end : end;
        f(it->second, at - it->first, piece_end - at);
        at = piece_end;
    }
    return true;
}

// r.offset is where the region begins in its backing, non-zero for the tail of a split. r.mem must
// not be null, which walk has checked.
unsigned char *piece_ptr(const region &r, unsigned long off)
{
    return r.mem->mem + r.offset + off;
}

// Only the last region starting below end can matter, since regions are sorted and disjoint.
// Ranges that merely touch do not overlap.
bool overlaps(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    auto it = mm->regions.lower_bound(end);
    if (it == mm->regions.begin())
        return false;
    --it;
    return it->second.end > start;
}

// Cuts the region containing addr so that a region starts at addr (no-op when one does or
// none contains it). Holding mm->lock exclusively.
void split_at(struct mm_struct *mm, unsigned long addr)
{
    auto it = mm->regions.upper_bound(addr);
    if (it == mm->regions.begin())
        return;
    --it;
    // A file mapping is never cut, because its single area describes the whole of it.
    if (it->first == addr || it->second.end <= addr || it->second.vma)
        return;
    // Copied before the head is shortened, so the tail keeps the old end. Cutting three pages
    // after the first leaves a head of 0x1000 bytes and a tail at offset 0x1000, both on the same
    // backing.
    region tail = it->second;
    tail.offset += addr - it->first;
    it->second.end = addr;
    mm->regions.emplace(addr, std::move(tail));
}

// Tests len before subtracting it, so the last comparison cannot wrap. Alignment is not checked.
bool valid_fixed(unsigned long addr, size_t len)
{
    return len > 0 && addr >= host::USER_MIN_ADDR && len <= TASK_SIZE && addr <= TASK_SIZE - len;
}

// 1 becomes 4096, while 4096 stays as it is.
unsigned long page_round(unsigned long v)
{
    return (v + page_size - 1) & ~(page_size - 1);
}

} // namespace

// Chooses a page-aligned start for len bytes with a page of gap on both sides, or 0.
// Holding mm->lock exclusively.
unsigned long choose_addr(struct mm_struct *mm, size_t len)
{
    unsigned long cand = page_round(mm->next_addr);
    for (int tries = 0; tries < 100000; tries++) {
        // The first test keeps the subtraction in the second from wrapping.
        if (cand > TASK_SIZE - page_size || len > TASK_SIZE - page_size - cand)
            return 0;
        unsigned long end = cand + len;
        // Regions from end + page_size onwards leave the upper gap by themselves, so only the one
        // before them can be in the way.
        auto it = mm->regions.lower_bound(end + page_size);
        if (it == mm->regions.begin() || std::prev(it)->second.end + page_size <= cand) {
            // For 0x1800 bytes at 0x7f0000000000, the next search starts at 0x7f0000003000: the
            // end rounded up plus the gap page.
            mm->next_addr = page_round(end) + page_size;
            return cand;
        }
        // Jumps past the region in the way, so the candidate grows on every try.
        cand = page_round(std::prev(it)->second.end) + page_size;
    }
    return 0;
}

// Inserts a region at addr (0: chosen). Returns the address or 0.
unsigned long insert_region(struct mm_struct *mm, unsigned long addr, size_t len, region r)
{
    // Choosing and inserting happen under one exclusive lock, so two callers cannot be given the
    // same range. A fixed address that overlaps is refused, not replaced.
    std::unique_lock<std::shared_mutex> guard(mm->lock);
    if (addr == 0) {
        addr = choose_addr(mm, len);
        if (!addr)
            return 0;
    } else if (!valid_fixed(addr, len) || overlaps(mm, addr, addr + len)) {
        return 0;
    }
    // The end is set here, once the address is known; callers leave it unset.
    r.end = addr + len;
    mm->regions.emplace(addr, std::move(r));
    return addr;
}

// Removes the file mapping starting at addr, returning its area (null when none starts
// there).
struct vm_area_struct *remove_vma(struct mm_struct *mm, unsigned long addr)
{
    // The caller takes over the area and its file reference; nothing is released here.
    std::unique_lock<std::shared_mutex> guard(mm->lock);
    auto it = mm->regions.find(addr);
    if (it == mm->regions.end() || !it->second.vma)
        return nullptr;
    struct vm_area_struct *vma = it->second.vma;
    mm->regions.erase(it);
    return vma;
}

} // namespace vsk_io

using namespace vsk_io;

namespace
{

// Looked up once: every user copy asks it, and a look-up by name takes the registry's lock.
host::FaultPoint &usercopy_fault()
{
    static host::FaultPoint &f = host::fault_point("usercopy");
    return f;
}

// One whole-range user access of the current process: the fault point, the address space, its
// lock and the all-or-nothing walk that every copy helper shares.
template <class F> bool user_access(unsigned long addr, unsigned long n, unsigned need, F &&piece)
{
    // Asked before anything else, so an injected failure moves no bytes. The copy helpers return
    // early for n == 0 and never get here.
    if (host::fault_should_fail(usercopy_fault()))
        return false;
    struct mm_struct *mm = task_mm(nullptr);
    if (!mm)
        return false;
    // Copies may run side by side, while unmapping and protection changes wait until the whole
    // range is done.
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    return walk(mm, addr, n, need, false, piece);
}

} // namespace

namespace vsk_io
{

// Lets io work directly on user memory, piece by piece. It runs with mm->lock held shared, so it
// must not map, unmap or protect memory in the same address space.
ssize_t user_io_in_place(unsigned long addr, size_t n, unsigned need, user_io_fn io, void *ctx)
{
    might_sleep();
    if (n == 0)
        return 0;
    ssize_t done = 0;
    bool stop = false;
    bool ok = user_access(addr, n, need, [&](const region &r, unsigned long off, size_t len) {
        if (stop)
            return;
        ssize_t moved = io(ctx, piece_ptr(r, off), len);
        if (moved < 0) {
            // An error after some progress is hidden behind the byte count: 4096 moved and then
            // -EIO returns 4096, but -EIO on the first piece is returned itself.
            done = done ? done : moved;
            stop = true;
            return;
        }
        done += moved;
        // A short piece ends the transfer, otherwise the next one would leave a hole. walk cannot
        // be stopped, so the remaining calls return at once.
        stop = (size_t)moved < len;
    });
    return ok ? done : -EFAULT;
}

} // namespace vsk_io

// Returns the number of bytes not copied, which is either 0 or n, as a range that is not fully
// writable is refused before the first byte.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    might_sleep();
    if (n == 0)
        return 0;
    const unsigned char *src = static_cast<const unsigned char *>(from);
    bool ok = user_access((unsigned long)to, n, host::USER_PROT_WRITE,
                          [&](const region &r, unsigned long off, size_t len) {
                              std::memcpy(piece_ptr(r, off), src, len);
                              src += len;
                          });
    return ok ? 0 : n;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    might_sleep();
    if (n == 0)
        return 0;
    unsigned char *dst = static_cast<unsigned char *>(to);
    bool ok = user_access((unsigned long)from, n, host::USER_PROT_READ,
                          [&](const region &r, unsigned long off, size_t len) {
                              std::memcpy(dst, piece_ptr(r, off), len);
                              dst += len;
                          });
    if (ok)
        return 0;
    // As the kernel does: the kernel buffer holds no stale bytes after a failed copy.
    std::memset(to, 0, n);
    return n;
}

// All or nothing like copy_to_user, and returns the bytes left uncleared.
unsigned long clear_user(void __user *to, unsigned long n)
{
    might_sleep();
    if (n == 0)
        return 0;
    bool ok = user_access((unsigned long)to, n, host::USER_PROT_WRITE,
                          [&](const region &r, unsigned long off, size_t len) {
                              std::memset(piece_ptr(r, off), 0, len);
                          });
    return ok ? 0 : n;
}

// Returns the length without the terminator. "ab" with count 8 gives 2 and a terminated dst; with
// count 2 it also gives 2 but no terminator, so a result equal to count means the string was cut.
long strncpy_from_user(char *dst, const char __user *src, long count)
{
    might_sleep();
    if (count <= 0)
        return 0;
    if (host::fault_should_fail(usercopy_fault()))
        return -EFAULT;
    struct mm_struct *mm = task_mm(nullptr);
    if (!mm)
        return -EFAULT;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    unsigned long addr = (unsigned long)src;
    for (long i = 0; i < count; i++) {
        char c = 0;
        // Checked byte by byte because a string may end just before unmapped memory, where a check
        // of all count bytes would fail. Bytes copied before a fault stay in dst.
        if (!walk(
                mm, addr + i, 1, host::USER_PROT_READ, false,
                [&](const region &r, unsigned long off, size_t) { c = (char)*piece_ptr(r, off); }))
            return -EFAULT;
        dst[i] = c;
        if (c == 0)
            return i;
    }
    return count;
}

// The length includes the terminator: "ab" gives 3. No terminator within n gives n + 1, and 0
// means a fault or n <= 0.
long strnlen_user(const char __user *str, long n)
{
    might_sleep();
    struct mm_struct *mm = task_mm(nullptr);
    if (!mm || n <= 0)
        return 0;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    unsigned long addr = (unsigned long)str;
    for (long i = 0; i < n; i++) {
        char c = 0;
        if (!walk(
                mm, addr + i, 1, host::USER_PROT_READ, false,
                [&](const region &r, unsigned long off, size_t) { c = (char)*piece_ptr(r, off); }))
            return 0;
        if (c == 0)
            return i + 1;
    }
    return n + 1;
}

namespace host
{

unsigned long user_map(size_t len, unsigned prot, unsigned long addr, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm || len == 0)
        return 0;
    auto b = std::make_shared<backing>();
    // The trailing parentheses zero the memory, so a new mapping reads as zeros.
    b->owned.reset(new unsigned char[len]());
    b->mem = b->owned.get();
    b->size = len;
    // Counted before the insertion: if that fails, the backing dies with the region and its
    // destructor takes the bytes off again.
    mapped_bytes().add((long)len);
    region r;
    r.prot = prot;
    r.mem = std::move(b);
    return insert_region(mm, addr, len, std::move(r));
}

// Maps the caller's own memory in place. It is neither copied nor freed here, so it must outlive
// every region that refers to it.
unsigned long user_map_host(void *mem, size_t len, unsigned prot, unsigned long addr,
                            task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm || len == 0 || !mem)
        return 0;
    auto b = std::make_shared<backing>();
    b->mem = static_cast<unsigned char *>(mem);
    b->size = len;
    region r;
    r.prot = prot;
    r.mem = std::move(b);
    return insert_region(mm, addr, len, std::move(r));
}

// Unmapping the middle of three pages leaves two regions. Gaps are allowed, and a range with
// nothing mapped returns 0.
int user_unmap(unsigned long addr, size_t len, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm || !valid_fixed(addr, len))
        return -EINVAL;
    unsigned long end = addr + len;
    std::unique_lock<std::shared_mutex> guard(mm->lock);
    // A file mapping must lie wholly inside or outside the range.
    for (auto it = mm->regions.begin(); it != mm->regions.end(); ++it) {
        // Runs over all regions before anything is cut, so a refusal leaves the map unchanged.
        const region &r = it->second;
        if (r.vma && r.end > addr && it->first < end && (it->first < addr || r.end > end))
            return -EINVAL;
    }
    split_at(mm, addr);
    split_at(mm, end);
    std::vector<struct vm_area_struct *> vmas;
    auto it = mm->regions.lower_bound(addr);
    while (it != mm->regions.end() && it->first < end) {
        if (it->second.vma)
            vmas.push_back(it->second.vma);
        it = mm->regions.erase(it);
    }
    // Unlocked before fput for the same reason as in mm_destroy.
    guard.unlock();
    for (struct vm_area_struct *vma : vmas) {
        fput(vma->vm_file);
        delete vma;
    }
    return 0;
}

int user_protect(unsigned long addr, size_t len, unsigned prot, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm || !valid_fixed(addr, len))
        return -EINVAL;
    unsigned long end = addr + len;
    std::unique_lock<std::shared_mutex> guard(mm->lock);
    // need 0 with protection ignored only asks whether the range has memory throughout. It comes
    // before the splits so that a failure changes nothing.
    if (!walk(mm, addr, len, 0, true, [](const region &, unsigned long, size_t) {}))
        return -ENOMEM;
    split_at(mm, addr);
    split_at(mm, end);
    for (auto it = mm->regions.lower_bound(addr); it != mm->regions.end() && it->first < end; ++it)
        it->second.prot = prot;
    return 0;
}

// A length of 0 tests the single byte at addr. The answer holds only until another thread changes
// the map.
bool user_mapped(unsigned long addr, size_t len, unsigned prot, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm)
        return false;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    return walk(mm, addr, len ? len : 1, prot, false, [](const region &, unsigned long, size_t) {});
}

// Gives a pointer only when one region covers the range; pieces of a split mapping yield null even
// where their memory adjoins. The lock is gone on return, so the caller must keep the mapping in
// place while using the pointer.
void *user_host_ptr(unsigned long addr, size_t len, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm)
        return nullptr;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    void *p = nullptr;
    int pieces = 0;
    bool ok =
        walk(mm, addr, len ? len : 1, 0, true, [&](const region &r, unsigned long off, size_t) {
            p = piece_ptr(r, off);
            pieces++;
        });
    return ok && pieces == 1 ? p : nullptr;
}

// Ignores protection and the fault point, so it can fill read-only mappings. False means nothing
// was written.
bool user_write(unsigned long addr, const void *src, size_t len, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm)
        return false;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    return walk(mm, addr, len, 0, true, [&](const region &r, unsigned long off, size_t n) {
        std::memcpy(piece_ptr(r, off), s, n);
        s += n;
    });
}

// Counterpart of user_write; on failure dst is left as it was, unlike copy_from_user, which zeroes
// it.
bool user_read(unsigned long addr, void *dst, size_t len, task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm)
        return false;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    unsigned char *d = static_cast<unsigned char *>(dst);
    return walk(mm, addr, len, 0, true, [&](const region &r, unsigned long off, size_t n) {
        std::memcpy(d, piece_ptr(r, off), n);
        d += n;
    });
}

// Pieces of a split count separately and are not merged again, so changing the protection of a
// middle page turns one region into three.
size_t user_region_count(task_struct *proc)
{
    struct mm_struct *mm = task_mm(proc);
    if (!mm)
        return 0;
    std::shared_lock<std::shared_mutex> guard(mm->lock);
    return mm->regions.size();
}

} // namespace host
