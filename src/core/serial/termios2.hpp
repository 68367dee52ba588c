// Linux's termios2 line settings, kept apart: <asm/termbits.h> clashes with <termios.h>.
#pragma once

#include <cstdint>

namespace dvr::serial::detail {

// Sets raw 8N1 without flow control at any bit rate (BOTHER). Returns 0 or an errno value.
int set_raw_line(int fd, uint32_t baud_rate);
// Reads back the bit rate the driver holds. Returns 0 or an errno value.
int get_line_speed(int fd, uint32_t* ispeed, uint32_t* ospeed);
// tcflush(TCIFLUSH) through its ioctl. Returns 0 or an errno value.
int flush_input_queue(int fd);

}  // namespace dvr::serial::detail
