// Building the default run's disk image with sfdisk, mkfs.ext4 and dumpe2fs.
#include "image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>
#include <random>
#include <sstream>

#include "agent/error.h"
#include "agent/proc.h"

namespace fs = std::filesystem;

namespace vsk_tool
{
namespace
{

// Makes a partitioned disk image out of ordinary files. Each partition is first formatted as a
// file of its own, its free blocks are listed from that file, and its place on the disk is added
// to a partition script as the loop goes. Only when the sizes of all partitions are known is the
// disk file made, partitioned from the script and filled by copying each partition file to its
// offset. The helpers refuse to overwrite existing files, so the build needs a directory without
// its file names in it, and failures leave as exceptions with the partial files still there.
constexpr std::uint64_t MiB = 1 << 20;

// Loops because pwrite may write less than asked. The offset is passed explicitly, so the
// descriptor's own position is neither used nor moved. The path only goes into the error message,
// which is why copy_into can pass a phrase instead.
void write_all(int fd, const char *p, std::size_t n, std::uint64_t offset, const std::string &path)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, (off_t)offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            throw agent::system_error("cannot write " + path, errno);
        p += w;
        n -= (std::size_t)w;
        offset += (std::uint64_t)w;
    }
}

void write_file(const std::string &path, const std::vector<char> &data)
{
    // O_EXCL makes an existing path an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw agent::system_error("cannot make " + path, errno);
    try {
        write_all(fd, data.data(), data.size(), 0, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0)
        throw agent::system_error("cannot write " + path, errno);
}

void write_text(const fs::path &path, const std::string &text)
{
    write_file(path.string(), std::vector<char>(text.begin(), text.end()));
}

// A small tree of files for mkfs.ext4 -d: texts, a nested directory, a binary file, a
// symbolic link.
void make_tree(const fs::path &root, unsigned seed)
{
    fs::create_directories(root / "etc" / "vsk");
    fs::create_directories(root / "data" / "a" / "b");
    write_text(root / "README", "Files made for the vsk default run.\n");
    for (int i = 0; i < 20; i++)
        write_text(root / "etc" / "vsk" / ("conf" + std::to_string(i)),
                   "key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n");
    // The standard fixes this generator's sequence, so equal seeds give equal blobs; each byte is
    // the low 8 bits of one output.
    std::mt19937 rng(seed);
    std::vector<char> data(3 * MiB);
    for (char &c : data)
        c = (char)rng();
    write_file((root / "data" / "a" / "b" / "blob.bin").string(), data);
    // The target is relative to the link's own directory, data, so it still resolves once the tree
    // is inside the image.
    fs::create_symlink("a/b/blob.bin", root / "data" / "blob");
}

bool zero(const char *p, std::size_t n)
{
    // Comparing the buffer with itself shifted by one byte shows that each byte equals the next;
    // with the first one zero, all are. An empty range counts as zero.
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Copies the partition's image into the disk, leaving its zero blocks as holes (the disk
// file is made sparse), so the build needs no more room than the data.
void copy_into(const std::string &from, const std::string &to, std::uint64_t offset)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw agent::system_error("cannot copy " + from + " into " + to + ": cannot open " + from,
                                  errno);
    int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        // Kept before close, which may change errno.
        int err = errno;
        ::close(in);
        throw agent::system_error("cannot copy " + from + " into " + to + ": cannot open " + to,
                                  err);
    }
    std::vector<char> buf(MiB);
    try {
        for (std::uint64_t at = 0;;) {
            ssize_t n = ::pread(in, buf.data(), buf.size(), (off_t)at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw agent::system_error("cannot copy " + from + " into " + to + ": reading",
                                          errno);
            if (n == 0)
                break;
            // A skipped piece is not written at all, so the target range must already read as
            // zeros, as it does in a file fresh from make_file. Piece 65536 of the second MiB
            // read, for a partition at 1 MiB, lands at 2 MiB + 64 KiB. The last piece may be
            // shorter.
            for (std::size_t piece = 0; piece < (std::size_t)n; piece += 64 * 1024) {
                std::size_t len = std::min<std::size_t>(64 * 1024, (std::size_t)n - piece);
                if (!zero(buf.data() + piece, len))
                    write_all(out, buf.data() + piece, len, offset + at + piece,
                              "into " + to + " (copying " + from + ")");
            }
            at += (std::uint64_t)n;
        }
        if (::fsync(out) != 0)
            throw agent::system_error("cannot copy " + from + " into " + to, errno);
    } catch (...) {
        ::close(in);
        ::close(out);
        throw;
    }
    ::close(in);
    if (::close(out) != 0)
        throw agent::system_error("cannot copy " + from + " into " + to, errno);
}

// A new file of the size, sparse; its own errors with the system's reason.
void make_file(const std::string &path, std::uint64_t bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw agent::system_error("cannot make " + path, errno);
    // Growing an empty file this way allocates no data, and the whole range reads as zeros.
    if (::ftruncate(fd, (off_t)bytes) != 0) {
        int err = errno;
        ::close(fd);
        throw agent::system_error("cannot size " + path, err);
    }
    ::close(fd);
}

} // namespace

std::vector<std::uint64_t> ext4_free_blocks(const std::string &image)
{
    std::string out = agent::run_tool_checked({"dumpe2fs", "--", image});
    std::vector<std::uint64_t> blocks;
    std::istringstream lines(out);
    std::string line;
    // The two leading spaces pick the per-group lines and pass over the superblock's total, which
    // starts its line and would otherwise be taken for a block number.
    const std::string key = "  Free blocks: ";
    while (std::getline(lines, line)) {
        std::size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        std::istringstream ranges(line.substr(at + key.size()));
        std::string r;
        while (std::getline(ranges, r, ',')) {
            std::uint64_t a, b;
            char dash;
            std::istringstream one(r);
            if (!(one >> a))
                continue;
            // Ranges include both ends: "10-12, 20" gives 10, 11, 12 and 20. A group with nothing
            // free adds nothing.
            if (one >> dash >> b) {
                for (std::uint64_t x = a; x <= b; x++)
                    blocks.push_back(x);
            } else {
                blocks.push_back(a);
            }
        }
    }
    return blocks;
}

built_disk build_disk(const std::string &dir, const std::vector<partition_layout> &layouts,
                      unsigned seed, const std::function<void(const std::string &)> &step)
{
    auto next_step = [&](const std::string &what) {
        // The callback is optional, and calling an empty std::function would throw.
        if (step)
            step(what);
    };
    built_disk disk;
    disk.path = dir + "/disk.img";
    // 1 MiB before the first partition, 1 MiB after the last for GPT's backup table.
    std::uint64_t next = MiB / 512;
    std::ostringstream script;
    script << "label: gpt\nunit: sectors\n";
    int index = 0;
    for (const partition_layout &layout : layouts) {
        built_partition p;
        p.layout = layout;
        p.start_sector = next;
        // Sectors are 512 bytes: 64 MiB is 131072 of them, so a first partition at 2048 puts the
        // next at 133120. Whole MiB sizes keep every start on a MiB boundary.
        p.sectors = layout.size_mib * MiB / 512;
        next += p.sectors;
        p.pristine = dir + "/part" + std::to_string(++index) + ".pristine";
        script << "start=" << p.start_sector << ", size=" << p.sectors
               << ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"" << layout.label << "\"\n";

        make_file(p.pristine, layout.size_mib * MiB);
        std::vector<std::string> mkfs = {"mkfs.ext4",
                                         "-F",
                                         "-q",
                                         "-b",
                                         std::to_string(layout.block_size),
                                         "-L",
                                         layout.label,
                                         "-E",
                                         "root_owner=0:0"};
        fs::path tree = fs::path(dir) / ("tree" + std::to_string(index));
        if (layout.populate) {
            // The index has already been raised, so the first partition uses seed + 1, and
            // populated partitions get different blobs.
            make_tree(tree, seed + index);
            mkfs.insert(mkfs.end(), {"-d", tree.string()});
        }
        mkfs.insert(mkfs.end(), {"--", p.pristine});
        agent::run_tool_checked(mkfs);
        next_step("mkfs " + p.pristine);
        if (layout.populate)
            fs::remove_all(tree);
        // These numbers count the file system's own blocks from the partition's start, not sectors
        // of the disk.
        p.free_blocks = ext4_free_blocks(p.pristine);
        disk.partitions.push_back(std::move(p));
    }
    // With that single 64 MiB partition, (133120 + 2048) * 512 bytes is 66 MiB.
    disk.bytes = (next + MiB / 512) * 512;
    make_file(disk.path, disk.bytes);
    std::string script_path = dir + "/disk.sfdisk";
    write_text(script_path, script.str());
    agent::run_tool_checked(
        {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", "--", disk.path}, script_path);
    fs::remove(script_path);
    next_step("sfdisk");
    for (const built_partition &p : disk.partitions) {
        // The partition file is exactly as long as the partition, so the copy stays clear of its
        // neighbours and of the tables sfdisk wrote at both ends.
        copy_into(p.pristine, disk.path, p.start_sector * 512);
        next_step("copy " + p.pristine);
    }
    return disk;
}

} // namespace vsk_tool
