// Partition tables and file-system super blocks, read with libblkid from a file descriptor.
// Free of linux/ headers, so that libblkid's unit can include it.
#pragma once

#include <string>
#include <vector>

namespace vsk_probe
{

struct part {
    int partno;
    unsigned long long start;  // sectors
    unsigned long long length; // sectors
};

// The partition table (MBR or GPT) of the device image behind fd, [0, size) bytes. False
// when there is none.
bool partitions(int fd, unsigned long long size, std::vector<part> *out);
// The file-system type and block size recorded in the super block of the image behind fd.
// False when no file system with a block size is found.
bool filesystem(int fd, unsigned long long size, std::string *type, unsigned long *blocksize);

} // namespace vsk_probe
