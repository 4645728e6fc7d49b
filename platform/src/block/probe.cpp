// libblkid probing. This unit includes no linux/ header: libblkid's own types (dev_t,
// loff_t) must not meet the kernel-style ones.
#include <blkid/blkid.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace vsk_probe
{

bool partitions(int fd, unsigned long long size, std::vector<part> *out)
{
    blkid_probe pr = blkid_new_probe();

    if (!pr)
        return false;
    bool ok = false;

    if (blkid_probe_set_device(pr, fd, 0, (blkid_loff_t)size) == 0) {
        blkid_probe_enable_superblocks(pr, 0);
        blkid_probe_enable_partitions(pr, 1);
        blkid_partlist ls = blkid_probe_get_partitions(pr);
        int n = ls ? blkid_partlist_numof_partitions(ls) : -1;

        for (int i = 0; i < n; i++) {
            blkid_partition p = blkid_partlist_get_partition(ls, i);
            part e{};

            e.partno = blkid_partition_get_partno(p);
            e.start = (unsigned long long)blkid_partition_get_start(p);
            e.length = (unsigned long long)blkid_partition_get_size(p);
            // An extended partition shows as a stub of 2 sectors, the way the kernel does,
            // so that nothing reads its logical partitions through it.
            if (blkid_partition_is_extended(p))
                e.length = e.length < 2 ? e.length : 2;
            out->push_back(e);
        }
        ok = n > 0;
    }
    blkid_free_probe(pr);
    return ok;
}

bool filesystem(int fd, unsigned long long size, std::string *type, unsigned long *blocksize)
{
    blkid_probe pr = blkid_new_probe();

    if (!pr)
        return false;
    bool ok = false;

    if (blkid_probe_set_device(pr, fd, 0, (blkid_loff_t)size) == 0) {
        blkid_probe_enable_partitions(pr, 0);
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
        const char *t = nullptr;
        const char *usage = nullptr;
        const char *bs = nullptr;

        if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &t, nullptr) == 0 &&
            blkid_probe_lookup_value(pr, "USAGE", &usage, nullptr) == 0 &&
            std::strcmp(usage, "filesystem") == 0 &&
            blkid_probe_lookup_value(pr, "BLOCK_SIZE", &bs, nullptr) == 0) {
            *type = t;
            *blocksize = std::strtoul(bs, nullptr, 10);
            // libblkid reports XFS's sector size as its BLOCK_SIZE; the file system's block
            // size is sb_blocksize, big-endian at byte 4 of the super block.
            unsigned char sb[8];
            if (*type == "xfs" && pread(fd, sb, sizeof(sb), 0) == (ssize_t)sizeof(sb) &&
                std::memcmp(sb, "XFSB", 4) == 0)
                *blocksize = (unsigned long)sb[4] << 24 | (unsigned long)sb[5] << 16 |
                             (unsigned long)sb[6] << 8 | sb[7];
            ok = *blocksize != 0;
        }
    }
    blkid_free_probe(pr);
    return ok;
}

} // namespace vsk_probe
