// The control ABI's fuzz harness: each input decodes into a sequence of operations on one
// machine (the module loaded, a memory disk with two mounted partitions, the control node),
// given by an agent process, its children and unrelated processes: the 21 commands with
// fuzzed payloads and argument placements, I/O threads with odd descriptors and staging
// buffers, writes, reads and discards of the originals and of the snapshot devices, unmount
// and mount, closing and reopening the control handle, module unload and load, and at most one
// armed stand-in fault. After each operation and at the end of each input the harness checks
// what a correct driver must keep: see docs/reliability.md. A broken invariant, a bug report of
// the stand-in or a sanitizer report aborts with the kernel log's tail (libFuzzer then keeps
// the input); a wait that does not end within its bound is reported the same way by a watchdog.
//
// The machine is reused: between inputs the module is removed (which must succeed), the disk
// is destroyed and the leak check runs against the state before the first input.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <host/account.h>
#include <host/checks.h>
#include <host/clock.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/fault.h>
#include <host/files.h>
#include <host/log.h>
#include <host/module.h>
#include <host/mount.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/semaphore.h>

#include "cow.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace
{

// ---- The machine's shape ----------------------------------------------------------------

constexpr int kParts = 2;
constexpr u64 kPartSectors = 512; // 256 KiB each: every copy of a partition is cheap
// In sectors of the disk: partition 1 starts at 2048 and partition 2 at 2048 + 512 = 2560, right
// behind it. Code that goes to the disk directly adds kPartStart[p] * 512 to a byte offset; the
// models, images and Write records count from the partition's own start.
constexpr u64 kPartStart[kParts] = {2048, 2048 + kPartSectors};
// 2048 + 2 * 512 + 2048 = 5120 sectors, so 2.5 MiB, with 2048 sectors left free behind the last
// partition.
constexpr u64 kDiskSectors = 2048 + kParts * kPartSectors + 2048;
constexpr const char *kCtlNode = "/dev/vskctl";
constexpr int kMaxOps = 48;
constexpr double kClockScale = 50000.0; // 30 s of stand-in time is 0.6 ms

std::string g_dir; // backing files
// Taken once, right after the built-in first input. run_input compares against it only when
// g_have_baseline is set, so that first input is not checked for leaks.
host::AccountSnapshot g_baseline;
bool g_have_baseline = false;

// ---- Findings and the watchdog ----------------------------------------------------------

std::atomic<long long> g_deadline_ns{0}; // steady clock; 0: nothing is timed
std::atomic<const char *> g_phase{"idle"};
// The bound for one whole input in real nanoseconds, 10 s unless VSK_FUZZ_HANG_S gives another
// number of seconds. The 2 s and 5 s waits inside single operations have to stay below it, or the
// watchdog reports first with a less exact message.
long long g_hang_ns = 10'000'000'000LL;
// Guards g_trace, which the agent, its children, the racing command's thread and the watchdog's
// report all reach.
std::mutex g_trace_mu;
std::vector<std::string> g_trace; // the operations of the current input, for the report

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes g_trace_mu itself, so a caller must not hold that lock. With n = 40 and 100 records it
// starts at record 60; with fewer than 40 it prints them all.
void print_log_tail(size_t n)
{
    auto recs = host::log_records();
    size_t from = recs.size() > n ? recs.size() - n : 0;
    fprintf(stderr, "---- kernel log tail (%zu of %zu records) ----\n", recs.size() - from,
            recs.size());
    for (size_t i = from; i < recs.size(); i++)
        fprintf(stderr, "  [%d] %s\n", recs[i].pid, recs[i].text.c_str());
    std::lock_guard<std::mutex> g(g_trace_mu);
    fprintf(stderr, "---- operations of the input ----\n");
    for (auto &t : g_trace)
        fprintf(stderr, "  %s\n", t.c_str());
}

// Ends the process, so callers need no clean-up after it and may rely on the condition from there
// on. Any thread may call it, the watchdog included; stderr is flushed first because abort does
// not have to do it.
[[noreturn]] void finding(const std::string &what)
{
    fprintf(stderr, "\n==== vsk fuzz finding: %s (phase %s) ====\n", what.c_str(), g_phase.load());
    print_log_tail(40);
    fflush(stderr);
    abort();
}

// The condition is evaluated exactly once and some callers put the real work in it (module_load,
// umount, user_read, mkdtemp), so this must never be compiled out. The message arguments are
// evaluated only on failure. The do/while makes it one statement, which the unbraced if/else uses
// below depend on.
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            finding(std::string(#cond) + ": " + fmt(__VA_ARGS__));                                 \
    } while (0)

// Text beyond 511 characters is cut off. The format attribute has the compiler check the
// arguments, also those that come through CHECK.
std::string fmt(const char *f = "", ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

long long g_input_start_ns = 0;

// Stamps the line with the real time since the input began. The lines are kept in memory and
// printed only by a finding or when VSK_FUZZ_TRACE is set.
void trace(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_trace_mu);
    g_trace.push_back(fmt("%6lld us  ", (now_ns() - g_input_start_ns) / 1000) + s);
}

// Runs detached for the life of the process and looks at the deadline every 50 ms, so a hang is
// reported up to about 50 ms late. A deadline of 0 means that no input is running.
void watchdog()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long long d = g_deadline_ns.load();
        if (d && now_ns() > d)
            finding("hang: the input did not finish within its bound");
    }
}

// Waits (real time) until pred holds; false after ms.
bool wait_until(const std::function<bool()> &pred, int ms)
{
    // pred is tested before the time is, so it runs at least once even with ms = 0. It is called
    // again about every 50 microseconds, so it must bear repetition; the change-record retrieval
    // uses this to repeat its unblock command.
    long long end = now_ns() + (long long)ms * 1'000'000;
    while (!pred()) {
        if (now_ns() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// ---- Input -------------------------------------------------------------------------------

struct Reader {
    const uint8_t *p;
    size_t n;
    bool empty() const
    {
        return n == 0;
    }
    // Past the end of the input this yields 0 and leaves p alone. An operation cut off in the
    // middle therefore still decodes fully, with zeros for the rest, and no decoder has to test
    // the length.
    uint8_t u8()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    // Little endian and independent of the host: the bytes 01 02 00 00 give 0x0201. Missing bytes
    // count as 0.
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)u8() << (8 * i);
        return v;
    }
    // Takes one byte, so k must be 1 to 256. The choice is slightly uneven when k does not divide
    // 256: for k = 22 the values 0 to 13 come from 12 byte values each, the others from 11.
    unsigned pick(unsigned k)
    {
        return u8() % k;
    }
};

// ---- Argument placements -----------------------------------------------------------------

enum Place { P_EXACT, P_LONGER, P_SHORT, P_NULL, P_UNMAPPED, P_READONLY, P_KERNEL, P_NPLACES };
// Indexed by Place, so the order must follow the enum.
const char *const kPlaceNames[] = {"exact",    "longer",   "short", "null",
                                   "unmapped", "readonly", "kernel"};
// Guard bytes on each side of a P_LONGER payload, filled with kCanary and compared again after the
// command.
constexpr size_t kPad = 64;
constexpr uint8_t kCanary = 0xC3;

// A payload in the calling process's memory, placed as the input says.
struct UBuf {
    Place kind = P_NULL;
    unsigned long arg = 0, map = 0;
    size_t maplen = 0, len = 0;

    UBuf() = default;
    // The destructor unmaps the memory, so a copy would unmap it a second time.
    UBuf(const UBuf &) = delete;
    UBuf &operator=(const UBuf &) = delete;
    ~UBuf()
    {
        // make() has already unmapped a P_UNMAPPED buffer and keeps map only as an address. The
        // other mappings belong to the process that made them, so the object has to be destroyed
        // in that same process.
        if (map && kind != P_UNMAPPED)
            host::user_unmap(map, maplen);
    }
    // False when the stand-in refused the mapping (an armed fault): the operation is skipped.
    bool make(Place k, const void *data, size_t n, Reader &r)
    {
        kind = k;
        len = n;
        switch (k) {
        case P_EXACT:
        case P_READONLY:
            maplen = n;
            map = host::user_map(n, k == P_EXACT ? host::USER_PROT_RW : host::USER_PROT_READ);
            if (!map)
                return false;
            host::user_write(map, data, n);
            arg = map;
            return true;
        // The mapping is 64 canary bytes, the payload, 64 canary bytes. For a 4-byte payload that
        // makes 132 bytes with arg = map + 64, so a command that writes before or past its own 4
        // bytes hits a canary.
        case P_LONGER: {
            maplen = n + 2 * kPad;
            map = host::user_map(maplen);
            if (!map)
                return false;
            std::vector<uint8_t> fill(maplen, kCanary);
            memcpy(fill.data() + kPad, data, n);
            host::user_write(map, fill.data(), maplen);
            arg = map + kPad;
            return true;
        }
        case P_SHORT: {
            // Removes at least one byte and at most min(n, 255). For n = 4 the mapping keeps 3, 2,
            // 1 or 0 bytes. n must not be 0, as the modulo would divide by it; the callers place
            // empty payloads as P_NULL.
            size_t cut = 1 + r.u8() % (n < 255 ? n : 255);
            maplen = n - cut;
            // Nothing is left to map, so the argument becomes null while kind stays P_SHORT.
            if (maplen == 0) {
                arg = 0;
                return true;
            }
            map = host::user_map(maplen);
            if (!map)
                return false;
            host::user_write(map, data, maplen);
            arg = map;
            return true;
        }
        case P_NULL:
            arg = 0;
            return true;
        case P_UNMAPPED:
            maplen = n;
            map = host::user_map(n);
            if (!map)
                return false;
            // Mapping first and then unmapping gives a plausible user address with nothing behind
            // it. The destructor leaves it alone because of kind.
            host::user_unmap(map, n);
            arg = map;
            return true;
        case P_KERNEL:
            // An address in the kernel half of the address space, moved by 0 to 255 pages of 4
            // KiB.
            arg = 0xffff888000000000UL + ((unsigned long)r.u8() << 12);
            return true;
        default:
            return false;
        }
    }
    // Tells whether the whole payload can be copied in from arg. P_SHORT does not count, since its
    // last bytes are missing; commands given such an argument are expected to fail their copy.
    bool readable() const
    {
        return kind == P_EXACT || kind == P_LONGER || kind == P_READONLY;
    }
    bool writable() const
    {
        return kind == P_EXACT || kind == P_LONGER;
    }
    // Reads the payload back as the command left it. The result is empty, not partly filled, when
    // the placement cannot be read or the read fails, so callers must know the placement or test
    // the size before they index it. Call it in the process that owns the mapping.
    std::vector<uint8_t> now() const
    {
        std::vector<uint8_t> b(len);
        if (!readable() || !host::user_read(arg, b.data(), len))
            b.clear();
        return b;
    }
    // Copies at most len bytes and leaves the rest of T zero, so a T larger than the payload has
    // defined contents. For an unreadable placement the result is all zero.
    template <class T> T get() const
    {
        T v;
        memset(&v, 0, sizeof(v));
        if (readable())
            host::user_read(arg, &v, sizeof(T) < len ? sizeof(T) : len);
        return v;
    }
    // The leading guard is bytes 0 to 63 of the mapping, the trailing one starts at kPad + len.
    // The message gives the distance from the payload: i = 63 in the leading guard is reported as
    // -1, the byte just before it.
    void check_canaries(const char *what) const
    {
        if (kind != P_LONGER)
            return;
        std::vector<uint8_t> b(maplen);
        CHECK(host::user_read(map, b.data(), maplen), "%s: canary read", what);
        for (size_t i = 0; i < kPad; i++) {
            CHECK(b[i] == kCanary, "%s: canary before the payload changed at -%zu", what, kPad - i);
            CHECK(b[kPad + len + i] == kCanary, "%s: canary after the payload changed at +%zu",
                  what, i);
        }
    }
};

Place read_place(Reader &r)
{
    // Exact and longer placements are the common ones: half of all choices.
    uint8_t b = r.u8();
    if (b < 64)
        return P_EXACT;
    if (b < 128)
        return P_LONGER;
    // The upper half of the byte values goes to the five remaining placements, P_SHORT (2) to
    // P_KERNEL (6): 128 % 5 = 3 gives 2 + 3 = 5, P_READONLY.
    return (Place)(2 + b % (P_NPLACES - 2));
}

// The search stops at n, so it can be used on an array that has no terminator.
bool text_ended(const char *s, size_t n)
{
    return memchr(s, 0, n) != nullptr;
}

// ---- The harness's view of the machine ---------------------------------------------------

struct SessionView {
    int id = 0;
    int part = 0; // 0-based partition
    bool track = false;
    std::vector<uint8_t> image; // the snapshot's expected contents: the freeze, plus vsk writes
    bool image_known = true;    // false after an operation whose effect on the image is open
    int waits_ended = 0;        // IOCTL_THREAD_WAIT_TIMEOUTs that returned 0: each takes a signal
};

// A range a change record may refer to, in 512-byte sectors counted from the partition's start.
struct Write {
    int part;
    u64 sector, nsect;
};

// A thread that may outlive the function that started it. The thread holds a plain pointer to its
// record, so the records are kept behind unique_ptr: growing the vector must not move them. done
// is the last thing the body sets.
struct IoThreadRec {
    host::Thread t;
    std::atomic<bool> done{false};
    std::string path;
};

// All that the harness knows of one input, built anew on run_input's stack and reached through W.
// It has no lock: the agent's flow changes it, and where other threads do so (as_caller, op_race)
// the starter joins them before it reads the result. Only uncertain is atomic, since I/O threads
// read it at any time.
struct World {
    unsigned blk = 4096;
    host::disk *disk = nullptr;
    struct super_block *sb[kParts] = {};
    // What each partition must contain now, byte for byte. Successful writes and discards are
    // copied in; after a failed one the model takes over what the disk really holds.
    std::vector<uint8_t> model[kParts];
    std::vector<SessionView> sessions; // start order
    std::map<int, SessionView> ever;   // the latest session started under each id
    std::atomic<bool> uncertain{
        false}; // a fault was armed: results are not predicted (read by I/O threads)
    bool fault_armed = false;
    bool shutting_down = false; // IOCTL_UNLOAD answered: starts are refused until reload
    bool module_in = true;
    std::vector<Write> writes; // to tracked partitions
    // Set by a start that asked for change tracking, cleared only by a module reload. While it is
    // set, writes and discards of that partition are entered in writes.
    bool tracked[kParts] = {};
    int ctl = -1; // the agent's handle
    task_struct *agent = nullptr;
    std::vector<std::unique_ptr<IoThreadRec>> io;
    std::vector<std::unique_ptr<IoThreadRec>> drains;
    // Numbers the I/O threads' backing files, which keeps the paths within one input distinct.
    int files = 0;
    int orig_fd[kParts] = {-1, -1};
    unsigned input_no = 0;

    // The pointer goes into the sessions vector and is invalid after a start, forget() or
    // check_view() has changed it. Null when the view holds no session with this id.
    SessionView *find(int id)
    {
        for (auto &s : sessions)
            if (s.id == id)
                return &s;
        return nullptr;
    }
    void forget(int id)
    {
        for (size_t i = 0; i < sessions.size(); i++)
            if (sessions[i].id == id) {
                sessions.erase(sessions.begin() + i);
                return;
            }
    }
    // p counts from 0, partition numbers from 1: p = 0 is sda1.
    dev_t part_dev(int p) const
    {
        return host::devt(disk, p + 1);
    }
};

World *W = nullptr;

// The driver's registry, in order: (id, device).
std::vector<std::pair<int, dev_t>> registry()
{
    std::vector<std::pair<int, dev_t>> out;
    // Without the module the view is an empty list, and the driver's list and lock are not
    // touched.
    if (!W->module_in)
        return out;
    // The list is walked under the driver's own semaphore and copied out. Callers can then give
    // commands that change the list while they loop over the copy, as the wind-down does with its
    // stops.
    down(&session_list_lock);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) out.push_back({cs->clone_id, cs->dev});
    up(&session_list_lock);
    return out;
}

struct SessionState {
    bool found = false;
    int error = 0;
    int started = 0;  // I/O thread attempts that found the session
    int attached = 0; // the queue's started count
};

// A momentary copy taken under the list lock; an I/O thread may change the counters as soon as the
// lock is released. For an unknown id, or without the module, found is false and the numbers are
// 0.
SessionState session_state(int id)
{
    SessionState st;
    if (!W->module_in)
        return st;
    down(&session_list_lock);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) if (cs->clone_id == id)
    {
        st.found = true;
        st.error = atomic_read(&cs->error);
        st.started = atomic_read(&cs->thread_info->io_threads_started);
        st.attached = atomic_read(&cs->thread_info->io_threads[0]->started);
    }
    up(&session_list_lock);
    return st;
}

// The session list must be the harness's view; once a fault was armed the view follows the
// driver (but never gains a session the harness did not see start).
void check_view(const char *after)
{
    auto reg = registry();
    if (W->uncertain) {
        std::vector<SessionView> kept;
        // Sessions the driver no longer lists drop out of the view here. One that the view had
        // already dropped but the driver still lists is taken back from ever; an id that is in
        // neither was never returned by a start and is a finding.
        for (auto &[id, dev] : reg) {
            SessionView *s = W->find(id);
            if (!s && W->ever.count(id))
                s = &W->ever[id];
            CHECK(s, "after %s: the driver lists session %d that no start returned", after, id);
            kept.push_back(*s);
        }
        W->sessions = kept;
        return;
    }
    // Comparing the joined ids checks the order as well as the set: \"1 2 \" against \"2 1 \" is a
    // finding. The view appends on start, so the driver has to list sessions in start order.
    std::string want, got;
    for (auto &s : W->sessions)
        want += std::to_string(s.id) + " ";
    for (auto &[id, dev] : reg)
        got += std::to_string(id) + " ";
    CHECK(want == got, "after %s: sessions listed [%s], expected [%s]", after, got.c_str(),
          want.c_str());
}

// ---- Who gives the command -----------------------------------------------------------------

enum Caller { C_AGENT, C_CHILD, C_OTHER };

// Runs fn in the agent, in a child process of the agent, or in an unrelated process; fn gets
// a control handle of that process (-1 when it could not open one).
void as_caller(Caller c, const std::function<void(int ctl)> &fn)
{
    // The agent's own calls run inline on the shared handle, which can be -1 after a failed reopen
    // or load. fn must therefore test the handle in this case too.
    if (c == C_AGENT) {
        fn(W->ctl);
        return;
    }
    // Handle and memory belong to the new process, so whatever fn maps it must also read and unmap
    // before it returns. The join below is what lets fn and its captures be used by reference.
    auto body = [&fn] {
        int fd = sys::open(kCtlNode, O_RDWR);
        fn(fd);
        if (fd >= 0)
            sys::close(fd);
    };
    host::Thread t = c == C_CHILD ? host::spawn_child_process("tlmchild", body)
                                  : host::spawn_process("other", body);
    t.join();
}

// Returns the result together with errno, with errno reported as 0 unless the result is negative.
// Clearing it first keeps an older error from being taken for this call's.
std::pair<int, int> ioctl_res(int fd, unsigned long cmd, unsigned long arg)
{
    sys::set_errno(0);
    int ret = sys::ioctl(fd, cmd, arg);
    return {ret, ret < 0 ? sys::get_errno() : 0};
}

// ---- Payloads ------------------------------------------------------------------------------

void fill_text(char *dst, size_t n, Reader &r, const std::string &normal)
{
    // Relies on dst being zeroed by the caller: the empty case writes nothing, and the normal case
    // copies at most n - 1 bytes so that the last one stays the terminator. Half of the choices (2
    // and 3) give the normal text, a quarter an unterminated array.
    switch (r.pick(4)) {
    case 0: // unterminated: the whole array
        memset(dst, 'a' + r.pick(26), n);
        break;
    case 1:
        break; // empty
    default:
        strncpy(dst, normal.c_str(), n - 1);
    }
}

// Five choices in eight name an active session. The others, and all of them while no session
// exists, take a fixed number: some out of range (0, -1, 256), some that may well be in use (1,
// 2).
int pick_id(Reader &r)
{
    unsigned k = r.pick(8);
    if (k < 5 && !W->sessions.empty())
        return W->sessions[r.pick(W->sessions.size())].id;
    static const int odd[] = {0, -1, 256, 17, 255, 1, 2, 0x7fffffff};
    return odd[r.pick(8)];
}

// Builds a start or session request. part_out receives the partition index when the device is one
// of the two test partitions and -1 for anything else, which is how the caller knows that a start
// must not succeed.
struct snap_shot_request make_ssr(Reader &r, int *part_out)
{
    struct snap_shot_request q;
    memset(&q, 0, sizeof(q));
    q.id = pick_id(r);
    int part = -1;
    // Three choices in eight are partition 1, two are partition 2; the rest are the whole disk, a
    // snapshot device and arbitrary numbers.
    switch (r.pick(8)) {
    case 0:
    case 1:
    case 2:
        part = 0;
        break;
    case 3:
    case 4:
        part = 1;
        break;
    case 5:
        q.major = 8;
        q.minor = 0; // the whole disk, not mounted
        break;
    case 6:
        q.major = VSK_CLONE_MAJOR;
        q.minor = (int)r.pick(4);
        break;
    default:
        q.major = (int)r.u32();
        q.minor = (int)r.u32();
    }
    if (part >= 0) {
        q.major = (int)MAJOR(W->part_dev(part));
        q.minor = (int)MINOR(W->part_dev(part));
    }
    *part_out = part;
    uint8_t m = r.u8();
    // Three quarters of the bytes have one of the top two bits set and give a usable mode: the I/O
    // thread bit, plus change tracking if m has that bit. The rest pass their low six bits through
    // unchanged, so m = 0x05 gives mode 5.
    q.mode = (m & 0xc0) ? (VSK_MODE_IO_THREAD | (m & VSK_MODE_TRACK_CHANGES)) : (int)(m & 0x3f);
    // Just four names, so that sessions often ask for the same backing file.
    std::string backing = g_dir + "/b" + std::to_string(r.pick(4));
    fill_text(q.device_name, sizeof(q.device_name), r, "sda");
    fill_text(q.device_path, sizeof(q.device_path), r, "/dev/sda1");
    if (r.pick(8) == 0 && !W->sessions.empty()) {
        // An active session's suffixed name.
        int id = W->sessions[r.pick(W->sessions.size())].id;
        snprintf(q.backing_file, sizeof(q.backing_file), "%s.cow_vsk%d", backing.c_str(), id);
    } else {
        fill_text(q.backing_file, sizeof(q.backing_file), r, backing);
    }
    fill_text(q.backing_dev, sizeof(q.backing_dev), r, "/dev/sda");
    q.bfree = r.u32();
    return q;
}

// ---- The commands --------------------------------------------------------------------------

struct Cmd {
    unsigned long nr;
    const char *name;
    // The payload's size, which op_command also uses to choose its shape: a size equal to
    // snap_shot_request or get_string selects that structure. A new command whose unrelated
    // payload happens to have one of these sizes would be filled and checked as the wrong type.
    size_t io; // bytes the command copies at its argument
};
// An input byte selects the entry by position. Reordering or inserting entries changes what saved
// inputs mean, and also what the warm-up bytes in LLVMFuzzerInitialize do.
const Cmd kCmds[] = {
    {IOCTL_START_VS, "START_VS", sizeof(struct snap_shot_request)},
    {IOCTL_STOP_VS, "STOP_VS", sizeof(struct snap_shot_request)},
    {IOCTL_GET_VS_LIST, "GET_VS_LIST", 16 * sizeof(struct session_list)},
    {IOCTL_GET_VS_DEV, "GET_VS_DEV", sizeof(struct snap_shot_request)},
    {IOCTL_GET_DEV_PATH, "GET_DEV_PATH", sizeof(struct get_string)},
    {IOCTL_GET_BACKING_FILE, "GET_BACKING_FILE", sizeof(struct get_string)},
    {IOCTL_GET_SESSION_ERROR, "GET_SESSION_ERROR", sizeof(struct get_string)},
    {IOCTL_GET_CHANGED_RECORDS, "GET_CHANGED_RECORDS", sizeof(struct change_recrod_request)},
    {IOCTL_UNBLOCK_CHANGE_RECORDS, "UNBLOCK_CHANGE_RECORDS", 4},
    {IOCTL_LIST_LOCKS, "LIST_LOCKS", 4},
    {IOCTL_GET_VERSION, "GET_VERSION", sizeof(struct version_info)},
    {IOCTL_GET_VS_LIST2, "GET_VS_LIST2", sizeof(struct session_list_request)},
    {IOCTL_GET_VS_LIST_COUNT, "GET_VS_LIST_COUNT", 4},
    {IOCTL_UNLOAD, "UNLOAD", 4},
    {IOCTL_ERROR_CTS, "ERROR_CTS", 4},
    {IOCTL_SET_COW_FILE, "SET_COW_FILE", sizeof(struct set_cow_file)},
    {IOCTL_START_VS2, "START_VS2", sizeof(struct snap_shot_request)},
    {IOCTL_RUN_IO_THREAD, "RUN_IO_THREAD", sizeof(struct j4_thread_info)},
    {IOCTL_THREAD_WAIT_TIMEOUT, "THREAD_WAIT_TIMEOUT", sizeof(struct snap_shot_request)},
    {IOCTL_NO_THREAD_SHUTDOWN, "NO_THREAD_SHUTDOWN", sizeof(struct snap_shot_request)},
    {IOCTL_GET_CHANGED_RECORDS_V2, "GET_CHANGED_RECORDS_V2",
     sizeof(struct change_recrod_request_v2)},
};
constexpr unsigned kNCmds = sizeof(kCmds) / sizeof(kCmds[0]);
static_assert(kNCmds == 21, "the command table has 21 commands");

// Result -1 with errno 1 (EPERM), the form in which most of the refused commands are expected to
// fail.
const std::pair<int, int> kFailed{-1, 1};

// Checks nothing when the payload could be read or when results are no longer predicted, so
// callers may use it without testing either. A null msg leaves out the log check.
void expect_copy_in_failure(const std::pair<int, int> &res, const UBuf &b, const char *name,
                            const char *msg)
{
    if (W->uncertain || b.readable())
        return;
    CHECK(res == kFailed, "%s with a %s argument returned %d/%d", name, kPlaceNames[b.kind],
          res.first, res.second);
    if (msg) {
        CHECK(host::log_count(msg) > 0, "%s with a %s argument did not log \"%s\"", name,
              kPlaceNames[b.kind], msg);
    }
}

// A record must lie wholly inside one write. After a write of sectors 8+8 a record 10+4 is
// accepted, but 14+4 is not, as it ends at 18 and the write at 16.
bool records_in_writes(int part, u64 start, u64 n)
{
    for (auto &w : W->writes)
        if (w.part == part && start >= w.sector && start + n <= w.sector + w.nsect)
            return true;
    return false;
}

// Checks a retrieval's header fields and its array. size is the capacity that was asked for, ret
// the number of entries filled; Rec is the record layout of the command's version. The array is
// looked at only when the driver could write to it.
template <class Req, class Rec>
void check_records(const Req &req, int ret, const UBuf &arr, int size)
{
    CHECK(ret <= size, "changed records: %d returned for size %d", ret, size);
    CHECK(req.tracking == 0 || req.tracking == 1, "tracking %d", req.tracking);
    CHECK(req.inqueue >= 0, "inqueue %d", req.inqueue);
    if (!arr.writable())
        return;
    auto bytes = arr.now();
    CHECK(bytes.size() == (size_t)size * sizeof(Rec), "record array read back");
    for (int i = 0; i < size; i++) {
        Rec rec;
        memcpy(&rec, bytes.data() + i * sizeof(Rec), sizeof(Rec));
        // The array was filled with 0x5a before the command, so zeros here show that the driver
        // cleared the unused entries itself.
        if (i >= ret) {
            static const Rec zero{};
            CHECK(memcmp(&rec, &zero, sizeof(Rec)) == 0, "entry %d past the %d filled is not zero",
                  i, ret);
            continue;
        }
        int part = -1;
        // The two record layouts may hold device numbers in fields of different width. For a
        // 2-byte field only the low 16 bits of the real number are compared, otherwise the full
        // number.
        for (int p = 0; p < kParts; p++)
            if (rec.major == (MAJOR(W->part_dev(p)) & (sizeof(rec.major) == 2 ? 0xffff : ~0u)) &&
                rec.minor == (MINOR(W->part_dev(p)) & (sizeof(rec.minor) == 2 ? 0xffff : ~0u)))
                part = p;
        CHECK(part >= 0, "record %d names device (%llu,%llu)", i, (unsigned long long)rec.major,
              (unsigned long long)rec.minor);
        CHECK(records_in_writes(part, rec.start_sector, rec.num_sectors),
              "record %d (%d: %llu+%llu) is no write made to a tracked partition", i, part,
              (unsigned long long)rec.start_sector, (unsigned long long)rec.num_sectors);
    }
}

// A change-record retrieval, in a thread of the agent so that its wait cannot stall the input:
// it must return by itself, or after IOCTL_UNBLOCK_CHANGE_RECORDS.
void cmd_changed_records(Reader &r, bool v2)
{
    // A quarter of the requests have size 0, a quarter -2 to 1, the rest 0 to 63.
    int size;
    switch (r.pick(4)) {
    case 0:
        size = 0;
        break;
    case 1:
        size = (int)r.pick(4) - 2; // negative ones too
        break;
    default:
        size = (int)r.pick(64);
    }
    Place rp = read_place(r), ap = read_place(r);
    size_t rec = v2 ? sizeof(struct change_record_usr_v2) : sizeof(struct change_record_usr);
    auto arr = std::make_shared<UBuf>();
    std::vector<uint8_t> junk(size > 0 ? size * rec : 0, 0x5a);
    // Without room for a record there is nothing to map, and P_SHORT could not handle a length of
    // 0, so the array pointer is null then.
    if (!arr->make(size > 0 ? ap : P_NULL, junk.data(), junk.size(), r))
        return;
    struct change_recrod_request q;
    memset(&q, 0, sizeof(q));
    q.size = size;
    // tracking = 7 and inqueue = -9 are values that check_records rejects, so a driver that leaves
    // them unwritten is noticed. padding must come back as it was sent.
    q.tracking = 7;
    q.inqueue = -9;
    q.padding = 0x1234;
    q.cru = arr->arg;
    auto req = std::make_shared<UBuf>();
    if (!req->make(rp, &q, sizeof(q), r))
        return;
    auto rec_ = std::make_unique<IoThreadRec>();
    IoThreadRec *d = rec_.get();
    auto result = std::make_shared<std::pair<int, int>>();
    int fd = W->ctl;
    // The body captures copies, and req and result are shared pointers, so the thread keeps its
    // request and result alive by itself. d stays valid because W->drains takes the record over
    // and keeps it until the input ends.
    d->t = host::spawn_thread(W->agent, "tlmdrain", [=] {
        *result =
            ioctl_res(fd, v2 ? IOCTL_GET_CHANGED_RECORDS_V2 : IOCTL_GET_CHANGED_RECORDS, req->arg);
        d->done = true;
    });
    W->drains.push_back(std::move(rec_));
    if (!wait_until([d] { return d->done.load(); },
                    1)) { // 1 ms: a retrieval that can return does so at once
        // Not enough records: the unblock command must end the wait.
        if (!wait_until(
                [d, fd] {
                    // Given again at each poll: a command sent before the other thread had begun
                    // to wait need not end that wait, a later one does.
                    ioctl_res(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
                    return d->done.load();
                },
                2000))
            finding("a change-record retrieval did not return after IOCTL_UNBLOCK_CHANGE_RECORDS");
    }
    d->t.join();
    auto res = *result;
    trace(fmt("  -> %d/%d", res.first, res.second));
    // Without a control handle the call never reached the driver and its result says nothing.
    if (fd < 0)
        return;
    if (!req->readable()) {
        expect_copy_in_failure(res, *req, "GET_CHANGED_RECORDS", nullptr);
        return;
    }
    if (size < 0 && !W->uncertain) {
        CHECK(res == kFailed, "changed records with size %d returned %d", size, res.first);
        return;
    }
    // A failed retrieval promises no contents, and a read-only request cannot have received the
    // reply.
    if (res.first < 0 || !req->writable())
        return;
    auto back = req->get<struct change_recrod_request>();
    CHECK(back.padding == 0x1234, "padding came back as %d", back.padding);
    if (v2)
        check_records<struct change_recrod_request, struct change_record_usr_v2>(back, res.first,
                                                                                 *arr, size);
    else
        check_records<struct change_recrod_request, struct change_record_usr>(back, res.first, *arr,
                                                                              size);
    req->check_canaries("changed records request");
    arr->check_canaries("changed records array");
}

// An I/O thread: a thread of the agent, a child process or an unrelated process, with a
// backing file, a descriptor and a staging buffer chosen by the input.
void cmd_run_io_thread(Reader &r, Caller c)
{
    int id = pick_id(r);
    unsigned fdk = r.pick(8), bufk = r.pick(8);
    // At least three in four payloads are placed normally, so that most threads get as far as
    // their descriptor and buffer.
    Place pl = r.pick(4) == 0 ? read_place(r) : P_EXACT;
    auto rec = std::make_unique<IoThreadRec>();
    IoThreadRec *t = rec.get();
    t->path = g_dir + "/io" + std::to_string(W->input_no) + "." + std::to_string(W->files++);
    unsigned blk = W->blk;
    int agent_ctl = W->ctl;
    int byte = r.u8();
    // Captures by value because the thread usually outlives this function. The Reader is left out
    // on purpose: the agent goes on reading it while this thread runs, so all choices are made
    // before the start.
    auto body = [t, id, fdk, bufk, pl, blk, byte, c, agent_ctl] {
        int ctl = c == C_AGENT ? agent_ctl : sys::open(kCtlNode, O_RDWR);
        int fd = -1;
        // Half of the choices (4 to 7) give a fresh file open for reading and writing. The others
        // give no descriptor, a number that is not open, the control device or a file that is open
        // only for reading.
        switch (fdk) {
        case 0:
            fd = -1;
            break;
        case 1:
            fd = 1000;
            break;
        case 2:
            fd = ctl; // the control device itself
            break;
        case 3:
            fd = host::file_open(t->path, O_RDONLY | O_CREAT);
            break;
        default:
            fd = host::file_open(t->path, O_RDWR | O_CREAT | O_TRUNC);
        }
        // 64 KiB unless the input chooses an odd size. With 1024-byte blocks, choice 0 gives 1024
        // bytes, choice 1 gives 2048, and choice 2 gives 2049 to 2304, which is no multiple of the
        // block size.
        size_t len = 16 * 4096;
        unsigned prot = host::USER_PROT_RW;
        switch (bufk) {
        case 0:
            len = blk; // shorter than two blocks
            break;
        case 1:
            len = 2 * blk;
            break;
        case 2:
            len = 2 * blk + 1 + byte;
            break;
        case 3:
            prot = host::USER_PROT_READ;
            break;
        default:
            break;
        }
        unsigned long buf = host::user_map(len, prot);
        // buf keeps the old address for the request, so the clean-up below has to leave out this
        // case.
        if (bufk == 4 && buf) { // unmapped
            host::user_unmap(buf, len);
        }
        struct j4_thread_info ti = {7, id, fd, (int32_t)len, buf};
        if (bufk == 5)
            ti.buffer_size = -(int32_t)len;
        // An empty reader, so a short payload lacks exactly its last byte and a kernel address is
        // the first page.
        Reader none{nullptr, 0};
        UBuf a;
        if (a.make(pl, &ti, sizeof(ti), none)) {
            auto res = ioctl_res(ctl, IOCTL_RUN_IO_THREAD, a.arg);
            // The command reports a payload it cannot read as 1, not as -1 with an errno, so
            // expect_copy_in_failure does not fit. For a readable payload 0 is expected even with
            // an unknown session, a bad descriptor or a bad buffer.
            if (ctl >= 0 && !W->uncertain) {
                if (!a.readable())
                    CHECK(res.first == 1, "RUN_IO_THREAD with a %s payload returned %d",
                          kPlaceNames[pl], res.first);
                else
                    CHECK(res.first == 0, "RUN_IO_THREAD returned %d/%d", res.first, res.second);
            }
        }
        // Skips the control handle, which is closed once below or belongs to the agent, and the
        // number 1000, which was never opened here.
        if (fd >= 0 && fd != ctl && fd != 1000)
            sys::close(fd);
        if (buf && bufk != 4)
            host::user_unmap(buf, len);
        if (c != C_AGENT && ctl >= 0)
            sys::close(ctl);
        // Must stay last: op_reload takes done to mean that the thread no longer holds the control
        // device.
        t->done = true;
    };
    // Both counts are taken before the thread starts. Read afterwards, they could already include
    // it, and the wait below would run into its 2 s bound.
    SessionState before = session_state(id);
    std::size_t entered = host::log_count("vsk_io: Thread(");
    if (c == C_AGENT)
        t->t = host::spawn_thread(W->agent, "tlmio", body);
    else if (c == C_CHILD)
        t->t = host::spawn_child_process("tlmio", body);
    else
        t->t = host::spawn_process("tlmio", body);
    // It attaches (the session's attempts move) or returns; either within the bound.
    bool ok = wait_until(
        [&] {
            if (t->done)
                return true;
            // Counted is not yet signalled: a thread kept in the session signals the waiters
            // just before it says it entered, and with the clock this fast a wait given before
            // that could run out.
            SessionState st = session_state(id);
            return st.found && st.started > before.started &&
                   host::log_count("vsk_io: Thread(") > entered;
        },
        2000);
    if (!ok)
        finding(fmt("an I/O thread for session %d neither attached nor returned", id));
    W->io.push_back(std::move(rec));
}

// One of the 21 commands (or a number outside the table), with its payload placed as read.
void op_command(Reader &r)
{
    // One value more than the table has: 0 to 20 select a command, 21 a number that is in no
    // entry.
    unsigned k = r.pick(kNCmds + 1);
    // Three quarters of the commands come from the agent, the rest from a child or an unrelated
    // process.
    Caller c = r.pick(8) < 6 ? C_AGENT : (Caller)(1 + r.pick(2));
    if (k == kNCmds) {
        // A number that differs from a table entry in its size or direction field.
        unsigned long nr = kCmds[r.pick(kNCmds)].nr;
        // Flips a single bit of a valid number: one of bits 16 to 29, the size field of Linux's
        // ioctl encoding, or one of bits 30 and 31, the direction. Type and command number stay,
        // so a driver that compared only those would wrongly accept it.
        nr ^= r.pick(2) ? (1UL << (16 + r.pick(14))) : (1UL << (30 + r.pick(2)));
        trace(fmt("unknown command %#lx from %d", nr, c));
        as_caller(c, [&](int fd) {
            if (fd < 0)
                return;
            size_t before = host::log_count("vsk: ERROR: ioctl command not found.");
            auto res = ioctl_res(fd, nr, 0);
            // Counted, not the last line: an I/O thread may log meanwhile.
            if (!W->uncertain)
                CHECK(res == kFailed &&
                          host::log_count("vsk: ERROR: ioctl command not found.") == before + 1,
                      "unknown command %#lx returned %d", nr, res.first);
        });
        return;
    }
    const Cmd &cmd = kCmds[k];
    trace(fmt("%s from %s", cmd.name, c == C_AGENT ? "agent" : c == C_CHILD ? "child" : "other"));
    // These three commands may block and so run in threads of their own. They leave before the
    // placement is read, because they decode the input in their own way.
    if (cmd.nr == IOCTL_RUN_IO_THREAD)
        return cmd_run_io_thread(r, c);
    if (cmd.nr == IOCTL_GET_CHANGED_RECORDS || cmd.nr == IOCTL_GET_CHANGED_RECORDS_V2)
        return cmd_changed_records(r, cmd.nr == IOCTL_GET_CHANGED_RECORDS_V2);
    Place pl = read_place(r);

    // Payload bytes.
    std::vector<uint8_t> payload(cmd.io, 0);
    int part = -1;
    std::unique_ptr<UBuf> list_arr;
    int list_size = 0;
    Place list_place = P_NULL;
    if (cmd.io == sizeof(struct snap_shot_request)) {
        auto q = make_ssr(r, &part);
        memcpy(payload.data(), &q, sizeof(q));
    } else if (cmd.io == sizeof(struct get_string)) {
        struct get_string g;
        memset(&g, 0, sizeof(g));
        g.id = pick_id(r);
        // A recognizable filler behind the id. For an unknown id the path commands must return the
        // payload unchanged, and the comparison below would see a partly written reply.
        memset(g.string, 'q', 100 + r.pick(8));
        memcpy(payload.data(), &g, sizeof(g));
    } else if (cmd.nr == IOCTL_GET_VS_LIST) {
        // The marker shows later which bytes the driver wrote: changed_blocks and the entries past
        // the last session must still read 0x77.
        for (auto &b : payload)
            b = 0x77;
    } else if (cmd.nr == IOCTL_GET_VS_LIST2) {
        // The array is placed in the caller's memory when the command is given.
        list_size = (int)r.pick(24) - 3;
        list_place = read_place(r);
    } else {
        // The commands that ignore their argument, version and set file: a few bytes of input.
        for (size_t i = 0; i < payload.size() && i < 16; i++)
            payload[i] = r.u8();
    }

    // What the harness expects before the command.
    std::vector<SessionView> before = W->sessions;
    // The thread counters have to be read before the command. It may remove the session, and the
    // expected results of NO_THREAD_SHUTDOWN and THREAD_WAIT_TIMEOUT depend on the attempts made
    // until then.
    std::map<int, SessionState> states;
    for (auto &s : W->sessions)
        states[s.id] = session_state(s.id);
    int req_id = 0;
    // Used only for the string requests, whose id is taken from the first four bytes. The copy is
    // in range for the other commands too, as no table entry is smaller than 4 bytes.
    memcpy(&req_id, payload.data(), 4);

    std::pair<int, int> res{0, 0};
    std::vector<uint8_t> reply;
    bool ran = false;
    // Everything that touches the payload's memory happens in here, since it is mapped in the
    // caller's process. Only the result, the reply bytes and ran leave the function, and as_caller
    // has joined the caller before they are used.
    as_caller(c, [&](int fd) {
        if (fd < 0)
            return;
        if (cmd.nr == IOCTL_GET_VS_LIST2) {
            std::vector<uint8_t> junk(list_size > 0 ? list_size * sizeof(struct session_list) : 0,
                                      0x66);
            list_arr = std::make_unique<UBuf>();
            if (!list_arr->make(list_size > 0 ? list_place : P_NULL, junk.data(), junk.size(), r))
                return;
            struct session_list_request q;
            memset(&q, 0, sizeof(q));
            q.size = list_size;
            q.sl = list_arr->arg;
            memcpy(payload.data(), &q, sizeof(q));
        }
        UBuf b;
        if (!b.make(pl, payload.data(), payload.size(), r))
            return;
        res = ioctl_res(fd, cmd.nr, b.arg);
        // Stays false when the caller got no handle or a mapping was refused. The command was not
        // given then, and the view is neither changed nor checked.
        ran = true;
        trace(fmt("  %s -> %d/%d", kPlaceNames[pl], res.first, res.second));
        reply = b.now();
        b.check_canaries(cmd.name);
        if (list_arr)
            list_arr->check_canaries("session list array");
        bool certain = !W->uncertain;
        switch (cmd.nr) {
        case IOCTL_START_VS:
            // The old start command is refused with errno 255 whatever its argument, so the
            // placement plays no part.
            if (certain)
                CHECK(res.first == -1 && res.second == 255, "START_VS returned %d/%d", res.first,
                      res.second);
            break;
        case IOCTL_SET_COW_FILE:
            if (certain)
                CHECK(res.first == 1, "SET_COW_FILE returned %d", res.first);
            break;
        case IOCTL_UNBLOCK_CHANGE_RECORDS:
        case IOCTL_LIST_LOCKS:
        case IOCTL_ERROR_CTS:
            if (certain)
                CHECK(res.first == 0, "%s returned %d", cmd.name, res.first);
            break;
        case IOCTL_GET_VERSION:
            if (certain && b.writable()) {
                auto v = b.get<struct version_info>();
                CHECK(res.first == 0 && v.major == 4 && v.minor == 6 && v.maint == 474 &&
                          v.build == 151,
                      "GET_VERSION returned %d", res.first);
            } else if (certain) {
                CHECK(res == kFailed, "GET_VERSION to a %s address returned %d", kPlaceNames[pl],
                      res.first);
            }
            break;
        case IOCTL_GET_VS_LIST_COUNT:
            if (certain && b.writable())
                CHECK(res.first == 0 && b.get<int32_t>() == (int32_t)W->sessions.size(),
                      "GET_VS_LIST_COUNT: %d, count %d, expected %zu", res.first, b.get<int32_t>(),
                      W->sessions.size());
            break;
        case IOCTL_GET_VS_LIST:
            if (certain && b.writable()) {
                // The command fills up to 16 entries. With two sessions, entries 0 and 1 must
                // carry their ids and the block size, with changed_blocks untouched, and entries 2
                // to 15 must be as they were sent.
                CHECK(res.first == 0, "GET_VS_LIST returned %d", res.first);
                for (size_t i = 0; i < 16; i++) {
                    struct session_list e;
                    memcpy(&e, reply.data() + i * sizeof(e), sizeof(e));
                    if (i < W->sessions.size()) {
                        CHECK(e.id == W->sessions[i].id && e.block_size == W->blk,
                              "GET_VS_LIST entry %zu: id %d", i, e.id);
                        CHECK(e.changed_blocks == 0x7777777777777777ULL,
                              "changed_blocks was written");
                    } else {
                        for (size_t j = 0; j < sizeof(e); j++)
                            CHECK(reply[i * sizeof(e) + j] == 0x77,
                                  "GET_VS_LIST entry %zu past the sessions changed", i);
                    }
                }
            } else if (certain) {
                expect_copy_in_failure(res, b, cmd.name, nullptr);
            }
            break;
        case IOCTL_GET_VS_LIST2:
            if (!certain)
                break;
            // The order of the cases follows what the driver can find out first: an unreadable
            // request, then a negative size, then the array. An array that cannot be written
            // matters only when size is above 0.
            if (!b.readable()) {
                expect_copy_in_failure(res, b, cmd.name,
                                       "Could not copy session list requset from user space.");
            } else if (list_size < 0) {
                CHECK(res == kFailed, "GET_VS_LIST2 with size %d returned %d", list_size,
                      res.first);
            } else if (list_size == 0 || list_arr->writable()) {
                CHECK(res.first == 0, "GET_VS_LIST2 size %d returned %d", list_size, res.first);
                auto bytes = list_arr->now();
                for (int i = 0; i < list_size; i++) {
                    struct session_list e;
                    memcpy(&e, bytes.data() + i * sizeof(e), sizeof(e));
                    // Entries past the last session must have id 0, although the array held 0x66
                    // before. With size 20 and two sessions, entries 2 to 19 are cleared.
                    int want = i < (int)W->sessions.size() ? W->sessions[i].id : 0;
                    CHECK(e.id == want, "GET_VS_LIST2 entry %d: id %d, expected %d", i, e.id, want);
                }
            } else {
                CHECK(res == kFailed, "GET_VS_LIST2 to a %s array returned %d",
                      kPlaceNames[list_arr->kind], res.first);
            }
            break;
        case IOCTL_GET_DEV_PATH:
        case IOCTL_GET_BACKING_FILE:
        case IOCTL_GET_SESSION_ERROR: {
            if (!certain)
                break;
            if (!b.readable()) {
                expect_copy_in_failure(res, b, cmd.name,
                                       "Could not copy string request from user space.");
                break;
            }
            bool found = W->find(req_id) != nullptr;
            bool err = cmd.nr == IOCTL_GET_SESSION_ERROR;
            // A read-only payload fails for known and unknown ids alike, so it is dealt with
            // before the id matters.
            if (!b.writable()) {
                CHECK(res == kFailed, "%s to a read-only payload returned %d", cmd.name, res.first);
                break;
            }
            struct get_string g;
            memcpy(&g, reply.data(), sizeof(g));
            CHECK(text_ended(g.string, sizeof(g.string)), "%s reply not ended", cmd.name);
            // Unlike the two path commands, this one succeeds for an unknown id and answers \"NO
            // ERROR\".
            if (err) {
                CHECK(res.first == 0, "GET_SESSION_ERROR returned %d", res.first);
                if (!found)
                    CHECK(strcmp(g.string, "NO ERROR") == 0, "GET_SESSION_ERROR for %d: \"%s\"",
                          req_id, g.string);
            } else if (found) {
                CHECK(res.first == 0, "%s for session %d returned %d", cmd.name, req_id, res.first);
            } else {
                CHECK(res == kFailed && memcmp(reply.data(), payload.data(), payload.size()) == 0,
                      "%s for unknown id %d: %d, or the bytes changed", cmd.name, req_id,
                      res.first);
            }
            break;
        }
        case IOCTL_UNLOAD:
            if (certain)
                CHECK(res.first == 0, "UNLOAD returned %d", res.first);
            // Set also after an armed fault. The sessions are cleared only when the result is
            // predicted; otherwise check_view takes over what the driver still lists.
            W->shutting_down = true;
            if (res.first == 0 && certain)
                W->sessions.clear();
            break;
        default:
            break;
        }
        list_arr.reset(); // in the caller's memory: unmapped by the caller
    });
    if (!ran)
        return;

    // The session commands: their effect on the view.
    bool certain = !W->uncertain;
    // Derived from the placement again, because the UBuf went away with the caller.
    bool readable = pl == P_EXACT || pl == P_LONGER || pl == P_READONLY;
    bool writable = pl == P_EXACT || pl == P_LONGER;
    if (cmd.io == sizeof(struct snap_shot_request) && cmd.nr != IOCTL_START_VS) {
        if (!readable) {
            if (certain)
                CHECK(res == kFailed &&
                          host::log_count("Could not copy snapshot request from user space."),
                      "%s with a %s argument returned %d", cmd.name, kPlaceNames[pl], res.first);
            check_view(cmd.name);
            return;
        }
        struct snap_shot_request q;
        memcpy(&q, payload.data(), sizeof(q));
        struct snap_shot_request a;
        // The reply is copied only for a writable payload; for the others a holds nothing and must
        // not be read.
        if (writable)
            memcpy(&a, reply.data(), sizeof(a));
        switch (cmd.nr) {
        case IOCTL_START_VS2: {
            bool started = res.first == 0;
            // A start refused after its hooks (no mode bit 4, no snapshot device) leaves the
            // device's change tracking started: records are owed from any start that asked.
            if (part >= 0 && (q.mode & VSK_MODE_TRACK_CHANGES))
                W->tracked[part] = true;
            // The id range, the free id and the partition are checked even after a fault, since a
            // successful reply must make sense in any case. The mount, mode and unload rules below
            // are checked only while results are predicted.
            if (started && writable) {
                CHECK(a.id >= 1 && a.id <= 255 && !W->find(a.id), "start replied id %d", a.id);
                CHECK(a.mode & VSK_MODE_STARTED, "start reply mode %#x", a.mode);
                CHECK(part >= 0, "a start on (%d,%d) succeeded", q.major, q.minor);
                if (certain) {
                    CHECK(!W->shutting_down, "a start succeeded after IOCTL_UNLOAD");
                    CHECK(W->sb[part] != nullptr, "a start on an unmounted partition succeeded");
                    CHECK(q.mode & VSK_MODE_IO_THREAD, "a start without mode bit 4 succeeded");
                }
                SessionView s;
                s.id = a.id;
                s.part = part;
                s.track = q.mode & VSK_MODE_TRACK_CHANGES;
                // The freeze: the partition's model at this moment. Later writes of the partition
                // change the model alone, writes of the snapshot device change this copy alone.
                s.image = W->model[part];
                W->sessions.push_back(s);
                W->ever[s.id] = s;
                trace(fmt("  started session %d on partition %d", a.id, part + 1));
            } else if (started && certain) {
                finding("a start succeeded although its reply could not be written");
            } else if (!started && W->uncertain) {
                // nothing to add
            }
            break;
        }
        case IOCTL_STOP_VS:
            if (certain) {
                // The stop is expected to return 0 for an id without a session too.
                if (writable)
                    CHECK(res.first == 0, "STOP_VS of %d returned %d", q.id, res.first);
                else
                    CHECK(res == kFailed, "STOP_VS to a read-only request returned %d", res.first);
            }
            // The stopped session's name comes back, ended (the start's reply echoes the
            // agent's own bytes, so only here does the driver write the text).
            if (res.first == 0 && writable && W->find(q.id))
                CHECK(text_ended(a.backing_file, sizeof(a.backing_file)),
                      "stop reply backing_file not ended");
            // With a read-only request the stop still takes place and only the copy of the reply
            // fails, so the session leaves the view despite the -1.
            if (res.first == 0 || (certain && !writable))
                W->forget(q.id);
            break;
        case IOCTL_NO_THREAD_SHUTDOWN: {
            SessionView *s = W->find(q.id);
            if (certain) {
                // The command stops a session that no I/O thread has ever tried to join, and says
                // so with -1. With one attempt or more, or with an unknown id, it returns 0 and
                // changes nothing.
                bool expect_stop = s && states[q.id].started == 0;
                CHECK(res.first == (expect_stop ? -1 : 0),
                      "NO_THREAD_SHUTDOWN of %d (attempts %d) returned %d", q.id,
                      states[q.id].started, res.first);
            }
            if (s && res.first == -1)
                W->forget(q.id);
            break;
        }
        case IOCTL_THREAD_WAIT_TIMEOUT:
            if (certain) {
                // Each attempt that found the session signals once; each wait takes a signal.
                SessionView *s = W->find(q.id);
                // With two attempts and one wait already ended, one signal is left and the wait
                // returns 0. The next wait finds started = 2 and waits_ended = 2, and so must time
                // out with -1.
                bool expect_ok = s && states[q.id].started > s->waits_ended;
                CHECK(res.first == (expect_ok ? 0 : -1),
                      "THREAD_WAIT_TIMEOUT of %d (attempts %d, waits %d) returned %d", q.id,
                      states[q.id].started, s ? s->waits_ended : 0, res.first);
            }
            if (res.first == 0)
                if (SessionView *s = W->find(q.id))
                    s->waits_ended++;
            break;
        case IOCTL_GET_VS_DEV:
            if (certain) {
                // The first session in list order whose device matches is the expected answer,
                // also when several sessions snapshot the same partition.
                int want = -1;
                auto reg = registry();
                for (auto &[id, dev] : reg)
                    if (want < 0 && MAJOR(dev) == (unsigned)q.major &&
                        MINOR(dev) == (unsigned)q.minor)
                        want = id;
                if (want < 0)
                    CHECK(res == kFailed, "GET_VS_DEV of (%d,%d) returned %d", q.major, q.minor,
                          res.first);
                else if (writable)
                    CHECK(res.first == 0 && a.id == want, "GET_VS_DEV: %d, id %d, expected %d",
                          res.first, a.id, want);
            }
            break;
        }
    }
    check_view(cmd.name);
}

// ---- Data operations -----------------------------------------------------------------------

void stamp(std::vector<uint8_t> &buf, uint8_t seed)
{
    // The i >> 9 term makes neighbouring sectors differ, which i * 7 alone would not, as it
    // repeats every 256 bytes. With seed 0 the first byte is 0 in sector 0 and 1 in sector 1, so
    // swapped sectors are noticed.
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(seed * 31 + i * 7 + (i >> 9));
}

// Opens the partition on first use and keeps the descriptor until the wind-down. It belongs to the
// agent, so other callers open the node themselves. A failed open is not remembered and is tried
// again next time.
int orig_fd(int p)
{
    if (W->orig_fd[p] < 0) {
        std::string node = "/dev/sda" + std::to_string(p + 1);
        W->orig_fd[p] = sys::open(node.c_str(), O_RDWR);
    }
    return W->orig_fd[p];
}

// A range of blocks of a partition: first block and count, inside the partition.
void pick_range(Reader &r, u64 *first, u64 *n)
{
    // 262144 / 4096 = 64 blocks, or 256 with 1024-byte blocks, so one byte reaches each of them.
    u64 blocks = kPartSectors * 512 / W->blk;
    *n = 1 + r.pick(16);
    *first = r.u8() % blocks;
    // Cut at the partition's end: first = 60 and n = 16 with 64 blocks leaves n = 4. first is
    // below blocks, so n stays at least 1.
    if (*first + *n > blocks)
        *n = blocks - *first;
}

void write_original(Reader &r, bool discard)
{
    int p = r.pick(kParts);
    u64 b, n;
    pick_range(r, &b, &n);
    uint8_t seed = r.u8();
    Caller c = (Caller)r.pick(3);
    size_t off = b * W->blk, len = n * W->blk;
    trace(fmt("%s partition %d blocks %llu+%llu from %d", discard ? "discard" : "write", p + 1,
              (unsigned long long)b, (unsigned long long)n, c));
    // Left at zero for a discard, as the harness expects discarded blocks to read back as zeros.
    std::vector<uint8_t> data(len, 0);
    if (!discard)
        stamp(data, seed);
    bool ok = false;
    auto body = [&] {
        if (discard) {
            // The discard goes to the block layer directly as a bio without pages, with only the
            // length in bi_size. The sector counts from the partition's start, as bi_partno is
            // set.
            struct bio *bio = bio_alloc(GFP_KERNEL, 0);
            if (!bio)
                return;
            bio->bi_disk = host::gendisk_of(W->disk);
            bio->bi_partno = p + 1;
            bio->bi_iter.bi_sector = off >> 9;
            bio->bi_iter.bi_size = (unsigned)len;
            bio->bi_opf = REQ_OP_DISCARD;
            ok = submit_bio_wait(bio) == 0;
            bio_put(bio);
            return;
        }
        int fd = c == C_AGENT ? orig_fd(p)
                              : sys::open(("/dev/sda" + std::to_string(p + 1)).c_str(), O_RDWR);
        if (fd < 0)
            return;
        unsigned long a = host::user_map(len);
        if (a) {
            host::user_write(a, data.data(), len);
            ok = sys::pwrite(fd, a, len, off) == (ssize_t)len;
            host::user_unmap(a, len);
        }
        if (c != C_AGENT)
            sys::close(fd);
    };
    if (c == C_AGENT)
        body();
    else if (c == C_CHILD)
        host::spawn_child_process("writer", body).join();
    else
        host::spawn_process("writer", body).join();
    // ok stays false also when an open, a mapping or the bio failed before anything was written.
    // The sectors then match the old data, which the check below accepts.
    if (!ok) {
        CHECK(W->uncertain, "a %s of partition %d failed without a fault",
              discard ? "discard" : "write", p + 1);
        // Each sector is the old or the new data; the model takes what is there.
        std::vector<uint8_t> now(len);
        host::read_data(W->disk, kPartStart[p] * 512 + off, now.data(), len);
        for (size_t s = 0; s < len; s += 512)
            CHECK(memcmp(now.data() + s, W->model[p].data() + off + s, 512) == 0 ||
                      memcmp(now.data() + s, data.data() + s, 512) == 0,
                  "a failed write left sector %zu of partition %d neither old nor new",
                  (off + s) / 512, p + 1);
        memcpy(W->model[p].data() + off, now.data(), len);
    } else {
        memcpy(W->model[p].data() + off, data.data(), len);
    }
    // Recorded even when the write failed, since part of it may have reached the driver and left a
    // change record.
    if (W->tracked[p])
        W->writes.push_back({p, off / 512, len / 512});
}

void read_original(Reader &r)
{
    int p = r.pick(kParts);
    u64 b, n;
    pick_range(r, &b, &n);
    size_t off = b * W->blk, len = n * W->blk;
    trace(fmt("read partition %d blocks %llu+%llu", p + 1, (unsigned long long)b,
              (unsigned long long)n));
    int fd = orig_fd(p);
    unsigned long a = host::user_map(len);
    // Either may fail under an armed fault; nothing was read then, so there is nothing to compare.
    if (fd < 0 || !a) {
        if (a)
            host::user_unmap(a, len);
        return;
    }
    ssize_t got = sys::pread(fd, a, len, off);
    std::vector<uint8_t> data(len);
    host::user_read(a, data.data(), len);
    host::user_unmap(a, len);
    if (got != (ssize_t)len) {
        CHECK(W->uncertain, "a read of partition %d failed without a fault: %zd", p + 1, got);
        return;
    }
    CHECK(memcmp(data.data(), W->model[p].data() + off, len) == 0,
          "partition %d blocks %llu+%llu differ from the model", p + 1, (unsigned long long)b,
          (unsigned long long)n);
}

// Reads or writes (or discards) a snapshot device: from the agent, a child or another process.
void op_vsk(Reader &r, int kind /* 0 read, 1 write, 2 discard */)
{
    if (W->sessions.empty())
        return;
    SessionView *s = &W->sessions[r.pick(W->sessions.size())];
    int id = s->id;
    u64 b, n;
    pick_range(r, &b, &n);
    uint8_t seed = r.u8();
    Caller c = r.pick(4) == 0 ? (Caller)(1 + r.pick(2)) : C_AGENT;
    SessionState st = session_state(id);
    // A read of a saved block waits for the I/O thread: only with one attached, or in error.
    if (!st.found || (!st.attached && !st.error))
        return;
    size_t off = b * W->blk, len = n * W->blk;
    trace(fmt("vsk%d %s blocks %llu+%llu from %d", id,
              kind == 0   ? "read"
              : kind == 1 ? "write"
                          : "discard",
              (unsigned long long)b, (unsigned long long)n, c));
    std::string node = "/dev/vsk" + std::to_string(id);
    // The minor number of a snapshot device is its session id, so the node can be made without
    // asking the driver.
    host::mknod(node, host::node_type::blk, MKDEV(VSK_CLONE_MAJOR, id));
    std::vector<uint8_t> data(len, 0);
    if (kind == 1)
        stamp(data, seed);
    bool opened = false, ok = false;
    auto body = [&] {
        if (kind == 2) {
            // The device's disk, found through an open of the node.
            int fd = sys::open(node.c_str(), O_RDWR);
            if (fd < 0)
                return;
            opened = true;
            // The descriptor stays open until the bio has completed, which keeps the block device
            // in use meanwhile.
            struct block_device *bdev = (struct block_device *)host::fd_peek(fd)->private_data;
            struct bio *bio = bio_alloc(GFP_KERNEL, 0);
            if (bio) {
                bio_set_dev(bio, bdev);
                bio->bi_iter.bi_sector = off >> 9;
                bio->bi_iter.bi_size = (unsigned)len;
                bio->bi_opf = REQ_OP_DISCARD;
                ok = submit_bio_wait(bio) == 0;
                bio_put(bio);
            }
            sys::close(fd);
            return;
        }
        int fd = sys::open(node.c_str(), kind == 0 ? O_RDONLY : O_RDWR);
        if (fd < 0)
            return;
        opened = true;
        unsigned long a = host::user_map(len);
        if (a) {
            if (kind == 1) {
                host::user_write(a, data.data(), len);
                ok = sys::pwrite(fd, a, len, off) == (ssize_t)len;
            } else {
                ok = sys::pread(fd, a, len, off) == (ssize_t)len;
                host::user_read(a, data.data(), len);
            }
            host::user_unmap(a, len);
        }
        sys::close(fd);
    };
    if (c == C_AGENT)
        body();
    else if (c == C_CHILD)
        host::spawn_child_process("reader", body).join();
    else
        host::spawn_process("reader", body).join();
    trace(fmt("  opened %d ok %d", opened, ok));
    s = W->find(id);
    // An open that fails is no finding: a process that neither started the session nor descends
    // from its starter may not open the device.
    if (!s || !opened)
        return;
    SessionState after = session_state(id);
    // Judged after the I/O, because the request itself may have put the session into error.
    bool healthy = after.found && !after.error;
    if (kind == 2) {
        s->image_known = false; // what a discard leaves on the snapshot is open
        return;
    }
    if (kind == 1) {
        // A write of the snapshot changes only its image; the partition's model must not see it.
        // When the write failed, any mix of old and new is possible, so the image is not compared
        // from here on.
        if (ok && healthy)
            memcpy(s->image.data() + off, data.data(), len);
        else
            s->image_known = false;
        return;
    }
    if (ok && healthy && s->image_known)
        CHECK(memcmp(data.data(), s->image.data() + off, len) == 0,
              "vsk%d blocks %llu+%llu differ from the freeze", id, (unsigned long long)b,
              (unsigned long long)n);
    if (!ok && !W->uncertain && healthy)
        finding(fmt("a read of healthy vsk%d failed without a fault", id));
}

void op_mount(Reader &r)
{
    int p = r.pick(kParts);
    trace(fmt("%s partition %d", W->sb[p] ? "unmount" : "mount", p + 1));
    // Toggles the mount. The harness then expects starts on an unmounted partition to be refused,
    // and run_input mounts it again before the next input.
    if (W->sb[p]) {
        int ret = host::umount(W->sb[p]);
        CHECK(ret == 0 || W->uncertain, "umount: %d", ret);
        if (ret == 0)
            W->sb[p] = nullptr;
    } else {
        int err = 0;
        W->sb[p] = host::mount(W->part_dev(p), W->blk, &err);
        CHECK(W->sb[p] || W->uncertain, "mount: %d", err);
    }
}

void op_reopen()
{
    trace("close and reopen the control handle");
    if (W->ctl >= 0)
        sys::close(W->ctl);
    W->ctl = sys::open(kCtlNode, O_RDWR);
    CHECK(W->ctl >= 0 || W->uncertain, "reopen: %d", W->ctl);
    // The last close drops queued records: what was written is no longer owed.
}

bool io_threads_running()
{
    for (auto &t : W->io)
        if (!t->done)
            return true;
    return false;
}

void op_reload()
{
    trace("module unload and load");
    // Threads that have finished are fine; one still inside its command would keep the removal
    // below from succeeding.
    if (io_threads_running())
        return; // their commands hold the control device, so the module stays
    // The open handle holds the module as well, so it has to be closed before the removal.
    if (W->ctl >= 0)
        sys::close(W->ctl);
    W->ctl = -1;
    if (W->module_in) { // not when a load under the armed fault failed
        int ret = host::module_remove(THIS_MODULE);
        CHECK(ret == 0, "module_remove: %d", ret);
        W->module_in = false;
    }
    int ret;
    // These have all set done, so the joins end at once. The records stay in W->io and the
    // wind-down joins them once more, so join has to accept a thread that was joined before.
    for (auto &t : W->io)
        t->t.join();
    W->sessions.clear();
    W->shutting_down = false;
    for (int p = 0; p < kParts; p++)
        W->tracked[p] = false;
    ret = host::module_load(THIS_MODULE);
    if (ret != 0) {
        // After a failed load module_in is false and ctl is -1. Commands are then skipped for want
        // of a handle, and a later reload skips the removal and tries the load again.
        CHECK(W->uncertain, "module_load: %d", ret);
        return;
    }
    W->module_in = true;
    W->ctl = sys::open(kCtlNode, O_RDWR);
}

void op_fault(Reader &r)
{
    static const char *const kinds[] = {"kmalloc", "page", "bio", "usercopy",
                                        "vmalloc", "file", "fd",  "cache:tlm_record_cache"};
    if (W->fault_armed)
        return;
    const char *kind = kinds[r.pick(8)];
    unsigned n = 1 + r.pick(64);
    trace(fmt("arm fault %s #%u", kind, n));
    // Set before the fault is armed: an I/O thread that hits the fault at once must already see
    // that its result is not predicted. uncertain is not reset within the input, even if the fault
    // never strikes.
    W->fault_armed = W->uncertain = true;
    // Makes the nth use of this kind fail, n being 1 to 64, so that the fault can strike several
    // operations later.
    host::fault_fail_nth(kind, n);
}

// A snapshot read, or a write of a partition, while a second thread of the agent gives a
// command (a stop, an unload, a start...): a read that succeeds must return the
// snapshot, a write must land whole or sector by sector old or new, and nothing may hang, leak
// or report a bug. The command's results are not predicted from then on.
void op_race(Reader &r)
{
    bool vsk = r.pick(2) && !W->sessions.empty();
    u64 b, n;
    pick_range(r, &b, &n);
    size_t off = b * W->blk, len = n * W->blk;
    std::vector<uint8_t> data(len), want;
    bool want_known = false;
    int id = 0, p = 0;
    std::string node;
    if (vsk) {
        SessionView &s = W->sessions[r.pick(W->sessions.size())];
        SessionState st = session_state(s.id);
        if (!st.found || (!st.attached && !st.error))
            return; // a read would wait for an I/O thread
        id = s.id;
        // The expected bytes are copied before the command starts, because it may end the session
        // and remove it from the view.
        want.assign(s.image.begin() + off, s.image.begin() + off + len);
        want_known = s.image_known;
        node = "/dev/vsk" + std::to_string(id);
        host::mknod(node, host::node_type::blk, MKDEV(VSK_CLONE_MAJOR, id));
    } else {
        p = r.pick(kParts);
        stamp(data, r.u8());
        node = "/dev/sda" + std::to_string(p + 1);
    }
    W->uncertain = true;
    trace(fmt("race: %s blocks %llu+%llu with the next command", node.c_str(),
              (unsigned long long)b, (unsigned long long)n));
    std::set<int> before;
    for (auto &s : W->sessions)
        before.insert(s.id);
    // The write's records may be drained by the racing command itself: owed from the start
    // (whether or not the command starts the tracking).
    if (!vsk)
        W->writes.push_back({p, off / 512, len / 512});
    // The command in a second thread of the agent, the I/O in this one: only the thread that
    // started a session and its descendants may open its snapshot device.
    std::atomic<bool> done{false};
    bool ok = false;
    // From here to the join the Reader and the view belong to the command's thread. This thread
    // has made all its choices before and works only with its local copies.
    host::Thread t = host::spawn_thread(W->agent, "tlmcmd", [&] {
        op_command(r);
        done = true;
    });
    int fd = sys::open(node.c_str(), vsk ? O_RDONLY : O_RDWR);
    if (fd >= 0) {
        unsigned long a = host::user_map(len);
        if (a) {
            if (vsk) {
                ok = sys::pread(fd, a, len, off) == (ssize_t)len;
                host::user_read(a, data.data(), len);
            } else {
                host::user_write(a, data.data(), len);
                ok = sys::pwrite(fd, a, len, off) == (ssize_t)len;
            }
            host::user_unmap(a, len);
        }
        sys::close(fd);
    }
    if (!wait_until([&] { return done.load(); }, 5000))
        finding("a command racing a read or write did not return");
    t.join();
    trace(fmt("  race ok %d", ok));
    if (vsk) {
        // A failed read is acceptable, as the command may have stopped the session. One that
        // reports success must return the freeze.
        if (ok && want_known)
            CHECK(data == want,
                  "vsk%d blocks %llu+%llu read racing a command differ from the freeze", id,
                  (unsigned long long)b, (unsigned long long)n);
        return;
    }
    std::vector<uint8_t> now(len);
    host::read_data(W->disk, kPartStart[p] * 512 + off, now.data(), len);
    for (size_t sct = 0; sct < len; sct += 512)
        CHECK(memcmp(now.data() + sct, W->model[p].data() + off + sct, 512) == 0 ||
                  memcmp(now.data() + sct, data.data() + sct, 512) == 0,
              "a write racing a command left sector %zu of partition %d neither old nor new",
              (off + sct) / 512, p + 1);
    // The sector check above allows a mix of old and new; a write that reported its full length
    // must have landed completely.
    CHECK(!ok || now == data, "a write racing a command succeeded but did not land");
    memcpy(W->model[p].data() + off, now.data(), len);
    // A session started meanwhile froze the partition before or after the write.
    for (auto &s : W->sessions)
        if (!before.count(s.id) && s.part == p)
            s.image_known = false;
}

// ---- One input -----------------------------------------------------------------------------

void agent_main(Reader r)
{
    // Remembered so that later threads can be started as threads of this process and share its
    // memory and descriptors.
    W->agent = current;
    W->ctl = sys::open(kCtlNode, O_RDWR);
    CHECK(W->ctl >= 0, "open %s: %d", kCtlNode, W->ctl);
    // An operation that begins with the last bytes still runs, with zeros for what is missing. The
    // limit of 48 keeps a long input within the time bound.
    for (int i = 0; i < kMaxOps && !r.empty(); i++) {
        uint8_t op = r.u8();
        g_phase = "operation";
        // Seven cases in 17 are commands. The byte is taken modulo 17, so changing the number of
        // cases changes the meaning of saved inputs.
        switch (op % 17) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            op_command(r);
            break;
        case 7:
        case 8:
            write_original(r, false);
            break;
        case 9:
            read_original(r);
            break;
        case 10:
            // A quarter are discards; the rest divide evenly between reads and writes.
            op_vsk(r, r.pick(4) == 0 ? 2 : r.pick(2));
            break;
        case 11:
            write_original(r, true);
            break;
        case 12:
            op_mount(r);
            break;
        case 13:
            op_reopen();
            break;
        case 14:
            op_reload();
            break;
        case 15:
            op_fault(r);
            break;
        case 16:
            op_race(r);
            break;
        }
    }

    // Wind down: no fault from here on; every session stops, every thread returns.
    g_phase = "wind-down";
    trace("wind-down");
    // Comes first, so that the stops below must succeed even in an input that armed a fault.
    host::fault_clear_all();
    if (W->ctl < 0 && W->module_in)
        W->ctl = sys::open(kCtlNode, O_RDWR);
    if (W->module_in && W->ctl >= 0) {
        // The loop runs over a copy of the driver's list, since each stop takes an entry out. The
        // ids come from the driver and not from the view, which covers sessions left over after a
        // fault.
        for (auto &[id, dev] : registry()) {
            struct snap_shot_request q;
            memset(&q, 0, sizeof(q));
            q.id = id;
            unsigned long a = host::user_map(sizeof(q));
            host::user_write(a, &q, sizeof(q));
            auto res = ioctl_res(W->ctl, IOCTL_STOP_VS, a);
            host::user_unmap(a, sizeof(q));
            CHECK(res.first == 0, "the final stop of session %d returned %d", id, res.first);
        }
        CHECK(registry().empty(), "sessions left after the final stops");
    }
    trace("stopped");
    // Only after the stops: an attached thread stays in its command as long as its session lives,
    // so an earlier join would hang.
    for (auto &t : W->io)
        t->t.join();
    trace("joined");
    for (int p = 0; p < kParts; p++)
        if (W->orig_fd[p] >= 0)
            sys::close(W->orig_fd[p]);
    // The handle has to be closed before the agent ends its work, as run_input then removes the
    // module.
    if (W->ctl >= 0)
        sys::close(W->ctl);
    W->ctl = -1;
}

std::vector<uint8_t> g_base[kParts]; // the pristine contents of each partition
host::disk *g_disk = nullptr;        // reused by every input
// The mounts carried from one input to the next, with the block size they were made with in
// g_sb_blk. An input works on copies in W->sb, and run_input stores them back at its end.
struct super_block *g_sb[kParts] = {};
unsigned g_sb_blk = 0;

// The disk as every input finds it: pristine contents, both partitions mounted with the
// input's block size. Made once; between inputs only what an input changed is put back.
void prepare_disk()
{
    if (!g_disk) {
        host::disk_config dc;
        dc.sectors = kDiskSectors;
        dc.mbr_partitions = {{kPartStart[0], kPartSectors}, {kPartStart[1], kPartSectors}};
        g_disk = host::create_memory_disk(dc);
        CHECK(g_disk, "create_memory_disk");
        for (int p = 0; p < kParts; p++) {
            g_base[p].resize(kPartSectors * 512);
            for (size_t i = 0; i < g_base[p].size(); i++)
                g_base[p][i] = (uint8_t)(p * 101 + (i >> 9) * 13 + (i & 0xff));
            host::write_data(g_disk, kPartStart[p] * 512, g_base[p].data(), g_base[p].size());
        }
    }
    W->disk = g_disk;
    for (int p = 0; p < kParts; p++) {
        W->model[p] = g_base[p];
        // A mount has one block size, so a change between 1024 and 4096 needs a new mount;
        // otherwise the old one is kept to save time.
        if (g_sb[p] && g_sb_blk != W->blk) {
            CHECK(host::umount(g_sb[p]) == 0, "umount");
            g_sb[p] = nullptr;
        }
        if (!g_sb[p]) {
            int err = 0;
            g_sb[p] = host::mount(W->part_dev(p), W->blk, &err);
            CHECK(g_sb[p], "mount: %d", err);
        }
        W->sb[p] = g_sb[p];
    }
    g_sb_blk = W->blk;
}

void run_input(const uint8_t *data, size_t size)
{
    World w;
    W = &w;
    // Counts over the whole run, which keeps the names of I/O backing files distinct between
    // inputs.
    static unsigned serial = 0;
    w.input_no = serial++;
    {
        std::lock_guard<std::mutex> g(g_trace_mu);
        g_trace.clear();
    }
    Reader r{data, size};
    // The first byte decides the block size: odd gives 1024, even 4096. An empty input reads as 0
    // and so uses 4096.
    w.blk = (r.u8() & 1) ? 1024 : 4096;
    g_input_start_ns = now_ns();
    // Starts the watchdog's time for this input, set-up and tear-down included.
    g_deadline_ns = g_input_start_ns + g_hang_ns;
    g_phase = "set-up";
    // The checks that count log lines must see only this input's records.
    host::log_clear();

    CHECK(host::module_load(THIS_MODULE) == 0, "module_load");
    prepare_disk();

    {
        trace("set up");
        // The reader is copied into the agent, which is a process of its own so that its memory
        // and descriptors can end with it.
        host::Thread agent = host::spawn_process("tlmagent", [r] { agent_main(r); });
        agent.join();
    }
    w.io.clear(); // the threads' task references
    w.drains.clear();

    // The end state.
    trace("agent done");
    g_phase = "checks";
    static std::vector<uint8_t> now(kPartSectors * 512);
    for (int p = 0; p < kParts; p++) {
        host::read_data(w.disk, kPartStart[p] * 512, now.data(), now.size());
        // The whole partition is compared first because that is cheap; only a difference leads to
        // the search for the sector to report.
        if (now != w.model[p])
            for (size_t s = 0; s < now.size(); s += 512)
                CHECK(memcmp(now.data() + s, w.model[p].data() + s, 512) == 0,
                      "partition %d sector %zu differs from the model", p + 1, s / 512);
        // Puts the pristine bytes back only where an input changed something, after the comparison
        // with the model and before the next input's set-up.
        if (now != g_base[p])
            host::write_data(w.disk, kPartStart[p] * 512, g_base[p].data(), g_base[p].size());
    }
    g_phase = "module removal";
    if (w.module_in) {
        int ret = host::module_remove(THIS_MODULE);
        CHECK(ret == 0, "module_remove: %d", ret);
    }
    g_phase = "tear-down";
    for (int p = 0; p < kParts; p++) {
        if (!w.sb[p]) { // left unmounted by the input
            int err = 0;
            w.sb[p] = host::mount(w.part_dev(p), w.blk, &err);
            CHECK(w.sb[p], "mount: %d", err);
        }
        g_sb[p] = w.sb[p];
    }
    auto reports = host::take_bug_reports();
    CHECK(reports.empty(), "bug report: %s", reports.empty() ? "" : reports[0].text.c_str());
    // Runs after the module is out and both partitions are mounted again, the state in which the
    // baseline was taken.
    if (g_have_baseline) {
        std::string leaks = host::leak_check(g_baseline);
        CHECK(leaks.empty(), "leaks after the input:\n%s", leaks.c_str());
    }
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(g_dir, ec))
        std::filesystem::remove(e.path(), ec);
    trace("torn down");
    if (getenv("VSK_FUZZ_TRACE")) {
        std::lock_guard<std::mutex> g(g_trace_mu);
        for (auto &t : g_trace)
            fprintf(stderr, "  %s\n", t.c_str());
    }
    // Disarms the watchdog, so that time spent between inputs does not count as a hang.
    g_deadline_ns = 0;
    g_phase = "idle";
    W = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    host::platform_init();
    host::adopt_current_thread("fuzz");
    host::clock_set_scale(kClockScale);
    if (const char *s = getenv("VSK_FUZZ_HANG_S"))
        g_hang_ns = (long long)(atof(s) * 1e9);
    std::string t = (std::filesystem::temp_directory_path() / "vsk-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in t itself, so g_dir can be copied only afterwards.
    CHECK(mkdtemp(t.data()), "mkdtemp");
    g_dir = t;
    host::mknod(kCtlNode, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 0));
    // /dev/sda1 and /dev/sda2: the disk of every input is sda again.
    host::mknod("/dev/sda1", host::node_type::blk, MKDEV(8, 1));
    host::mknod("/dev/sda2", host::node_type::blk, MKDEV(8, 2));
    // Started before the warm-up input, which is thereby timed like the others.
    std::thread(watchdog).detach();
    // A first input (the seed 31-life-1k: a session with its thread, writes, snapshot reads
    // and writes, a drain, a stop) builds the stand-in's lazily made state; the leak baseline
    // follows it.
    static const uint8_t warm[] = {1,  0, 16, 0,  0,   0, 0, 0, 193, 0, 2, 2, 1, 2, 2,  0,  0,
                                   0,  0, 0,  17, 0,   0, 0, 7, 7,   1, 0, 7, 0, 7, 5,  17, 0,
                                   10, 1, 0,  0,  15,  0, 0, 1, 10,  1, 1, 0, 1, 2, 51, 1,  10,
                                   1,  0, 0,  7,  0,   0, 1, 0, 7,   0, 2, 8, 0, 0, 0,  1,  0,
                                   0,  0, 0,  0,  193, 0, 2, 2, 1,   2, 2, 0, 0, 0, 0};
    // g_have_baseline is still false here, so this input goes through all the checks but the leak
    // comparison. The snapshot has to be taken right behind it, before another input runs.
    run_input(warm, sizeof(warm));
    g_baseline = host::account_snapshot();
    g_have_baseline = true;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
        // The nodes' inodes, so that the leak checker at exit finds nothing of the harness's.
        for (const auto &path : host::node_paths())
            host::unlink_node(path);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Problems do not come back as a result: a finding aborts the process, and reaching the return
    // means that the input passed.
    run_input(data, size);
    return 0;
}
