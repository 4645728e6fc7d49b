// Payload encoding of the control ABI.
#include "agent/abi.h"

#include <cstring>

namespace agent::wire
{

void put_text(char *dst, std::size_t cap, const std::string &text)
{
    // The whole array is cleared before the copy, so the text is NUL-ended and no old bytes stay
    // behind it.
    std::memset(dst, 0, cap);
    // With cap 0 the cap - 1 below would wrap to a huge count.
    if (cap == 0)
        return;
    // With cap 8, "/dev/sda1" (9 characters) is cut to the 7 of "/dev/sd", and the eighth byte
    // stays NUL.
    std::size_t n = std::min(text.size(), cap - 1);
    std::memcpy(dst, text.data(), n);
}

std::string get_text(const char *src, std::size_t cap)
{
    const void *end = std::memchr(src, 0, cap);
    std::size_t n = end ? (std::size_t)(static_cast<const char *>(end) - src) : cap;
    return std::string(src, n);
}

void encode_start(const start_request &request, snap_shot_request *ssr)
{
    // Clears the reply fields and padding too, so the driver gets no stray bytes of the caller's
    // memory.
    std::memset(ssr, 0, sizeof(*ssr));
    ssr->major = (int32_t)request.device.major;
    ssr->minor = (int32_t)request.device.minor;
    ssr->mode = request.mode;
    put_text(ssr->device_name, sizeof(ssr->device_name), request.device_name);
    put_text(ssr->device_path, sizeof(ssr->device_path), request.device_path);
    put_text(ssr->backing_file, sizeof(ssr->backing_file), request.backing_file);
}

start_reply decode_start(const snap_shot_request &ssr)
{
    return start_reply{ssr.id, ssr.active_sessions, ssr.mode};
}

session_entry decode_entry(const session_list &entry)
{
    session_entry e;
    e.id = entry.id;
    e.block_size = entry.block_size;
    e.mode = entry.mode;
    // Any non-zero error counts as failed; the value itself is not kept.
    e.failed = entry.error != 0;
    e.time = entry.time;
    return e;
}

change_record decode_record(const change_record_usr_v2 &rec)
{
    return change_record{{rec.major, rec.minor}, rec.start_sector, rec.num_sectors};
}

j4_thread_info encode_thread(int thread_no, int session_id, int file_fd, uaddr buffer, int size)
{
    // The braces zero the fields that are not set below.
    j4_thread_info ti{};
    ti.id = thread_no;
    ti.session_id = session_id;
    ti.file_fd = file_fd;
    ti.buffer_size = size;
    ti.user_addr = buffer;
    return ti;
}

} // namespace agent::wire
