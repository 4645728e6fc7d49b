// The default run's model check: stamps, and what an image taken at a freeze may hold.
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "writer.h"

namespace fs = std::filesystem;

namespace
{

using namespace vsk_tool;

// Tests the check that decides whether an image can show the disk at one single moment. Writers
// stamp a block with its number and a generation; a history lists those pairs in order.
// check_image looks for a cut such that the writes below it are in the image and the others are
// not. The fixture builds images with at_cut, and the tests pass them on whole or damaged.
constexpr unsigned bs = 1024;
constexpr unsigned nblocks = 16;

TEST(AgentModel, StampsCarryBlockAndGeneration)
{
    std::vector<char> b(bs);
    stamp_block(b.data(), bs, 12, 345);
    std::uint64_t block, gen;
    ASSERT_TRUE(read_stamp(b.data(), bs, &block, &gen));
    EXPECT_EQ(block, 12u);
    EXPECT_EQ(gen, 345u);
    std::vector<char> other(bs);
    stamp_block(other.data(), bs, 12, 346);
    // Half of one write and half of another is no stamp.
    std::copy(other.begin() + bs / 2, other.end(), b.begin() + bs / 2);
    EXPECT_FALSE(read_stamp(b.data(), bs, &block, &gen));
    // A block of zeros must not be taken for a stamp either.
    EXPECT_FALSE(read_stamp(std::vector<char>(bs).data(), bs, &block, &gen));
}

class AgentModelCheck : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = vsk::agent_temp("model");
        fs::create_directories(dir_);
        pristine_.resize(nblocks * bs);
        for (std::size_t i = 0; i < pristine_.size(); i++)
            pristine_[i] = (char)(i * 7);
        write("pristine", pristine_);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
    }
    std::string write(const std::string &name, const std::vector<char> &d)
    {
        std::string p = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned.
        std::ofstream(p, std::ios::binary).write(d.data(), (std::streamsize)d.size());
        return p;
    }
    // The image after the writes of history with generation below cut.
    std::vector<char> at_cut(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &h,
                             std::uint64_t cut)
    {
        std::vector<char> img = pristine_;
        // Later writes replace earlier ones: at cut 4, block 3 holds generation 3, not 1. Cut 1
        // leaves the pristine image.
        for (auto [b, g] : h)
            if (g < cut)
                stamp_block(img.data() + b * bs, bs, b, g);
        return img;
    }
    // The cut must lie above done_before and at most one past issued_after: with 0 and 6, anything
    // from 1 to 7 is allowed.
    image_check check(const std::vector<char> &img,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>> &h,
                      std::uint64_t done_before, std::uint64_t issued_after)
    {
        return check_image(write("img", img), (dir_ / "pristine").string(), bs, h, done_before,
                           issued_after);
    }
    fs::path dir_;
    std::vector<char> pristine_;
};

// Pairs of block and generation. Blocks 3 and 5 are written twice, so an old stamp there can
// reveal a missing later write.
const std::vector<std::pair<std::uint64_t, std::uint64_t>> history = {{3, 1}, {5, 2}, {3, 3},
                                                                      {7, 4}, {5, 5}, {9, 6}};

TEST_F(AgentModelCheck, EveryCutInsideTheWindowPasses)
{
    for (std::uint64_t cut = 1; cut <= 7; cut++) {
        image_check r = check(at_cut(history, cut), history, 0, 6);
        EXPECT_TRUE(r.ok) << "cut " << cut << ": " << r.detail;
        // The check reports a range of cuts that fit the image, and the true one must be inside
        // it.
        EXPECT_LE(r.cut_low, cut);
        EXPECT_GE(r.cut_high, cut);
    }
}

TEST_F(AgentModelCheck, WhatNoFreezeCanExplainFails)
{
    struct row {
        const char *what;
        std::vector<char> img;
        std::uint64_t done_before, issued_after;
        const char *detail;
    };
    std::vector<char> torn = at_cut(history, 7);
    std::vector<char> newer = at_cut(history, 2);
    stamp_block(newer.data() + 9 * bs, bs, 9, 6); // write 6 without writes 2..5
    std::vector<char> foreign = at_cut(history, 4);
    // No write in the history touches block 12, so one flipped bit is enough.
    foreign[12 * bs] ^= 1;
    std::vector<char> wrong_block = at_cut(history, 1);
    // The stamp is intact but names block 3, and it lies in block 7.
    stamp_block(wrong_block.data() + 7 * bs, bs, 3, 1);
    std::vector<char> never = at_cut(history, 1);
    // Generation 2 exists in the history, but for block 5.
    stamp_block(never.data() + 7 * bs, bs, 7, 2);
    torn[3 * bs + 5] ^= 1;
    // Where two writes disagree, the first must be in the image and the second must not. In the
    // second row write 6 is there, which needs a cut of 7, while write 2 is missing, which allows
    // 2 at most. done_before and issued_after set such limits too: a done_before of 4 demands
    // write 4, and an issued_after of 4 rules out write 5.
    row rows[] = {
        {"a torn block", torn, 0, 6, "block 3 holds neither its old contents nor a stamp"},
        {"a later write without the earlier ones", newer, 0, 6,
         "no single moment explains the image (writes 6 and 2 disagree)"},
        {"a block no writer wrote", foreign, 0, 6, "block 12 changed but no writer wrote it"},
        {"a stamp of another block", wrong_block, 0, 6,
         "block 7 holds neither its old contents nor a stamp"},
        {"a generation never written there", never, 0, 6,
         "block 7 holds generation 2, never written there"},
        {"a write completed before the start is missing", at_cut(history, 3), 4, 6,
         "no single moment explains the image (writes 4 and 3 disagree)"},
        {"a write begun after the start is there", at_cut(history, 7), 0, 4,
         "no single moment explains the image (writes 6 and 5 disagree)"},
    };
    for (const row &r : rows) {
        image_check c = check(r.img, history, r.done_before, r.issued_after);
        EXPECT_FALSE(c.ok) << r.what;
        EXPECT_EQ(c.detail, r.detail) << r.what;
    }
}

} // namespace
