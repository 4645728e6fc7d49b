// Session and change-tracking records: teardown of what exists, counts, flags, the first
// invalidation winning, the task-name test, and the completion of bios still queued when a
// session is released.
#include <atomic>
#include <string>
#include <vector>

#include <host/task.h>

#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/vmstat.h>

#include "chunk.h"
#include "mrf.h"
#include "session_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace vsk_session_test
{
namespace
{

// A session with only its error buffer, its thread set and its queue: enough for the
// counts, flags and queue tests.
struct cow_session *bare_session()
{
    // The caller owns the returned session and ends it with put_cow_session, which also has to
    // release the error buffer and thread set attached here.
    struct cow_session *cs = alloc_cow_session();
    EXPECT_NE(cs, nullptr);
    cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
    // A result of 1 means success. The queue test relies on this call having filled io_threads[0].
    EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    spin_lock_init(&cs->users_lock);
    return cs;
}

using RecordsTest = SessionTest;

TEST_F(RecordsTest, PutOfNullLogsAndDoesNothingElse)
{
    put_cow_session(nullptr);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: ERROR: put_cow_session: cs == NULL!"));
}

TEST_F(RecordsTest, PutReleasesExactlyWhatAPartlyBuiltSessionHolds)
{
    // Creation stopped after the error buffer: the rest is null and must not be touched.
    struct cow_session *cs = alloc_cow_session();
    ASSERT_NE(cs, nullptr);
    cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
    put_cow_session(cs);
    EXPECT_THAT(host::log_texts(), IsEmpty());
    EXPECT_EQ(fixture_leaks(), "");

    // A thread set without a queue.
    cs = alloc_cow_session();
    // kzalloc leaves the io_threads entries null, so release meets a thread set with nothing in
    // it.
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
    put_cow_session(cs);
    EXPECT_EQ(fixture_leaks(), "");
}

TEST_F(RecordsTest, UserCountsStopAtZero)
{
    struct cow_session *cs = bare_session();
    // The count is already zero here, so this decrement must leave it there.
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 0u);
    inc_users(cs);
    inc_users(cs);
    EXPECT_EQ(get_users(cs), 2u);
    dec_users(cs);
    dec_users(cs);
    // Two increments against three decrements: the count goes 2, 1, 0 and stays at 0.
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 0u);
    put_cow_session(cs);
}

TEST_F(RecordsTest, FlagReaders)
{
    struct cow_session *cs = bare_session();
    EXPECT_EQ(is_valid_session(cs), 1);
    EXPECT_EQ(close_files(cs), 0);
    set_close_files(cs);
    // Setting it twice still reads back as 1, so the reader reports a flag and not a number of
    // calls.
    set_close_files(cs);
    EXPECT_EQ(close_files(cs), 1);
    EXPECT_EQ(is_valid_session(cs), 1) << "close_files is no validity flag";
    // Raising sd alone is enough to make the session invalid, while is_error stays 0: shutdown and
    // error are separate conditions.
    atomic_inc(&cs->sd);
    EXPECT_EQ(is_shutdown(cs), 1);
    EXPECT_EQ(is_error(cs), 0);
    EXPECT_EQ(is_valid_session(cs), 0);
    put_cow_session(cs);
}

TEST_F(RecordsTest, FirstInvalidationWinsAndTheTextIsCutAt255)
{
    struct cow_session *cs = bare_session();
    invalidate_session(nullptr, "ignored");
    invalidate_session(cs, "FIRST");
    invalidate_session(cs, "SECOND");
    EXPECT_STREQ(cs->errorMsg, "FIRST");
    EXPECT_EQ(is_error(cs), 1);
    EXPECT_EQ(is_valid_session(cs), 0);
    put_cow_session(cs);

    // A fresh session is needed because the first one keeps "FIRST" and would ignore the long
    // text.
    cs = bare_session();
    std::string longtext(300, 'x');
    // Cycling through the alphabet makes a shifted or wrongly cut copy visible, which a run of one
    // letter would hide. The last character kept, at index 254, is 'u' (254 % 26 = 20).
    for (size_t i = 0; i < longtext.size(); i++)
        longtext[i] = (char)('a' + i % 26);
    invalidate_session(cs, longtext.c_str());
    EXPECT_EQ(std::string(cs->errorMsg), longtext.substr(0, 255));
    EXPECT_EQ(cs->errorMsg[255], '\0');
    put_cow_session(cs);
}

TEST_F(RecordsTest, FirstInvalidationWinsUnderEightRacingThreads)
{
    // Which thread gets in first depends on scheduling, so the race is repeated with a new session
    // each round.
    for (int round = 0; round < 20; round++) {
        struct cow_session *cs = bare_session();
        std::atomic<int> ready{0};
        std::vector<std::string> texts;
        // Each text has its own digit, letter and length, so a mixture of two equals none of them.
        // The longest is 9 + 170 = 179 characters, below the cut at 255, so the winner can be
        // compared whole.
        for (int i = 0; i < 8; i++)
            texts.push_back("REASON " + std::to_string(i) + " " +
                            std::string(100 + i * 10, 'a' + i));
        std::vector<host::Thread> threads;
        for (int i = 0; i < 8; i++) {
            // i is captured by value because the loop changes it while threads run. The rest is
            // captured by reference and outlives the threads, which are joined within the round.
            threads.push_back(host::spawn_thread(current, "inval", [&, i] {
                ready++;
                // Each thread spins until all eight have arrived, so that the calls to
                // invalidate_session overlap as closely as possible.
                while (ready.load() < 8) {
                }
                invalidate_session(cs, texts[i].c_str());
            }));
        }
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(atomic_read(&cs->error), 1);
        int winners = 0;
        for (const auto &t : texts)
            winners += (t == cs->errorMsg);
        EXPECT_EQ(winners, 1) << "the text is one reason, whole: " << cs->errorMsg;
        put_cow_session(cs);
    }
}

TEST_F(RecordsTest, TaskNameBeginningWithTlm)
{
    struct Case {
        const char *comm;
        int expected;
    } cases[] = {{"tlm", 1}, {"tlmagent", 1}, {"tlm-io", 1},    {"tl", 0},
                 {"t", 0},   {"xtlm", 0},     {"agent-tlm", 0}, {"TLM", 0}};
    for (const auto &c : cases) {
        // Starting at -1 keeps a body that never ran from passing as a 0 result.
        std::atomic<int> got{-1};
        // is_tlm_process takes no argument and judges the calling task, so each name needs a
        // process of its own to run the test in.
        host::Thread t = host::spawn_process(c.comm, [&] { got = is_tlm_process(); });
        t.join();
        EXPECT_EQ(got.load(), c.expected) << c.comm;
    }
}

TEST_F(RecordsTest, CtsErrorLogsEveryTimeAndStartListsOnce)
{
    struct ct_session *cts = alloc_cts_session();
    ASSERT_NE(cts, nullptr);
    cts->major = 8;
    cts->first_minor = 16;
    cts->start_sect = 2048;
    cts->nr_sects = 4096;
    cts_set_error(nullptr);
    cts_set_error(cts);
    cts_set_error(cts);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: INFO: CTS has been disabled 8.16[2048+4096]",
                                               "vsk: INFO: CTS has been disabled 8.16[2048+4096]"));
    cts_clear_error(cts);
    cts_clear_error(nullptr);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);

    session_list_write_lock();
    start_cts(cts);
    start_cts(cts);
    session_list_write_unlock();
    EXPECT_EQ(atomic_read(&cts->started), 1);
    EXPECT_EQ(list_length(&ct_list_head), 1u);

    // reset: started without being listed.
    struct ct_session *quiet = alloc_cts_session();
    atomic_set(&quiet->reset, 1);
    session_list_write_lock();
    start_cts(quiet);
    session_list_write_unlock();
    EXPECT_EQ(atomic_read(&quiet->started), 1);
    EXPECT_TRUE(list_empty(&quiet->list));
    EXPECT_EQ(list_length(&ct_list_head), 1u);
    kfree(quiet);
}

TEST_F(RecordsTest, PopulateCopiesTheRegionAndClearsTheFlags)
{
    struct cow_session *cs = bare_session();
    cs->dev = MKDEV(8, 1);
    cs->major = 8;
    cs->first_minor = 0;
    cs->part.start_sect = 2048;
    cs->part.nr_sects = 4096;
    struct ct_session *cts = alloc_cts_session();
    // The flags start at 1 so that the clearing done by populate_cts_cs can be seen.
    atomic_set(&cts->missed_write, 1);
    atomic_set(&cts->started, 1);
    atomic_set(&cts->reset, 1);
    // With either argument null the call must change nothing, which the still raised missed_write
    // shows.
    populate_cts_cs(cs, nullptr);
    populate_cts_cs(nullptr, cts);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    populate_cts_cs(cs, cts);
    EXPECT_EQ(cts->dev, MKDEV(8, 1));
    EXPECT_EQ(cts->major, 8);
    EXPECT_EQ(cts->first_minor, 0);
    EXPECT_EQ(cts->start_sect, 2048u);
    EXPECT_EQ(cts->nr_sects, 4096u);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    EXPECT_EQ(atomic_read(&cts->started), 0);
    EXPECT_EQ(atomic_read(&cts->reset), 0);
    // The record was never attached to cs->cts, so releasing the session would not free it.
    kfree(cts);
    put_cow_session(cs);
}

// These are at namespace scope because a bi_end_io callback receives only the bio. endio_status
// keeps just the status of the latest completion.
std::atomic<int> endio_calls;
std::atomic<int> endio_status;

void counting_endio(struct bio *bio)
{
    endio_calls++;
    endio_status = bio->bi_status;
    // The pages are freed before bio_put, since the vector array that names them belongs to the
    // bio. Whoever completes the bio must be finished with its pages by then.
    for (unsigned short i = 0; i < bio->bi_vcnt; i++)
        __free_page(bio->bi_io_vec[i].bv_page);
    bio_put(bio);
}

TEST_F(RecordsTest, ReleaseCompletesEveryQueuedBioOnceAndUncountsItsPages)
{
    endio_calls = 0;
    // The page counter is global, so the test compares against its value at the start instead of
    // against zero.
    unsigned long dirty = global_node_page_state(NR_FILE_DIRTY);
    struct cow_session *cs = bare_session();
    struct io_thread *iot = cs->thread_info->io_threads[0];
    for (int i = 0; i < 3; i++) {
        struct bio *bio = bio_alloc(GFP_NOIO, 2);
        ASSERT_NE(bio, nullptr);
        for (int p = 0; p < 2; p++) {
            struct page *page = alloc_page(GFP_NOIO);
            ASSERT_NE(page, nullptr);
            ASSERT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
            // What a producer does before queuing: three counts per vector.
            for (int k = 0; k < 3; k++)
                inc_node_page_state(page, NR_FILE_DIRTY);
        }
        bio->bi_end_io = counting_endio;
        bio_list_add(&iot->bio_list, bio);
        // The count is kept beside the list and bio_list_add does not touch it, so it is raised by
        // hand.
        atomic_inc(&iot->bio_list_count);
    }
    // 3 bios with 2 pages each and 3 counts per page give 18.
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty + 18);
    put_cow_session(cs);
    EXPECT_EQ(endio_calls.load(), 3);
    // Bios still queued at release are completed with an I/O error, so their submitter does not
    // take them for written.
    EXPECT_EQ(endio_status.load(), BLK_STS_IOERR);
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty);
    EXPECT_EQ(fixture_leaks(), "");
}

} // namespace
} // namespace vsk_session_test
