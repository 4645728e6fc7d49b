// The default run's disk image: a GPT disk made with sfdisk, each partition an ext4 file
// system made with mkfs.ext4 (the first populated from a directory with -d), and for each
// partition its pristine contents and the blocks its file system leaves free.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vsk_tool
{

struct partition_layout {
    std::uint64_t size_mib;
    unsigned block_size;
    bool populate; // filled from a generated directory tree with mkfs.ext4 -d
    std::string label;
};

struct built_partition {
    partition_layout layout;
    std::uint64_t start_sector = 0; // on the disk
    std::uint64_t sectors = 0;
    std::string pristine;                   // raw image of the partition as made
    std::vector<std::uint64_t> free_blocks; // file-system blocks nothing uses
};

struct built_disk {
    std::string path;
    std::uint64_t bytes = 0;
    std::vector<built_partition> partitions;
};

// Builds the disk in dir (which must exist). Deterministic for a seed. step is called
// between the steps (it may throw to end the build; the caller removes dir).
built_disk build_disk(const std::string &dir, const std::vector<partition_layout> &layouts,
                      unsigned seed, const std::function<void(const std::string &)> &step = {});

// The free blocks of an ext2/3/4 image, from dumpe2fs.
std::vector<std::uint64_t> ext4_free_blocks(const std::string &image);

} // namespace vsk_tool
