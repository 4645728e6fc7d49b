// Building the default run's disk image with sfdisk, mkfs.ext4 and dumpe2fs.
#include "image.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "agent/error.h"
#include "agent/proc.h"

namespace fs = std::filesystem;

namespace vsk_tool
{
namespace
{

// Makes each partition as a separate ext4 image, notes which blocks dumpe2fs lists as free, then
// writes a GPT table to an empty disk file and copies the partition images in behind it.
// build_disk drives the rest: make_tree fills a directory for mkfs.ext4, make_file sizes the
// images and copy_into does the last step. One running sector count supplies both the sfdisk
// script and the copy offsets, so table and contents agree.
constexpr std::uint64_t MiB = 1 << 20;

// A small tree of files for mkfs.ext4 -d: texts, a nested directory, a binary file, a
// symbolic link.
void make_tree(const fs::path &root, unsigned seed)
{
    // The file streams below do not create directories, so these must exist first.
    fs::create_directories(root / "etc" / "vsk");
    fs::create_directories(root / "data" / "a" / "b");
    std::ofstream(root / "README") << "Files made for the vsk default run.\n";
    for (int i = 0; i < 20; i++)
        std::ofstream(root / "etc" / "vsk" / ("conf" + std::to_string(i)))
            << "key" << i << "=" << i * 7 << "\n";
    std::mt19937 rng(seed);
    std::vector<char> data(3 * MiB);
    for (char &c : data)
        c = (char)rng();
    std::ofstream(root / "data" / "a" / "b" / "blob.bin", std::ios::binary)
        .write(data.data(), (std::streamsize)data.size());
    // The target is relative to data/, where the link itself sits, so it still resolves inside the
    // finished file system.
    fs::create_symlink("a/b/blob.bin", root / "data" / "blob");
}

void copy_into(const std::string &from, const std::string &to, std::uint64_t offset)
{
    std::ifstream in(from, std::ios::binary);
    // Opened for reading as well as writing: output mode alone would truncate the disk image and
    // lose the table and the partitions already copied.
    std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((std::streamoff)offset);
    std::vector<char> buf(MiB);
    // The read that meets the end sets the stream's fail state, but gcount() still tells how many
    // bytes it got, possibly 0, so a short tail is written before the loop stops.
    while (in) {
        in.read(buf.data(), (std::streamsize)buf.size());
        out.write(buf.data(), in.gcount());
    }
    if (!out)
        throw agent::error(agent::errc::system, "cannot copy " + from + " into " + to);
}

void make_file(const std::string &path, std::uint64_t bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    fs::resize_file(path, bytes);
}

} // namespace

std::vector<std::uint64_t> ext4_free_blocks(const std::string &image)
{
    std::string out = agent::run_tool_checked({"dumpe2fs", image});
    std::vector<std::uint64_t> blocks;
    std::istringstream lines(out);
    std::string line;
    // The two leading spaces select the per-group lines and pass over the superblock's own total,
    // which dumpe2fs prints at the margin.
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
            // Ranges are inclusive: "12-15" gives 12, 13, 14 and 15, while a lone "20" has no dash
            // to read and is pushed by itself.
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
                      unsigned seed)
{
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
        // Layouts of 24 and 12 MiB start at sectors 2048 and 51200 and leave next at 75776.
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
            make_tree(tree, seed + index);
            mkfs.insert(mkfs.end(), {"-d", tree.string()});
        }
        mkfs.push_back(p.pristine);
        agent::run_tool_checked(mkfs);
        if (layout.populate)
            fs::remove_all(tree);
        p.free_blocks = ext4_free_blocks(p.pristine);
        disk.partitions.push_back(std::move(p));
    }
    // In the same example this is 77824 sectors, or 38 MiB: 1 + 24 + 12 + 1.
    disk.bytes = (next + MiB / 512) * 512;
    make_file(disk.path, disk.bytes);
    std::string script_path = dir + "/disk.sfdisk";
    std::ofstream(script_path) << script.str();
    agent::run_tool_checked({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", disk.path},
                            script_path);
    fs::remove(script_path);
    // The contents go in after sfdisk has finished with the file, at the start sectors the script
    // named.
    for (const built_partition &p : disk.partitions)
        copy_into(p.pristine, disk.path, p.start_sector * 512);
    return disk;
}

} // namespace vsk_tool
