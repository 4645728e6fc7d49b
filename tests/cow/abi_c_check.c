/*
 * The control ABI header compiled as C11: its own layout and command-number checks run in
 * C here, and the figures below let the C++ tests compare the two languages' layouts.
 */
#include <vsk/vskdriver.h>

const size_t vsk_abi_c_sizes[] = {
    sizeof(struct snap_shot_request),     sizeof(struct session_list),
    sizeof(struct session_list_request),  sizeof(struct get_string),
    sizeof(struct version_info),          sizeof(struct set_cow_file),
    sizeof(struct change_recrod_request), sizeof(struct change_recrod_request_v2),
    sizeof(struct change_record_usr),     sizeof(struct change_record_usr_v2),
    sizeof(struct j4_thread_info),
};

const size_t vsk_abi_c_offsets[] = {
    offsetof(struct snap_shot_request, backing_dev),  offsetof(struct snap_shot_request, time),
    offsetof(struct snap_shot_request, nsec_froze),   offsetof(struct session_list, mode),
    offsetof(struct session_list_request, sl),        offsetof(struct change_recrod_request, cru),
    offsetof(struct change_record_usr, start_sector), offsetof(struct j4_thread_info, user_addr),
};

const uint32_t vsk_abi_c_cmds[] = {
    IOCTL_START_VS,
    IOCTL_STOP_VS,
    IOCTL_GET_VS_LIST,
    IOCTL_GET_VS_DEV,
    IOCTL_GET_DEV_PATH,
    IOCTL_GET_BACKING_FILE,
    IOCTL_GET_SESSION_ERROR,
    IOCTL_GET_CHANGED_RECORDS,
    IOCTL_UNBLOCK_CHANGE_RECORDS,
    IOCTL_LIST_LOCKS,
    IOCTL_GET_VERSION,
    IOCTL_GET_VS_LIST2,
    IOCTL_GET_VS_LIST_COUNT,
    IOCTL_UNLOAD,
    IOCTL_ERROR_CTS,
    IOCTL_SET_COW_FILE,
    IOCTL_START_VS2,
    IOCTL_RUN_IO_THREAD,
    IOCTL_THREAD_WAIT_TIMEOUT,
    IOCTL_NO_THREAD_SHUTDOWN,
    IOCTL_GET_CHANGED_RECORDS_V2,
};
