// The port's mode through the kernel's termios2 interface (BOTHER: any rate
// in bit/s), in a file of its own: the kernel's termbits header and the C
// library's termios header define the same names differently. Once a port
// carries a BOTHER rate, the plain interface may refuse it, so the whole mode
// goes through termios2 here.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace dp::detail {

int set_mode_termios2(int fd, std::uint32_t baud, std::uint32_t& actual) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  // 8E1 raw: no input or output processing, no echo, no signals; parity
  // checked and errored characters marked in-band (PARMRK).
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                      IUCLC | IMAXBEL);
  t.c_iflag |= INPCK | PARMRK;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CS8 | PARENB | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  struct termios2 back {};
  if (ioctl(fd, TCGETS2, &back) != 0) return errno;
  actual = back.c_ospeed;
  return 0;
}

}  // namespace dp::detail
