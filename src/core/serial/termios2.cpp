// termios2 calls: any bit rate through BOTHER, which the <termios.h> interface cannot express.
#include "serial/termios2.hpp"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace dvr::serial::detail {

int set_raw_line(int fd, uint32_t baud_rate) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  // Raw: no input translation or software flow control, no output processing, no echo,
  // canonical mode or signals; a read returns as soon as one byte is there.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

int get_line_speed(int fd, uint32_t* ispeed, uint32_t* ospeed) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  *ispeed = tio.c_ispeed;
  *ospeed = tio.c_ospeed;
  return 0;
}

int flush_input_queue(int fd) {
  if (ioctl(fd, TCFLSH, TCIFLUSH) != 0) return errno;
  return 0;
}

}  // namespace dvr::serial::detail
