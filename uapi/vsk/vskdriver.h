/*
 * vskdriver control ABI, shared by the driver and the agent (C11 or C++).
 *
 * The agent opens a character device of major 120 (any minor) and gives the commands below
 * with ioctl(fd, IOCTL_..., &payload). Every payload is laid out as on x86-64: little-endian,
 * natural alignment, the alignment gaps carrying nothing. Each layout is pinned below by
 * compile-time checks of its size and of every field's offset; a build for any other ABI
 * fails there instead of silently talking a different layout.
 *
 * Addresses inside payloads (session_list_request.sl, change_recrod_request.cru,
 * j4_thread_info.user_addr) are 64-bit integers holding an address in the caller's memory,
 * not pointers, so that the layout is the same in the driver and in every caller.
 *
 * Texts are NUL-ended character arrays. The driver reads a text only up to its first NUL or
 * the end of its array, and every text it writes is cut to the array's size less one and
 * ended by a NUL.
 *
 * Results: the ioctl call returns 0 for success; a failed command arrives as -1 with errno
 * set to the magnitude of the driver's negative result (1 for most failures, 255 for the
 * out-of-date IOCTL_START_VS). IOCTL_SET_COW_FILE returns 1, the change-record commands
 * the number of records filled.
 *
 * This header stands alone: it includes only <stddef.h> and <stdint.h> and carries its own
 * copy of the ioctl number encoding (VSK_IOC_*), so a caller needs no kernel headers.
 */
#ifndef VSKDRIVER_H
#define VSKDRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VSK_ABI_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VSK_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Module identity. */
#define VSK_MODULE_NAME "vskdriver"
#define VSK_VERSION_STRING "4.6.474 build 151"
#define VSK_VERSION_MAJOR 4
#define VSK_VERSION_MINOR 6
#define VSK_VERSION_MAINT 474
#define VSK_VERSION_BUILD 151

/* Device numbers. */
#define VSK_CTL_MAJOR 120 /* control character device, minors 0..255 */
#define VSK_CTL_MINORS 256
#define VSK_CLONE_MAJOR 121 /* snapshot block devices vsk<N>, minor = session id */

/* snap_shot_request.mode bits. */
#define VSK_MODE_TRACK_CHANGES 0x1 /* keep change records for the device */
#define VSK_MODE_STARTED 0x2       /* set by the driver in a successful start's reply */
#define VSK_MODE_IO_THREAD 0x4     /* backing file written by the agent's I/O thread */

#define VSK_NAME_LEN 256
#define VSK_PATH_LEN 4096
#define VSK_MAX_LISTED_SESSIONS 16 /* entries of IOCTL_GET_VS_LIST */

/* The request and reply of the session commands: 12616 bytes. */
struct snap_shot_request {
    int32_t id;    /* session id (1..255); -2 when the backing file is in use */
    int32_t major; /* device to snapshot or look up */
    int32_t minor;
    int32_t mode;            /* VSK_MODE_* bits */
    int32_t active_sessions; /* returned by start and stop */
    char device_name[VSK_NAME_LEN];
    char device_path[VSK_PATH_LEN];
    char backing_file[VSK_PATH_LEN];
    char backing_dev[VSK_PATH_LEN];
    /* 4-byte alignment gap */
    uint64_t time;
    uint64_t bfree;
    uint64_t sec_get_freez;
    uint64_t nsec_get_freez;
    uint64_t sec_froze;
    uint64_t nsec_froze;
};

/* One entry of a session list: 72 bytes. */
struct session_list {
    int32_t id; /* 0 in an entry no session filled, when the caller cleared its array */
    /* 4-byte alignment gap */
    uint64_t time;
    uint64_t changed_blocks; /* never filled by the driver */
    uint64_t block_size;
    uint64_t sec_get_freez;
    uint64_t nsec_get_freez;
    uint64_t sec_froze;
    uint64_t nsec_froze;
    int32_t mode;
    int32_t error; /* non-zero once the session has failed */
};

/* The request of IOCTL_GET_VS_LIST2: 16 bytes. */
struct session_list_request {
    int32_t size; /* entries at sl */
    /* 4-byte alignment gap */
    uint64_t sl; /* address of struct session_list[size] */
};

/* Request and reply of the string queries: 4100 bytes. */
struct get_string {
    int32_t id;
    char string[VSK_PATH_LEN];
};

/* The reply of IOCTL_GET_VERSION: 32 bytes. */
struct version_info {
    uint64_t major;
    uint64_t minor;
    uint64_t maint;
    uint64_t build;
};

/* The request of IOCTL_SET_COW_FILE (read and ignored): 4104 bytes. */
struct set_cow_file {
    int32_t id;
    int32_t fd;
    char backing_file[VSK_PATH_LEN];
};

/*
 * The request of IOCTL_GET_CHANGED_RECORDS (entries change_record_usr) and of
 * IOCTL_GET_CHANGED_RECORDS_V2 (entries change_record_usr_v2): 24 bytes each.
 */
struct change_recrod_request {
    int32_t size;     /* in: entries at cru, and the number of records to wait for */
    int32_t tracking; /* out: 1 while tracking is intact, 0 once changes may be missing */
    int32_t inqueue;  /* out: records still queued after the call */
    int32_t padding;  /* returned as received */
    uint64_t cru;     /* address of the entry array */
};

struct change_recrod_request_v2 {
    int32_t size;
    int32_t tracking;
    int32_t inqueue;
    int32_t padding;
    uint64_t cru; /* address of struct change_record_usr_v2[size] */
};

/* Version 1 change record: 24 bytes; device numbers cut to their low 16 bits. */
struct change_record_usr {
    uint16_t major;
    uint16_t minor;
    /* 4-byte alignment gap, zero */
    uint64_t start_sector; /* partition-relative, 512-byte sectors */
    uint64_t num_sectors;
};

/* Version 2 change record: 32 bytes. */
struct change_record_usr_v2 {
    uint64_t major;
    uint64_t minor;
    uint64_t start_sector;
    uint64_t num_sectors;
};

/* The request of IOCTL_RUN_IO_THREAD: 24 bytes. */
struct j4_thread_info {
    int32_t id;          /* the agent's own thread number, for messages */
    int32_t session_id;  /* session to serve */
    int32_t file_fd;     /* the backing file, open for reading and writing */
    int32_t buffer_size; /* bytes of the staging buffer, at least twice the block size */
    uint64_t user_addr;  /* address of the staging buffer */
};

/*
 * Command numbers, in the platform's ioctl encoding: direction in bits 31-30, payload size
 * in bits 29-16, type in bits 15-8, number in bits 7-0. Every command carries direction 1
 * (caller to driver), also those that return data; the size field names a payload type and
 * is not what is really copied (see the driver's command table). The driver compares the
 * whole 32-bit number and never takes it apart.
 */
#define VSK_IOC_NRBITS 8
#define VSK_IOC_TYPEBITS 8
#define VSK_IOC_SIZEBITS 14
#define VSK_IOC_DIRBITS 2
#define VSK_IOC_NRSHIFT 0
#define VSK_IOC_TYPESHIFT (VSK_IOC_NRSHIFT + VSK_IOC_NRBITS)
#define VSK_IOC_SIZESHIFT (VSK_IOC_TYPESHIFT + VSK_IOC_TYPEBITS)
#define VSK_IOC_DIRSHIFT (VSK_IOC_SIZESHIFT + VSK_IOC_SIZEBITS)
#define VSK_IOC_WRITE 1U

#define VSK_IOC(dir, type, nr, size)                                                               \
    ((uint32_t)(((uint32_t)(dir) << VSK_IOC_DIRSHIFT) | ((uint32_t)(type) << VSK_IOC_TYPESHIFT) |  \
                ((uint32_t)(nr) << VSK_IOC_NRSHIFT) | ((uint32_t)(size) << VSK_IOC_SIZESHIFT)))
#define VSK_IOW(type, nr, argtype) VSK_IOC(VSK_IOC_WRITE, (type), (nr), sizeof(argtype))

#define VSK_IOC_DIR(cmd) (((cmd) >> VSK_IOC_DIRSHIFT) & ((1U << VSK_IOC_DIRBITS) - 1))
#define VSK_IOC_TYPE(cmd) (((cmd) >> VSK_IOC_TYPESHIFT) & ((1U << VSK_IOC_TYPEBITS) - 1))
#define VSK_IOC_NR(cmd) (((cmd) >> VSK_IOC_NRSHIFT) & ((1U << VSK_IOC_NRBITS) - 1))
#define VSK_IOC_SIZE(cmd) (((cmd) >> VSK_IOC_SIZESHIFT) & ((1U << VSK_IOC_SIZEBITS) - 1))

#define VSK_IOCTL_TYPE 0x2a

#define IOCTL_START_VS VSK_IOW(VSK_IOCTL_TYPE, 21, struct snap_shot_request)
#define IOCTL_STOP_VS VSK_IOW(VSK_IOCTL_TYPE, 22, struct snap_shot_request)
#define IOCTL_GET_VS_LIST VSK_IOW(VSK_IOCTL_TYPE, 23, struct session_list)
#define IOCTL_GET_VS_DEV VSK_IOW(VSK_IOCTL_TYPE, 25, struct snap_shot_request)
#define IOCTL_GET_DEV_PATH VSK_IOW(VSK_IOCTL_TYPE, 26, struct get_string)
#define IOCTL_GET_BACKING_FILE VSK_IOW(VSK_IOCTL_TYPE, 27, struct get_string)
#define IOCTL_GET_SESSION_ERROR VSK_IOW(VSK_IOCTL_TYPE, 28, struct get_string)
#define IOCTL_GET_CHANGED_RECORDS VSK_IOW(VSK_IOCTL_TYPE, 29, struct change_recrod_request)
#define IOCTL_UNBLOCK_CHANGE_RECORDS VSK_IOW(VSK_IOCTL_TYPE, 30, int32_t)
#define IOCTL_LIST_LOCKS VSK_IOW(VSK_IOCTL_TYPE, 31, int32_t)
#define IOCTL_GET_VERSION VSK_IOW(VSK_IOCTL_TYPE, 32, struct version_info *)
#define IOCTL_GET_VS_LIST2 VSK_IOW(VSK_IOCTL_TYPE, 33, struct session_list_request)
#define IOCTL_GET_VS_LIST_COUNT VSK_IOW(VSK_IOCTL_TYPE, 34, int32_t)
#define IOCTL_UNLOAD VSK_IOW(VSK_IOCTL_TYPE, 35, int32_t)
#define IOCTL_ERROR_CTS VSK_IOW(VSK_IOCTL_TYPE, 36, int32_t)
#define IOCTL_SET_COW_FILE VSK_IOW(VSK_IOCTL_TYPE, 37, struct set_cow_file)
#define IOCTL_START_VS2 VSK_IOW(VSK_IOCTL_TYPE, 38, struct snap_shot_request)
#define IOCTL_RUN_IO_THREAD VSK_IOW(VSK_IOCTL_TYPE, 39, struct j4_thread_info)
#define IOCTL_THREAD_WAIT_TIMEOUT VSK_IOW(VSK_IOCTL_TYPE, 40, struct snap_shot_request)
#define IOCTL_NO_THREAD_SHUTDOWN VSK_IOW(VSK_IOCTL_TYPE, 41, struct snap_shot_request)
#define IOCTL_GET_CHANGED_RECORDS_V2 VSK_IOW(VSK_IOCTL_TYPE, 42, struct change_recrod_request_v2)

/* ---- Layout checks ---------------------------------------------------------------------- */

#define VSK_CHECK_SIZE(type, n) VSK_ABI_ASSERT(sizeof(struct type) == (n), #type " size")
#define VSK_CHECK_OFF(type, field, n)                                                              \
    VSK_ABI_ASSERT(offsetof(struct type, field) == (n), #type "." #field " offset")

VSK_CHECK_SIZE(snap_shot_request, 12616);
VSK_CHECK_OFF(snap_shot_request, id, 0);
VSK_CHECK_OFF(snap_shot_request, major, 4);
VSK_CHECK_OFF(snap_shot_request, minor, 8);
VSK_CHECK_OFF(snap_shot_request, mode, 12);
VSK_CHECK_OFF(snap_shot_request, active_sessions, 16);
VSK_CHECK_OFF(snap_shot_request, device_name, 20);
VSK_CHECK_OFF(snap_shot_request, device_path, 276);
VSK_CHECK_OFF(snap_shot_request, backing_file, 4372);
VSK_CHECK_OFF(snap_shot_request, backing_dev, 8468);
VSK_CHECK_OFF(snap_shot_request, time, 12568);
VSK_CHECK_OFF(snap_shot_request, bfree, 12576);
VSK_CHECK_OFF(snap_shot_request, sec_get_freez, 12584);
VSK_CHECK_OFF(snap_shot_request, nsec_get_freez, 12592);
VSK_CHECK_OFF(snap_shot_request, sec_froze, 12600);
VSK_CHECK_OFF(snap_shot_request, nsec_froze, 12608);

VSK_CHECK_SIZE(session_list, 72);
VSK_CHECK_OFF(session_list, id, 0);
VSK_CHECK_OFF(session_list, time, 8);
VSK_CHECK_OFF(session_list, changed_blocks, 16);
VSK_CHECK_OFF(session_list, block_size, 24);
VSK_CHECK_OFF(session_list, sec_get_freez, 32);
VSK_CHECK_OFF(session_list, nsec_get_freez, 40);
VSK_CHECK_OFF(session_list, sec_froze, 48);
VSK_CHECK_OFF(session_list, nsec_froze, 56);
VSK_CHECK_OFF(session_list, mode, 64);
VSK_CHECK_OFF(session_list, error, 68);

VSK_CHECK_SIZE(session_list_request, 16);
VSK_CHECK_OFF(session_list_request, size, 0);
VSK_CHECK_OFF(session_list_request, sl, 8);

VSK_CHECK_SIZE(get_string, 4100);
VSK_CHECK_OFF(get_string, id, 0);
VSK_CHECK_OFF(get_string, string, 4);

VSK_CHECK_SIZE(version_info, 32);
VSK_CHECK_OFF(version_info, major, 0);
VSK_CHECK_OFF(version_info, minor, 8);
VSK_CHECK_OFF(version_info, maint, 16);
VSK_CHECK_OFF(version_info, build, 24);

VSK_CHECK_SIZE(set_cow_file, 4104);
VSK_CHECK_OFF(set_cow_file, id, 0);
VSK_CHECK_OFF(set_cow_file, fd, 4);
VSK_CHECK_OFF(set_cow_file, backing_file, 8);

VSK_CHECK_SIZE(change_recrod_request, 24);
VSK_CHECK_OFF(change_recrod_request, size, 0);
VSK_CHECK_OFF(change_recrod_request, tracking, 4);
VSK_CHECK_OFF(change_recrod_request, inqueue, 8);
VSK_CHECK_OFF(change_recrod_request, padding, 12);
VSK_CHECK_OFF(change_recrod_request, cru, 16);

VSK_CHECK_SIZE(change_recrod_request_v2, 24);
VSK_CHECK_OFF(change_recrod_request_v2, size, 0);
VSK_CHECK_OFF(change_recrod_request_v2, tracking, 4);
VSK_CHECK_OFF(change_recrod_request_v2, inqueue, 8);
VSK_CHECK_OFF(change_recrod_request_v2, padding, 12);
VSK_CHECK_OFF(change_recrod_request_v2, cru, 16);

VSK_CHECK_SIZE(change_record_usr, 24);
VSK_CHECK_OFF(change_record_usr, major, 0);
VSK_CHECK_OFF(change_record_usr, minor, 2);
VSK_CHECK_OFF(change_record_usr, start_sector, 8);
VSK_CHECK_OFF(change_record_usr, num_sectors, 16);

VSK_CHECK_SIZE(change_record_usr_v2, 32);
VSK_CHECK_OFF(change_record_usr_v2, major, 0);
VSK_CHECK_OFF(change_record_usr_v2, minor, 8);
VSK_CHECK_OFF(change_record_usr_v2, start_sector, 16);
VSK_CHECK_OFF(change_record_usr_v2, num_sectors, 24);

VSK_CHECK_SIZE(j4_thread_info, 24);
VSK_CHECK_OFF(j4_thread_info, id, 0);
VSK_CHECK_OFF(j4_thread_info, session_id, 4);
VSK_CHECK_OFF(j4_thread_info, file_fd, 8);
VSK_CHECK_OFF(j4_thread_info, buffer_size, 12);
VSK_CHECK_OFF(j4_thread_info, user_addr, 16);

/* ---- Command-number checks: the number, and each field of its encoding ------------------ */

#define VSK_CHECK_CMD(cmd, value, nr, size)                                                        \
    VSK_ABI_ASSERT((cmd) == value##U, #cmd " number");                                             \
    VSK_ABI_ASSERT(VSK_IOC_DIR(cmd) == VSK_IOC_WRITE && VSK_IOC_TYPE(cmd) == VSK_IOCTL_TYPE &&     \
                       VSK_IOC_NR(cmd) == (nr) && VSK_IOC_SIZE(cmd) == (size),                     \
                   #cmd " encoding")

VSK_CHECK_CMD(IOCTL_START_VS, 0x71482a15, 21, 12616);
VSK_CHECK_CMD(IOCTL_STOP_VS, 0x71482a16, 22, 12616);
VSK_CHECK_CMD(IOCTL_GET_VS_LIST, 0x40482a17, 23, 72);
VSK_CHECK_CMD(IOCTL_GET_VS_DEV, 0x71482a19, 25, 12616);
VSK_CHECK_CMD(IOCTL_GET_DEV_PATH, 0x50042a1a, 26, 4100);
VSK_CHECK_CMD(IOCTL_GET_BACKING_FILE, 0x50042a1b, 27, 4100);
VSK_CHECK_CMD(IOCTL_GET_SESSION_ERROR, 0x50042a1c, 28, 4100);
VSK_CHECK_CMD(IOCTL_GET_CHANGED_RECORDS, 0x40182a1d, 29, 24);
VSK_CHECK_CMD(IOCTL_UNBLOCK_CHANGE_RECORDS, 0x40042a1e, 30, 4);
VSK_CHECK_CMD(IOCTL_LIST_LOCKS, 0x40042a1f, 31, 4);
VSK_CHECK_CMD(IOCTL_GET_VERSION, 0x40082a20, 32, 8);
VSK_CHECK_CMD(IOCTL_GET_VS_LIST2, 0x40102a21, 33, 16);
VSK_CHECK_CMD(IOCTL_GET_VS_LIST_COUNT, 0x40042a22, 34, 4);
VSK_CHECK_CMD(IOCTL_UNLOAD, 0x40042a23, 35, 4);
VSK_CHECK_CMD(IOCTL_ERROR_CTS, 0x40042a24, 36, 4);
VSK_CHECK_CMD(IOCTL_SET_COW_FILE, 0x50082a25, 37, 4104);
VSK_CHECK_CMD(IOCTL_START_VS2, 0x71482a26, 38, 12616);
VSK_CHECK_CMD(IOCTL_RUN_IO_THREAD, 0x40182a27, 39, 24);
VSK_CHECK_CMD(IOCTL_THREAD_WAIT_TIMEOUT, 0x71482a28, 40, 12616);
VSK_CHECK_CMD(IOCTL_NO_THREAD_SHUTDOWN, 0x71482a29, 41, 12616);
VSK_CHECK_CMD(IOCTL_GET_CHANGED_RECORDS_V2, 0x40182a2a, 42, 24);

#undef VSK_CHECK_CMD
#undef VSK_CHECK_OFF
#undef VSK_CHECK_SIZE

#ifdef __cplusplus
}
#endif

#endif /* VSKDRIVER_H */
