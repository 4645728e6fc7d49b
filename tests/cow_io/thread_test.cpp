// The I/O thread, driven as the agent drives it: a process maps a staging buffer, opens the
// backing file and gives IOCTL_RUN_IO_THREAD on the control node; the test queues bios as
// the producers do and stops the session as stop does.
#include "cow_io_fixture.h"

#include <climits>
#include <linux/uaccess.h>
#include <functional>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace cow_io_test
{
namespace
{

// A block is eight sectors, so block b starts at sector b * 8, and 32 blocks fill one chunk: block
// 229 lies in chunk 7 (7 * 32 + 5), block 70 in chunk 2.
constexpr u32 kBlk = 4096;
// Shows up in the log as "COW Thread (7)" when the file is refused. The thread's name and the
// attach line carry the index 0 instead.
constexpr int kAgentId = 7;

// The defaults describe an attach that is accepted, and session_id matches the session 3 the tests
// make. A test changes only the option it is about.
struct AgentOptions {
    int session_id = 3;
    // Signed, so that a negative size can be handed to the driver. Four blocks is twice the
    // smallest size the attach takes.
    int buffer_size = 4 * kBlk;
    int open_flags = O_RDWR;
    bool no_file = false;        // pass a descriptor that is not open
    bool ctl_as_file = false;    // pass the control node's descriptor
    unsigned long user_addr = 0; // 0: the mapped staging buffer
    host::file_options file;
    bool unreadable_payload = false;
    std::function<void()> before; // runs in the agent before the command
};

// Takes the changes as a callback so that a whole set of options can be written as one expression,
// as the refusal table needs.
inline AgentOptions with(const std::function<void(AgentOptions &)> &set)
{
    AgentOptions o;
    set(o);
    return o;
}

// One agent process whose first thread gives the command.
class Agent
{
  public:
    // The thread starts in the body, after every member has been constructed, because run() uses
    // them at once. It captures this, so an Agent must not move; path and node are copied for the
    // thread.
    Agent(const std::string &path, const char *node, AgentOptions o) : o_(std::move(o))
    {
        thread_ = host::spawn_process("tlm_agent", [this, path, node] { run(path, node); });
    }
    ~Agent()
    {
        // Tests usually join by themselves first, so this is often a second join. It blocks until
        // the command is back, hence a test has to end the session's service before its Agent goes
        // out of scope.
        join();
    }
    void join()
    {
        thread_.join();
    }
    task_struct *task() const
    {
        return thread_.task();
    }
    bool returned() const
    {
        // INT_MIN stands for "still inside the command"; the results the tests expect are 0 and 1.
        return result_.load() != INT_MIN;
    }

    // Atomic because returned() polls it from the test's thread while the agent runs. The plain
    // fields below are written by the agent without a lock: staging_ may be read after the attach
    // has been seen, the "after" fields only after join().
    std::atomic<int> result_{INT_MIN};
    unsigned long staging_ = 0;
    std::string comm_after_;
    int nice_after_ = 0;
    unsigned flags_after_ = 0;
    bool all_ignored_after_ = false;

  private:
    void run(const std::string &path, const char *node)
    {
        // Runs on the thread that will attach, so current in the callback is that task, and a
        // signal sent there is already pending when the command starts.
        if (o_.before)
            o_.before();
        int ctl = sys::open(node, O_RDWR);
        int fd = -1;
        // The control node is looked at first, so ctl_as_file wins if no_file is set too.
        if (o_.ctl_as_file)
            fd = ctl;
        else if (o_.no_file)
            fd = 999;
        else
            fd = host::file_open(path, o_.open_flags, o_.file);
        // At least a page is mapped whatever size is announced: a buffer_size of -1 maps 4096
        // bytes here, where a bare cast to size_t would ask for a huge mapping. The driver is
        // still given the unchanged size below.
        staging_ = host::user_map((size_t)std::max(o_.buffer_size, 4096));
        struct j4_thread_info ti = {};
        ti.id = kAgentId;
        ti.session_id = o_.session_id;
        ti.file_fd = fd;
        ti.buffer_size = o_.buffer_size;
        ti.user_addr = o_.user_addr ? o_.user_addr : staging_;
        unsigned long arg = 0x1000; // below every mapping
        if (!o_.unreadable_payload) {
            arg = host::user_map(sizeof(ti));
            host::user_write(arg, &ti, sizeof(ti));
        }
        // For an accepted attach this call is the I/O thread: it serves the queue and returns only
        // when the session stops or fails. What follows therefore records the state the attach
        // left on the task.
        int r = sys::ioctl(ctl, IOCTL_RUN_IO_THREAD, arg);
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, current);
        comm_after_ = comm;
        nice_after_ = task_nice(current);
        flags_after_ = current->flags;
        // Starts true and is cleared by the first signal whose handler is not SIG_IGN, so it holds
        // only if the whole table is ignored.
        all_ignored_after_ = true;
        for (int i = 0; i < _NSIG; i++)
            all_ignored_after_ &= current->sighand->action[i].sa.sa_handler == SIG_IGN;
        // With ctl_as_file both names mean one descriptor, which must be closed once.
        if (fd >= 0 && fd != ctl)
            sys::close(fd);
        sys::close(ctl);
        // Stored last, so whoever sees returned() become true also finds the fields above filled
        // in.
        result_ = r;
    }

    AgentOptions o_;
    host::Thread thread_;
};

class IoThreadTest : public CowIoTest
{
  protected:
    std::unique_ptr<Agent> agent(AgentOptions o = {})
    {
        return std::make_unique<Agent>(path_, kNode, std::move(o));
    }

    // Waits for an attach attempt that found the session; for an accepted one (the default)
    // also for its line, which follows the completion.
    static bool attached(struct cow_session *cs, bool accepted = true)
    {
        // Zero means that 30 seconds passed without a signal. A successful wait uses up one
        // signal, so a second call for the same session waits for another attach attempt and is
        // not satisfied by the first.
        if (wait_for_completion_timeout(&cs->thread_info->io_thread_done, 30 * HZ) == 0)
            return false;
        // The completion can arrive before the line is in the log, so the log is polled. A caller
        // that compares the log exactly, or clears it, would otherwise race with that line.
        return !accepted || eventually([] {
            for (const std::string &t : vsk::log_texts())
                if (t.find("vsk_io: Thread(0) with user space address") != std::string::npos)
                    return true;
            return false;
        });
    }

    // Waits (stand-in time) until pred holds.
    static bool eventually(const std::function<bool()> &pred)
    {
        // Sleeps one jiffy between checks, at most 3000 times, which lets the I/O thread run. The
        // sleep is uninterruptible, so a signal does not shorten it.
        for (int i = 0; i < 3000; i++) {
            if (pred())
                return true;
            schedule_timeout_uninterruptible(1);
        }
        // One more look after the last sleep, for a condition that came true during it.
        return pred();
    }

    // Reads the agent's mapped address, so it may be called only once the attach has been seen or
    // the agent joined. The 0 is the thread's index, not kAgentId.
    static std::string attach_line(const Agent &a, int buffer_size)
    {
        char buf[128];
        snprintf(buf, sizeof(buf), "vsk_io: Thread(0) with user space address %p + %d",
                 (void *)a.staging_, buffer_size);
        return info(buf);
    }

    // Counted in pages against the fixture's starting value. A queued bio adds three per vector,
    // read or write, and gives them back when it is taken: one vector counts 3, two such bios 6.
    long dirty() const
    {
        return account_delta("vmstat:NR_FILE_DIRTY");
    }
};

TEST_F(IoThreadTest, AttachRenamesTheThreadAndServesUntilStop)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto a = agent(with([](AgentOptions &o) {
        // A signal pending from before: the attach hides it, so the thread sleeps.
        o.before = [] { host::send_signal(current, SIGUSR1); };
    }));
    // Also makes it valid to look at the agent's task and staging address from here on.
    ASSERT_TRUE(attached(cs));
    task_struct *t = a->task();
    char comm[TASK_COMM_LEN];
    get_task_comm(comm, t);
    EXPECT_STREQ(comm, "vsk_io/3/0");
    EXPECT_EQ(task_nice(t), -19);
    EXPECT_EQ(t->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), PF_NOFREEZE | PF_LESS_THROTTLE);
    EXPECT_EQ(test_tsk_thread_flag(t, TIF_SIGPENDING), 0);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 1);
    EXPECT_EQ(atomic_read(&queue_of(cs)->started), 1);
    EXPECT_EQ(get_users(cs), 1u);
    ASSERT_FALSE(list_empty(&cow_pids_list));
    // The attached thread is entered in the list by its pid; the entry has to be gone again once
    // the command returns.
    EXPECT_EQ(list_first_entry(&cow_pids_list, struct cow_pid_tracker, list)->pid, t->pid);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(attach_line(*a, 4 * kBlk)));

    bytes data = pattern(kBlk, 1);
    auto w = write_bio(229 * 8, data);
    // queue() gives 1 when the bio was put on the queue and 0 when the queue was closed and the
    // bio completed inside the call.
    EXPECT_EQ(queue(cs, *w), 1);
    ASSERT_TRUE(eventually([&] { return w->ends == 1; }));
    EXPECT_EQ(w->status, BLK_STS_OK);
    auto r = read_bio(229 * 8, {kBlk});
    queue(cs, *r);
    ASSERT_TRUE(eventually([&] { return r->ends == 1; }));
    EXPECT_EQ(r->data(), data);
    EXPECT_FALSE(a->returned());

    stop_session(cs);
    a->join();
    EXPECT_EQ(a->result_, 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_TRUE(list_empty(&cow_pids_list));
    EXPECT_EQ(queue_of(cs)->closed, 1);
    // Nothing is undone when the command returns.
    EXPECT_EQ(a->comm_after_, "vsk_io/3/0");
    EXPECT_EQ(a->nice_after_, -19);
    EXPECT_TRUE(a->all_ignored_after_);
    EXPECT_EQ(is_error(cs), 0);
    // Checked again after the thread has left: the final drain must not complete a bio that was
    // already served.
    EXPECT_EQ(w->ends, 1);
    EXPECT_EQ(r->ends, 1);
}

TEST_F(IoThreadTest, NamesAreCutTo15Characters)
{
    std::string comm;
    int nice = 0;
    // Runs in a process of its own because the call changes the name and nice value of whichever
    // task makes it.
    host::Thread t = host::spawn_process("tlm_other", [&] {
        adjust_thread_properites(1234567, 0);
        char buf[TASK_COMM_LEN];
        get_task_comm(buf, current);
        comm = buf;
        nice = task_nice(current);
    });
    t.join();
    // The full name "vsk_io/1234567/0" has 16 characters, and TASK_COMM_LEN leaves room for 15 and
    // the terminating zero, so the thread index is lost.
    EXPECT_EQ(comm, "vsk_io/1234567/");
    EXPECT_EQ(nice, -19);
}

TEST_F(IoThreadTest, ASecondThreadIsTurnedAwaySilently)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto first = agent();
    ASSERT_TRUE(attached(cs));
    // Drops the first thread's attach line, so that the empty log below speaks for the second
    // attach alone.
    host::log_clear();

    auto second = agent();
    second->join();
    EXPECT_EQ(second->result_, 0);
    EXPECT_TRUE(attached(cs, false)) << "the refusal signals the completion too";
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    // The counter includes the refused attempt, while the user count below stays at 1: a refused
    // thread takes no reference on the session that it keeps.
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 2);
    EXPECT_NE(second->comm_after_.rfind("vsk_io", 0), 0u) << "the refused thread keeps its name";
    EXPECT_FALSE(first->returned());

    // The first thread still serves.
    auto w = write_bio(0, pattern(kBlk, 2));
    queue(cs, *w);
    ASSERT_TRUE(eventually([&] { return w->ends == 1; }));
    EXPECT_EQ(w->status, BLK_STS_OK);
    EXPECT_EQ(get_users(cs), 1u);
    stop_session(cs);
    first->join();
    EXPECT_EQ(first->result_, 0);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(IoThreadTest, AnUnknownSessionEndsTheCommandAtOnce)
{
    make_session(kBlk, 3, true);
    auto a = agent(with([](AgentOptions &o) { o.session_id = 9; }));
    // No session is found, so there is no completion to wait for; joining is the only way to know
    // that the command is over.
    a->join();
    EXPECT_EQ(a->result_, 0);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("started new thread without a session, thread exiting.")));
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(IoThreadTest, AnUnreadablePayloadIsRefusedWith1)
{
    make_session(kBlk, 3, true);
    auto a = agent(with([](AgentOptions &o) { o.unreadable_payload = true; }));
    a->join();
    // A plain positive 1, not a negative errno. Without the payload no session id is known, so no
    // session is put into error.
    EXPECT_EQ(a->result_, 1);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("Could not get session ID from user space.")));
}

// An attach that puts the session into error: the lines, "FILE ERROR", the bio queued
// before the attach completed once with an I/O error, the command back.
struct RefusalCase {
    const char *name;
    AgentOptions opts;
    std::function<std::vector<std::string>(const Agent &)> lines;
};

class IoThreadRefusalTest : public IoThreadTest, public ::testing::WithParamInterface<int>
{
};

// Called anew for the number of cases, for each test's name and in each test's body. It has to
// give the same cases in the same order every time, since a test knows its case only by index.
std::vector<RefusalCase> refusal_cases()
{
    // The five descriptor cases share these two lines: the log does not tell a closed descriptor
    // from a wrong open mode or from something that is not a regular file.
    auto no_file = [](const Agent &) {
        return std::vector<std::string>{err("COW Thread (7) could not get file handle."),
                                        err("Disabling VSK session (3) due to file error.")};
    };
    std::vector<RefusalCase> cases;
    cases.push_back(
        {"DescriptorNotOpen", with([](AgentOptions &o) { o.no_file = true; }), no_file});
    cases.push_back({"ReadOnly", with([](AgentOptions &o) { o.open_flags = O_RDONLY; }), no_file});
    cases.push_back({"WriteOnly", with([](AgentOptions &o) { o.open_flags = O_WRONLY; }), no_file});
    cases.push_back(
        {"Appending", with([](AgentOptions &o) { o.open_flags = O_RDWR | O_APPEND; }), no_file});
    cases.push_back(
        {"NotARegularFile", with([](AgentOptions &o) { o.ctl_as_file = true; }), no_file});
    // One byte below the limit: two blocks are 8192 bytes, and 8191 is refused.
    cases.push_back({"BufferShorterThanTwoBlocks",
                     with([](AgentOptions &o) { o.buffer_size = 2 * kBlk - 1; }),
                     [](const Agent &) {
                         return std::vector<std::string>{
                             err("vsk_io: staging buffer of 8191 bytes is shorter than two "
                                 "blocks of 4096 bytes."),
                             err("Disabling VSK session (3) due to file error.")};
                     }});
    // Needs a signed comparison: taken as unsigned, -1 would be far above 8192 and pass as a very
    // large buffer.
    cases.push_back({"NegativeBufferSize", with([](AgentOptions &o) { o.buffer_size = -1; }),
                     [](const Agent &) {
                         return std::vector<std::string>{
                             err("vsk_io: staging buffer of -1 bytes is shorter than two "
                                 "blocks of 4096 bytes."),
                             err("Disabling VSK session (3) due to file error.")};
                     }});
    // With the default 16384 bytes the buffer starts 8192 bytes below TASK_SIZE and ends 8192
    // above it. A check of the start address alone would let it through.
    unsigned long high = TASK_SIZE - 2 * kBlk;
    cases.push_back({"BufferOutsideUserSpace",
                     with([high](AgentOptions &o) { o.user_addr = high; }), [high](const Agent &) {
                         char buf[128];
                         snprintf(buf, sizeof(buf),
                                  "vsk_io: staging buffer at %p + 16384 is not in user space.",
                                  (void *)high);
                         return std::vector<std::string>{
                             err(buf), err("Disabling VSK session (3) due to file error.")};
                     }});
    return cases;
}

TEST_P(IoThreadRefusalTest, PutsTheSessionIntoErrorAndDrains)
{
    RefusalCase c = refusal_cases()[(size_t)GetParam()];
    SCOPED_TRACE(c.name);
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto w = write_bio(0, pattern(kBlk, 1));
    // Queued before the attach, so it is the refusing thread that has to complete it; no other
    // thread is there to do so.
    queue(cs, *w);
    EXPECT_EQ(dirty(), 3);
    auto a = agent(c.opts);
    // No stop is given: the error alone has to bring the command back, or this join would hang.
    a->join();
    EXPECT_EQ(a->result_, 0);
    EXPECT_EQ(is_error(cs), 1);
    EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
    EXPECT_EQ(w->ends, 1);
    EXPECT_EQ(w->status, BLK_STS_IOERR);
    EXPECT_EQ(dirty(), 0);
    EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
    std::vector<std::string> expect = c.lines(*a);
    int size = c.opts.buffer_size;
    // The attach line shows the address that was passed in, which for the case outside user space
    // is not the mapped buffer.
    unsigned long addr = c.opts.user_addr ? c.opts.user_addr : a->staging_;
    char buf[128];
    snprintf(buf, sizeof(buf), "vsk_io: Thread(0) with user space address %p + %d", (void *)addr,
             size);
    // The attach line comes last, after the error lines: a refusal of the file or the buffer still
    // prints it, unlike the refusal of a second thread.
    expect.push_back(info(buf));
    EXPECT_EQ(vsk::log_texts(), expect);
    EXPECT_EQ(get_users(cs), 0u);
    // The backing file was never touched.
    EXPECT_TRUE(file_bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, IoThreadRefusalTest,
                         ::testing::Range(0, (int)refusal_cases().size()),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(refusal_cases()[(size_t)p.param].name);
                         });

// Records the queue length at every wake-up of queue_wait.
struct QueueWaitSpy {
    // Must be embedded here and not pointed to, because wake() gets from the entry back to its spy
    // with container_of.
    struct wait_queue_entry entry;
    struct io_thread *iot;
    std::atomic<int> wakes{0};
    // The value -1 means no wake-up yet. The exchange succeeds only against -1, so later wake-ups
    // leave the first count in place.
    std::atomic<int> first_count{-1};

    static int wake(struct wait_queue_entry *e, unsigned, int, void *)
    {
        QueueWaitSpy *spy = container_of(e, QueueWaitSpy, entry);
        int expected = -1;
        spy->first_count.compare_exchange_strong(expected, atomic_read(&spy->iot->bio_list_count));
        spy->wakes++;
        // Zero reports that no task was woken. The entry stays on the queue, so the next wake-up
        // calls it again.
        return 0;
    }
};

// Producers waiting on queue_wait are woken once fewer than 256 bios remain. After 44 takes 256
// are left and nothing happens; the 45th leaves 255 and wakes. Takes 45 to 300 each wake once,
// which makes 256.
TEST_F(IoThreadTest, The45thOf300TakesIsTheFirstToWakeQueueWait)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    std::vector<std::unique_ptr<TestBio>> bios;
    // Single-block writes within one chunk, taken one at a time, so the length falls in steps of
    // one.
    for (int i = 0; i < 300; i++) {
        bios.push_back(write_bio((sector_t)(i % 32) * 8, pattern(kBlk, (unsigned)i)));
        queue(cs, *bios.back());
    }
    EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 300);
    QueueWaitSpy spy;
    spy.iot = queue_of(cs);
    spy.entry.flags = 0;
    spy.entry.private_ = nullptr;
    spy.entry.func = QueueWaitSpy::wake;
    INIT_LIST_HEAD(&spy.entry.entry);
    add_wait_queue(&queue_of(cs)->queue_wait, &spy.entry);

    auto a = agent();
    ASSERT_TRUE(attached(cs));
    ASSERT_TRUE(eventually([&] { return bios.back()->ends == 1; }));
    // The spy lives on this stack, so it has to leave the queue before the test returns.
    remove_wait_queue(&queue_of(cs)->queue_wait, &spy.entry);
    EXPECT_EQ(spy.first_count, 255);
    EXPECT_EQ(spy.wakes, 256);
    for (auto &b : bios)
        EXPECT_EQ(b->status, BLK_STS_OK);
    stop_session(cs);
    a->join();
}

TEST_F(IoThreadTest, AQueuedBioWithFourVectorsCountsTwelveDirtyPagesUntilTaken)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto w = write_bio(229 * 8, pattern(kBlk, 1), {1024, 1024, 1024, 1024});
    // Read just before queueing, so the difference is this bio's alone: four vectors at three
    // pages each make 12, although the data is a single block.
    long before = (long)global_node_page_state(NR_FILE_DIRTY);
    queue(cs, *w);
    EXPECT_EQ((long)global_node_page_state(NR_FILE_DIRTY) - before, 12);
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    ASSERT_TRUE(eventually([&] { return w->ends == 1; }));
    EXPECT_EQ(w->status, BLK_STS_OK);
    EXPECT_EQ((long)global_node_page_state(NR_FILE_DIRTY) - before, 0);
    stop_session(cs);
    a->join();
}

TEST_F(IoThreadTest, BiosQueuedBeforeTheAttachAreServedInQueueOrder)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    // The second write replaces the first at the same block, so the read behind them must return
    // a2; a1 would show that the order was broken.
    bytes a1 = pattern(kBlk, 1), a2 = pattern(kBlk, 2), b1 = pattern(kBlk, 3);
    std::vector<std::unique_ptr<TestBio>> bios;
    bios.push_back(write_bio(229 * 8, a1));
    bios.push_back(write_bio(229 * 8, a2));
    bios.push_back(read_bio(229 * 8, {kBlk}));
    bios.push_back(write_bio(70 * 8, b1));
    bios.push_back(read_bio(70 * 8, {512, 512, 1024, 2048}));
    for (auto &b : bios)
        queue(cs, *b);
    // The clock is shared by all test bios, so positions are compared relative to its value before
    // the attach.
    int start = completion_clock().load();
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    ASSERT_TRUE(eventually([&] { return bios.back()->ends == 1; }));
    for (size_t i = 0; i < bios.size(); i++) {
        EXPECT_EQ(bios[i]->ends, 1) << i;
        EXPECT_EQ(bios[i]->status, BLK_STS_OK) << i;
        EXPECT_EQ(bios[i]->order, start + (int)i) << i;
    }
    EXPECT_EQ(bios[2]->data(), a2);
    EXPECT_EQ(bios[4]->data(), b1);
    stop_session(cs);
    a->join();
}

// Reads of consecutive blocks queued behind writes are served together, in queue order, with
// what was written.
TEST_F(IoThreadTest, QueuedReadsOfConsecutiveBlocksAreServedInQueueOrder)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    std::vector<std::unique_ptr<TestBio>> bios;
    // Chunks 7 and 8: the write buffer (39 blocks) ends up holding blocks 263 to 287.
    for (u64 b = 224; b < 288; b++)
        bios.push_back(write_bio(b * 8, pattern(kBlk, (unsigned)b)));
    // All 32 blocks lie below 263, so their data has left the write buffer and must come from the
    // file. These reads take indices 64 to 95.
    for (u64 b = 224; b < 256; b++)
        bios.push_back(read_bio(b * 8, {kBlk}));
    // Index 96, between two reads of the same block: the read at index 70 must still see the old
    // data, the one at 98 the new. Serving the later reads together with the earlier ones would
    // break this.
    bios.push_back(write_bio(230 * 8, pattern(kBlk, 1)));
    for (u64 b = 229; b < 232; b++)
        bios.push_back(read_bio(b * 8, {kBlk}));
    for (auto &b : bios)
        queue(cs, *b);
    int start = completion_clock().load();
    // One block of the 40 is the read buffer, which leaves 39 for writes. The first 39 writes,
    // blocks 224 to 262, fill it and go out; the remaining 25 stay in it.
    auto a = agent(with([](AgentOptions &o) { o.buffer_size = 40 * kBlk; }));
    ASSERT_TRUE(attached(cs));
    ASSERT_TRUE(eventually([&] { return bios.back()->ends == 1; }));
    for (size_t i = 0; i < bios.size(); i++) {
        EXPECT_EQ(bios[i]->ends, 1) << i;
        EXPECT_EQ(bios[i]->status, BLK_STS_OK) << i;
        EXPECT_EQ(bios[i]->order, start + (int)i) << i;
    }
    for (u64 b = 224; b < 256; b++)
        EXPECT_EQ(bios[64 + b - 224]->data(), pattern(kBlk, (unsigned)b)) << b;
    EXPECT_EQ(bios[97]->data(), pattern(kBlk, 229));
    EXPECT_EQ(bios[98]->data(), pattern(kBlk, 1));
    EXPECT_EQ(bios[99]->data(), pattern(kBlk, 231));
    EXPECT_EQ(dirty(), 0);
    stop_session(cs);
    a->join();
}

TEST_F(IoThreadTest, AStopWithBiosQueuedCompletesEachOnceWithAnError)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    std::vector<std::unique_ptr<TestBio>> bios;
    for (int i = 0; i < 5; i++) {
        bios.push_back(write_bio((sector_t)i * 8, pattern(kBlk, (unsigned)i)));
        queue(cs, *bios.back());
    }
    // Stop came first: the thread attaches, drains and leaves.
    atomic_inc(&cs->sd);
    // Both counters are raised by hand before any thread exists, so the attached thread meets the
    // stop before it serves a bio. The empty file below confirms that none of the five writes was
    // carried out.
    atomic_inc(&cs->thread_info->io_threads_stop);
    auto a = agent();
    a->join();
    EXPECT_EQ(a->result_, 0);
    for (auto &b : bios) {
        EXPECT_EQ(b->ends, 1);
        EXPECT_EQ(b->status, BLK_STS_IOERR);
    }
    EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
    EXPECT_EQ(queue_of(cs)->closed, 1);
    EXPECT_EQ(dirty(), 0);
    EXPECT_TRUE(file_bytes().empty());

    // A producer that comes after the final check completes its own bio.
    auto late = write_bio(0, pattern(kBlk, 9), {2048, 2048});
    // With the queue closed no thread will come for this bio, so the call completes it itself;
    // ends is checked without waiting. Its two vectors must leave no dirty pages behind.
    EXPECT_EQ(queue(cs, *late), 0);
    EXPECT_EQ(late->ends, 1);
    EXPECT_EQ(late->status, BLK_STS_IOERR);
    EXPECT_EQ(dirty(), 0);
    EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
}

TEST_F(IoThreadTest, ProducersRacingAStopHaveEveryBioCompletedExactlyOnce)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    constexpr int kBios = 400;
    std::vector<std::unique_ptr<TestBio>> bios;
    // All bios are built before the producer starts, so its loop does nothing but queue and the
    // race with the stop stays tight.
    for (int i = 0; i < kBios; i++)
        bios.push_back(write_bio((sector_t)(i % 64) * 8, pattern(kBlk, (unsigned)i)));
    DECLARE_COMPLETION_ONSTACK(half);
    host::Thread producer = host::spawn_process("producer", [&] {
        for (int i = 0; i < kBios; i++) {
            queue(cs, *bios[(size_t)i]);
            // Signals after index 100 has been queued, so the stop comes with 101 bios handed over
            // and up to 299 still to come.
            if (i == kBios / 4)
                complete(&half);
        }
    });
    wait_for_completion(&half);
    stop_session(cs);
    a->join();
    // Both threads have to be gone before the results are read: the I/O thread and, once the queue
    // is closed, the producer itself complete bios. The producer also uses half, which is on this
    // stack.
    producer.join();
    int ok = 0, failed = 0;
    bool failed_seen = false;
    // Goes through the bios in queue order, so one success after a failure means that a bio was
    // served behind one already failed. How many succeed depends on timing, so only the sum is
    // checked.
    for (auto &b : bios) {
        ASSERT_EQ(b->ends, 1);
        if (b->status == BLK_STS_OK) {
            ok++;
            EXPECT_FALSE(failed_seen) << "nothing succeeds after the stop began to fail bios";
        } else {
            EXPECT_EQ(b->status, BLK_STS_IOERR);
            failed++;
            failed_seen = true;
        }
    }
    EXPECT_EQ(ok + failed, kBios);
    EXPECT_EQ(dirty(), 0);
    EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
}

TEST_F(IoThreadTest, BiosOfASessionWhoseThreadNeverCameAreCompletedByTheRelease)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto w1 = write_bio(0, pattern(kBlk, 1));
    auto w2 = read_bio(0, {kBlk});
    queue(cs, *w1);
    queue(cs, *w2);
    EXPECT_EQ(dirty(), 6);
    // Taken off the fixture's list first, because the session is released here by hand. The checks
    // after that look at the bios and the page count, not at cs.
    sessions_.clear();
    release_session(cs);
    EXPECT_EQ(w1->ends, 1);
    EXPECT_EQ(w2->ends, 1);
    EXPECT_EQ(w1->status, BLK_STS_IOERR);
    EXPECT_EQ(w2->status, BLK_STS_IOERR);
    EXPECT_EQ(dirty(), 0);
}

TEST_F(IoThreadTest, AnErrorAloneIsNoticedByTheIdleSleepsEnd)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    invalidate_session(cs, "VIRT FILE SPLIT");
    // No wake-up: the 1250-jiffy sleep ends, the thread sees the error and leaves.
    a->join();
    EXPECT_EQ(a->result_, 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(queue_of(cs)->closed, 1);
    // The thread's way out keeps the message of the original error.
    EXPECT_STREQ(cs->errorMsg, "VIRT FILE SPLIT");
}

TEST_F(IoThreadTest, AFailedBioPutsTheSessionIntoErrorAndTheThreadLeaves)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    // Chunk 156 has no slot, as nothing has been written yet, which is also why the logged POS is
    // 0.
    auto r = read_bio(5000 * 8, {kBlk});
    auto w = write_bio(0, pattern(kBlk, 1));
    queue(cs, *r);
    queue(cs, *w);
    a->join();
    EXPECT_EQ(r->status, BLK_STS_IOERR);
    // The write is valid in itself. Whether it was still queued when the read failed or met a
    // closed queue, it must end with an I/O error.
    EXPECT_EQ(w->status, BLK_STS_IOERR);
    EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
    EXPECT_THAT(vsk::log_texts(), Contains(err("READ BEFORE WRITE: blk: 5000, RW: 0, POS: 0")));
    EXPECT_EQ(dirty(), 0);
}

TEST_F(IoThreadTest, AFatalSignalToTheAgentEndsTheCommand)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    // Every disposition is ignored now: a plain kill is dropped and the thread serves on.
    EXPECT_EQ(host::send_signal(a->task(), SIGKILL), 0);
    auto w = write_bio(0, pattern(kBlk, 1));
    queue(cs, *w);
    ASSERT_TRUE(eventually([&] { return w->ends == 1; }));
    EXPECT_EQ(w->status, BLK_STS_OK);
    EXPECT_FALSE(a->returned());
    // Removes the attach line, so that the single line expected below is the one about the fatal
    // signal.
    host::log_clear();

    // The agent's process goes away: its threads get SIGKILL whatever the dispositions.
    EXPECT_EQ(host::signal_group_exit(a->task()), 1);
    a->join();
    EXPECT_EQ(a->result_, 0);
    EXPECT_STREQ(cs->errorMsg, "IO THREAD KILLED");
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("Disabling VSK session (3) due to a fatal signal to its I/O "
                                "thread.")));
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(queue_of(cs)->closed, 1);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

} // namespace
} // namespace cow_io_test

namespace cow_io_test
{
namespace
{

// The block copy queues from its read's completion: submit must not sleep there, whether it
// queues the bio or, on a closed queue, completes it at once.
TEST_F(IoThreadTest, SubmitWorksInCompletionContext)
{
    struct cow_session *cs = make_session(kBlk, 3, true);
    auto w = write_bio(0, pattern(kBlk, 1));
    {
        // Marks the caller as one that must not sleep. No thread is attached yet, so this covers
        // the path that only queues.
        host::atomic_enter("bio completion");
        EXPECT_EQ(queue(cs, *w), 1);
        host::atomic_exit();
    }
    auto a = agent();
    ASSERT_TRUE(attached(cs));
    ASSERT_TRUE(eventually([&] { return w->ends == 1; }));
    stop_session(cs);
    a->join();
    auto late = write_bio(0, pattern(kBlk, 2));
    {
        host::atomic_enter("bio completion");
        // The queue is closed now, so the bio's completion runs inside this call, in the same
        // no-sleep context.
        EXPECT_EQ(queue(cs, *late), 0);
        host::atomic_exit();
    }
    EXPECT_EQ(late->ends, 1);
    EXPECT_EQ(late->status, BLK_STS_IOERR);
    EXPECT_EQ(dirty(), 0);
}

// Inside a request function (where the block copy allocates its page) an allocation that
// may start I/O is a fault the checker reports; alloc_one_page drops to GFP_NOIO there.
TEST_F(IoThreadTest, AllocOnePageInsideARequestFunctionDoesNoIo)
{
    struct bio_list lists[2] = {BIO_EMPTY_LIST, BIO_EMPTY_LIST};
    // A non-null bio_list is how the kernel marks a task inside a request function. It points to
    // this stack, so it is set back to null before the test goes on.
    current->bio_list = lists;
    struct page *p = alloc_one_page();
    // The first try fails: the second, with the reserves, still gives a page, silently.
    host::fault_fail_nth("page", 1);
    struct page *q = alloc_one_page();
    current->bio_list = nullptr;
    EXPECT_NE(p, nullptr);
    EXPECT_NE(q, nullptr);
    __free_page(p);
    __free_page(q);
    // Now both tries fail, and the result is a null page without a log line: reporting the failure
    // is left to the caller.
    host::fault_fail_always("page");
    EXPECT_EQ(alloc_one_page(), nullptr);
    host::fault_clear_all();
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

} // namespace
} // namespace cow_io_test
