// Encoding of the control ABI's payloads (<vsk/vskdriver.h>) to and from the agent's types.
// Pure functions on the payload structs, so the encoding is tested without a driver.
#pragma once

#include <cstddef>
#include <string>

#include <vsk/vskdriver.h>
#include "agent/driver.h"

namespace agent::wire
{

// Writes text into a NUL-ended array of cap bytes, cut to cap - 1 characters; the rest of
// the array is zeroed.
void put_text(char *dst, std::size_t cap, const std::string &text);
// Reads a NUL-ended text of at most cap bytes (an array without NUL is read whole).
std::string get_text(const char *src, std::size_t cap);

void encode_start(const start_request &request, snap_shot_request *ssr);
start_reply decode_start(const snap_shot_request &ssr);
session_entry decode_entry(const session_list &entry);
change_record decode_record(const change_record_usr_v2 &rec);
j4_thread_info encode_thread(int thread_no, int session_id, int file_fd, uaddr buffer, int size);

// BLKGETSIZE64 of the Linux block layer: _IOR(0x12, 114, size_t).
constexpr unsigned long blkgetsize64 =
    (2UL << 30) | (sizeof(std::size_t) << 16) | (0x12 << 8) | 114;

} // namespace agent::wire
