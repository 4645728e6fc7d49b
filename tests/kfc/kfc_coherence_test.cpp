// Random writes, reads and flushes through the two halves of a staging buffer, checked
// against a plain model of the file: every read must return what was last written,
// whichever buffer serves it and whatever came before, and the file must equal the model
// once the write buffer is out. Run with both kinds of file operations and a few buffer
// geometries; VSK_KFC_SOAK=<n> multiplies the number of operations by n.
#include "kfc_fixture.h"

#include <gmock/gmock.h>

#include <random>
#include <sstream>

using namespace kfc_test;

namespace
{

constexpr size_t kDomain = 65536;   // the file's initial length
constexpr size_t kWriteEnd = 73728; // writes may grow the file up to here
constexpr int kSeeds = 4;
constexpr int kOpsPerSeed = 3000;

int soak_factor()
{
    const char *s = getenv("VSK_KFC_SOAK");
    int n = s ? atoi(s) : 1;
    return n > 0 ? n : 1;
}

struct Geometry {
    const char *name;
    int buffer_size; // read buffer (one block) plus write buffer
};

void PrintTo(const Geometry &g, std::ostream *os)
{
    *os << g.name;
}

struct Outcome {
    size_t reads = 0;
    size_t bad_reads = 0; // failed, or returned something other than the model's bytes
    std::string first_bad;
    bool file_matches = false;
};

class Coherence : public KfcTest,
                  public ::testing::WithParamInterface<std::tuple<Geometry, host::file_ops>>
{
  protected:
    host::file_ops ops() const override
    {
        return std::get<1>(GetParam());
    }

    // The I/O thread's choice: the write buffer when its window holds the whole range.
    struct user_buffer *pick(loff_t pos, unsigned len)
    {
        if (ubwrite_.pos != 0 && pos >= ubwrite_.file_pos - ubwrite_.pos &&
            pos + len <= ubwrite_.file_pos)
            return &ubwrite_;
        return &ubread_;
    }

    Outcome run(unsigned seed, int count, bool linked)
    {
        Outcome out;
        const Geometry &g = std::get<0>(GetParam());
        kernel_close_file(file_);
        file_ = nullptr;
        bytes model = pattern(kDomain, seed);
        open_file(model);
        if (!staging_)
            stage(g.buffer_size);
        else
            init_user_buffers(&ubread_, &ubwrite_, staging_, g.buffer_size, kBlk);
        if (!linked)
            ubread_.peer = ubwrite_.peer = nullptr;

        std::mt19937 rng(seed);
        auto below = [&](size_t n) { return (size_t)(rng() % n); };
        bytes got;
        for (int step = 0; step < count; step++) {
            unsigned r = (unsigned)below(100);
            bool whole = below(2) == 0;
            unsigned len = whole ? kBlk : 512;
            if (r < 45) {
                loff_t pos = whole ? (loff_t)(below(kWriteEnd / kBlk) * kBlk)
                                   : (loff_t)(below(kWriteEnd / 512) * 512);
                bytes d = pattern(len, seed * 100003u + (unsigned)step);
                EXPECT_EQ(write(&ubwrite_, pos, d), (ssize_t)len) << "step " << step;
                if (model.size() < (size_t)pos + len)
                    model.resize((size_t)pos + len);
                std::copy(d.begin(), d.end(), model.begin() + pos);
            } else if (r < 92) {
                size_t slots = (model.size() - len) / (whole ? kBlk : 512) + 1;
                loff_t pos = (loff_t)(below(slots) * (whole ? kBlk : 512));
                // Mostly the I/O thread's choice, sometimes the other buffer.
                struct user_buffer *ub = pick(pos, len);
                if (below(4) == 0)
                    ub = below(2) ? &ubread_ : &ubwrite_;
                const char *which = ub == &ubread_ ? "read" : "write";
                ssize_t res = read(ub, pos, len, &got);
                out.reads++;
                if (res != (ssize_t)len ||
                    !std::equal(got.begin(), got.end(), model.begin() + pos)) {
                    if (out.bad_reads++ == 0) {
                        std::ostringstream os;
                        os << "seed " << seed << " step " << step << ": " << len << " bytes at "
                           << pos << " through the " << which << " buffer, result " << res;
                        out.first_bad = os.str();
                    }
                }
            } else if (r < 98) {
                EXPECT_GE(flush_ub(file_, &ubwrite_, (int)below(2)), 0) << "step " << step;
            } else {
                EXPECT_EQ(flush_ub(file_, &ubread_, 1), 0) << "step " << step;
            }
        }
        EXPECT_GE(flush_ub(file_, &ubwrite_, 1), 0);
        out.file_matches = file_bytes() == model;
        return out;
    }
};

TEST_P(Coherence, EveryReadReturnsWhatWasLastWritten)
{
    int count = kOpsPerSeed * soak_factor();
    for (int s = 1; s <= kSeeds; s++) {
        Outcome o = run((unsigned)s, count, true);
        EXPECT_GT(o.reads, 0u);
        EXPECT_EQ(o.bad_reads, 0u) << o.first_bad;
        EXPECT_TRUE(o.file_matches) << "seed " << s;
        if (HasFailure())
            break;
    }
    EXPECT_THAT(host::log_texts(), ::testing::IsEmpty());
}

// The check has teeth: with the buffers not linked to each other, reads go stale.
TEST_P(Coherence, UnlinkedBuffersReturnStaleData)
{
    size_t bad = 0;
    for (int s = 1; s <= kSeeds && bad == 0; s++)
        bad += run((unsigned)s, kOpsPerSeed / 3, false).bad_reads;
    EXPECT_GT(bad, 0u);
    host::log_clear();
}

INSTANTIATE_TEST_SUITE_P(
    Kfc, Coherence,
    ::testing::Combine(::testing::Values(Geometry{"TwoBlocks", kBlk + kBlk},
                                         Geometry{"OddSize", kBlk + 12800},
                                         Geometry{"EightBlocks", kBlk + 8 * kBlk}),
                       ::testing::Values(host::file_ops::rw, host::file_ops::iter)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + ops_name(std::get<1>(info.param));
    });

} // namespace
