#include "dp/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dp/timing.h"

namespace dp {

namespace detail {
int set_mode_termios2(int fd, std::uint32_t baud, std::uint32_t& actual);  // serial_termios2.cpp
}

namespace {

constexpr std::uint64_t NS = 1000000000ull;
// A quiet line this many character times after an octet ends an answer that
// the framer does not yet see whole (the latency allowance comes on top).
constexpr std::uint32_t GAP_CHARACTERS = 4;
// Latency allowances, µs: a pty's peer is a process that a loaded machine
// may not schedule for a while; a USB adapter hands over bytes once a
// millisecond at best.
constexpr std::uint32_t PTY_LATENCY_US = 20000;
constexpr std::uint32_t USB_LATENCY_US = 2000;
// A rate the port reads back further off than this is refused (a DP
// station's rate is good to a few per mille).
constexpr std::uint32_t RATE_TOLERANCE_PERMILLE = 10;

std::string errtext(int e) { return std::strerror(e); }

bool parse_uint(const std::string& s, std::uint64_t max, std::uint64_t& v) {
  if (s.empty() || s.size() > 12) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v <= max;
}

speed_t standard_constant(std::uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 500000:
      return B500000;
    case 1500000:
      return B1500000;
    case 3000000:
      return B3000000;
    default:
      return 0;
  }
}

// 8E1 raw through the C library's termios, at a B-constant rate (`baud`
// 0: the rate the port has).
int set_mode_standard(int fd, std::uint32_t baud) {
  const speed_t s = standard_constant(baud);
  if (baud != 0 && s == 0) return EINVAL;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return errno;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | PARENB | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | ISTRIP | IGNBRK | BRKINT | IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR);
  t.c_iflag |= INPCK | PARMRK;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (s != 0 && (cfsetispeed(&t, s) != 0 || cfsetospeed(&t, s) != 0)) return errno;
  if (tcsetattr(fd, TCSANOW, &t) == 0) return 0;
  // The C library reads the mode back and calls a cleared PARENB an error
  // (EINVAL), though the rest is set: a pty clears it. The caller looks at
  // the parity itself.
  const int e = errno;
  termios back{};
  if (e == EINVAL && tcgetattr(fd, &back) == 0 && (back.c_cflag & PARENB) == 0 && (back.c_cflag & CSIZE) == CS8 &&
      back.c_iflag == t.c_iflag && back.c_lflag == t.c_lflag && cfgetospeed(&back) == cfgetospeed(&t))
    return 0;
  return e;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// The kind of port behind a character device, from sysfs: a USB adapter
// (with its driver's name and, for adapters that have one, the latency
// timer in ms) or a native UART.
struct PortKind {
  bool usb = false;
  std::string driver;
  int latency_timer_ms = -1;
};
PortKind port_kind(dev_t rdev) {
  PortKind k;
  const std::string sys = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  char real[PATH_MAX];
  if (realpath(sys.c_str(), real) == nullptr) return k;
  k.usb = std::strstr(real, "/usb") != nullptr;
  char drv[PATH_MAX];
  const ssize_t n = readlink((sys + "/device/driver").c_str(), drv, sizeof drv - 1);
  if (n > 0) {
    drv[n] = 0;
    const char* slash = std::strrchr(drv, '/');
    k.driver = slash != nullptr ? slash + 1 : drv;
  }
  const std::string lt = read_text(sys + "/device/latency_timer");
  std::uint64_t v = 0;
  if (parse_uint(lt, 255, v)) k.latency_timer_ms = static_cast<int>(v);
  return k;
}

}  // namespace

// --- the line description -------------------------------------------------------

bool parse_line_description(const std::string& text, SerialOptions& out, std::string& error) {
  SerialOptions o;
  std::size_t pos = text.find(',');
  o.device = text.substr(0, pos);
  if (o.device.empty()) {
    error = "line description '" + text + "': no device";
    return false;
  }
  while (pos != std::string::npos) {
    const std::size_t next = text.find(',', pos + 1);
    const std::string item = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    std::uint64_t v = 0;
    if (key == "baud" && parse_uint(value, 12000000, v) && v != 0) {
      o.baud = static_cast<std::uint32_t>(v);
    } else if (key == "rs485" && (value == "auto" || value == "kernel" || value == "adapter")) {
      o.rs485 = value == "auto"     ? SerialOptions::Rs485::automatic
                : value == "kernel" ? SerialOptions::Rs485::kernel
                                    : SerialOptions::Rs485::adapter;
    } else if (key == "latency" && parse_uint(value, 1000000, v)) {
      o.latency_us = static_cast<int>(v);
    } else {
      error = "line description '" + text + "': '" + item +
              "' is none of baud=1..12000000, rs485=auto|kernel|adapter, latency=0..1000000 (µs)";
      return false;
    }
  }
  out = o;
  return true;
}

// --- PARMRK decoding -----------------------------------------------------------

std::size_t MarkDecoder::decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool& damaged) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = in[i];
    switch (state) {
      case State::plain:
        if (c == 0xFF)
          state = State::after_ff;
        else
          out[m++] = c;
        break;
      case State::after_ff:
        if (c == 0xFF) {
          out[m++] = 0xFF;  // a data 0xFF, doubled by the marking
          state = State::plain;
        } else if (c == 0x00) {
          state = State::after_ff_00;
        } else {
          // Not a marking the kernel makes (it doubles a data 0xFF): the
          // octets cannot be trusted.
          damaged = true;
          out[m++] = c;
          state = State::plain;
        }
        break;
      case State::after_ff_00:
        damaged = true;
        if (c != 0x00) out[m++] = c;  // the errored octet (0xFF 0x00 0x00 is a break)
        state = State::plain;
        break;
    }
  }
  return m;
}

// --- the rate ---------------------------------------------------------------------

RateOps system_rate_ops() { return RateOps{&detail::set_mode_termios2, &set_mode_standard}; }

bool set_rate(int fd, const std::string& device, std::uint32_t baud, bool pty, const RateOps& ops,
              std::uint32_t& actual, std::string& how, std::string& error) {
  const std::string rate = std::to_string(baud) + " bit/s";
  if (baud == 0) {
    error = device + ": no rate given";
    return false;
  }
  actual = 0;
  const int e2 = ops.set_any(fd, baud, actual);
  if (e2 == 0) {
    const std::uint64_t off = actual > baud ? actual - baud : baud - actual;
    if (!pty && off * 1000 > std::uint64_t{baud} * RATE_TOLERANCE_PERMILLE) {
      error = device + ": asked for " + rate + ", the port runs at " + std::to_string(actual) + " bit/s";
      return false;
    }
    how = "termios2";
    return true;
  }
  const int es = ops.set_standard(fd, baud);
  if (es == 0) {
    actual = baud;
    how = "standard rate constant (termios2: " + errtext(e2) + ")";
    return true;
  }
  if (pty) {
    // No rate goes on it, but 8E1 raw does.
    const int e0 = ops.set_standard(fd, 0);
    if (e0 != 0) {
      error = device + ": cannot set 8E1 raw: " + errtext(e0);
      return false;
    }
    actual = baud;
    how = "not set: a pty carries no rate (termios2: " + errtext(e2) + ")";
    return true;
  }
  error = device + ": the driver cannot run " + rate +
          ": the arbitrary-rate interface (termios2) failed: " + errtext(e2) +
          (standard_constant(baud) == 0 ? ", and the rate has no standard constant"
                                        : ", and the standard constant failed: " + errtext(es));
  return false;
}

// --- the line ---------------------------------------------------------------------

std::unique_ptr<SerialLine> SerialLine::open(const SerialOptions& o, std::string& error) {
  std::unique_ptr<SerialLine> l(new SerialLine());
  l->device_ = o.device;
  l->baud_ = o.baud;
  const std::string at = o.device + " at " + std::to_string(o.baud) + " bit/s";
  if (o.baud == 0) {
    error = o.device + ": no rate given";
    return nullptr;
  }
  if (o.device.compare(0, 3, "fd:") == 0) {
    std::uint64_t v = 0;
    if (!parse_uint(o.device.substr(3), INT_MAX, v)) {
      error = o.device + ": no descriptor number";
      return nullptr;
    }
    l->fd_ = static_cast<int>(v);
    const int flags = fcntl(l->fd_, F_GETFL);
    if (flags < 0 || fcntl(l->fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      error = o.device + ": " + errtext(errno);
      l->fd_ = -1;
      return nullptr;
    }
  } else {
    l->fd_ = ::open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (l->fd_ < 0) {
      error = o.device + ": " + errtext(errno);
      return nullptr;
    }
  }
  if (!isatty(l->fd_)) {
    error = o.device + ": not a serial device";
    return nullptr;
  }
  // A pty: the master end answers TIOCGPTN, the slave end is a device of
  // the pty slave majors (136..143).
  unsigned ptn = 0;
  struct stat st {};
  const bool have_stat = fstat(l->fd_, &st) == 0;
  l->pty_master_ = ioctl(l->fd_, TIOCGPTN, &ptn) == 0;
  l->pty_ = l->pty_master_ || (have_stat && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143);
  // Setting the termios on a pty's master end sets its slave end's: the
  // master end's own input is never marked.
  l->marking_ = !l->pty_master_;

  if (!set_rate(l->fd_, o.device, o.baud, l->pty_, system_rate_ops(), l->actual_baud_, l->rate_how_, error))
    return nullptr;
  // Even parity is what a DP station speaks: a port that dropped it is
  // refused (a pty drops it and carries none anyway).
  termios mode{};
  if (tcgetattr(l->fd_, &mode) != 0 || (!l->pty_ && (mode.c_cflag & PARENB) == 0)) {
    error = at + ": the port does not keep even parity (8E1)";
    return nullptr;
  }

  // RS-485 direction.
  using R = SerialOptions::Rs485;
  if (o.rs485 == R::adapter) {
    l->rs485_how_ = "the adapter switches by itself";
  } else if (l->pty_) {
    if (o.rs485 == R::kernel) {
      error = at + ": a pty has no RS-485 mode";
      return nullptr;
    }
    l->rs485_how_ = "none (a pty)";
  } else {
    serial_rs485 r{};
    int e = 0;
    if (ioctl(l->fd_, TIOCGRS485, &r) != 0) {
      e = errno;
    } else {
      r.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      r.flags &= ~static_cast<std::uint32_t>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
      r.delay_rts_before_send = 0;
      r.delay_rts_after_send = 0;
      serial_rs485 back{};
      if (ioctl(l->fd_, TIOCSRS485, &r) != 0)
        e = errno;
      else if (ioctl(l->fd_, TIOCGRS485, &back) != 0)
        e = errno;
      else if ((back.flags & SER_RS485_ENABLED) == 0)
        e = ENOTTY;
    }
    l->rs485_kernel_ = e == 0;
    if (e != 0 && o.rs485 == R::kernel) {
      error = at + ": the port has no kernel RS-485 mode (" + errtext(e) + ")";
      return nullptr;
    }
    l->rs485_how_ = e == 0
                        ? "the kernel's RS-485 mode, RTS on send"
                        : "not the kernel's (the port has none: " + errtext(e) + "); the adapter must switch by itself";
  }

  // The latency allowance.
  if (l->pty_) {
    l->kind_ = l->pty_master_ ? "a pty's master end" : "a pty";
  } else {
    const PortKind k = have_stat ? port_kind(st.st_rdev) : PortKind{};
    l->kind_ = k.usb ? "a USB adapter" + (k.driver.empty() ? std::string() : " (" + k.driver + ")") : "a native UART";
    if (o.latency_us < 0) {
      if (k.usb && k.latency_timer_ms >= 0) {
        l->latency_us_ = static_cast<std::uint32_t>(k.latency_timer_ms + 1) * 1000;
        if (l->latency_us_ < USB_LATENCY_US) l->latency_us_ = USB_LATENCY_US;
        l->latency_how_ = "from the adapter's latency timer of " + std::to_string(k.latency_timer_ms) + " ms";
      } else if (k.usb) {
        l->latency_us_ = USB_LATENCY_US;
        l->latency_how_ = "a USB adapter's default";
      } else {
        l->latency_us_ = 0;
        l->latency_how_ = "a native UART's default";
      }
    }
  }
  if (o.latency_us >= 0) {
    l->latency_us_ = static_cast<std::uint32_t>(o.latency_us);
    l->latency_how_ = "as set";
  } else if (l->pty_) {
    l->latency_us_ = PTY_LATENCY_US;
    l->latency_how_ = "a pty's default";
  }

  l->origin_ns_ = l->clock_ns();
  l->last_seen_ns_ = l->tx_end_ns_ = l->origin_ns_;
  return l;
}

SerialLine::~SerialLine() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SerialLine::describe() const {
  std::string s = device_ + " (" + kind_ + "): " + std::to_string(baud_) + " bit/s";
  if (actual_baud_ != 0 && actual_baud_ != baud_) s += " (runs at " + std::to_string(actual_baud_) + ")";
  s += " (" + rate_how_ + "), 8E1 raw";
  if (pty_) s += " (a pty carries neither parity nor rate: no parity errors are seen)";
  s += "; RS-485: " + rs485_how_;
  s += "; latency allowance " + std::to_string(latency_us_) + " µs (" + latency_how_ + ")";
  return s;
}

std::uint64_t SerialLine::clock_ns() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * NS + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t SerialLine::bits_ns(std::uint64_t bits) const { return bits_to_ns(bits, baud_); }

std::uint64_t SerialLine::now() const {
  const std::uint64_t ns = clock_ns() - origin_ns_;
  return ns / NS * baud_ + ns % NS * baud_ / NS;
}

void SerialLine::sleep_until(std::uint64_t t_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t_ns / NS);
  ts.tv_nsec = static_cast<long>(t_ns % NS);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

SerialLine::Wait SerialLine::wait_readable(std::uint64_t deadline_ns) {
  for (;;) {
    const std::uint64_t t = clock_ns();
    if (t >= deadline_ns) return Wait::timeout;
    const std::uint64_t left = deadline_ns - t;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left / NS);
    ts.tv_nsec = static_cast<long>(left % NS);
    pollfd p{fd_, POLLIN, 0};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::hangup;
    }
    if (r == 0) return Wait::timeout;
    if ((p.revents & POLLIN) != 0) return Wait::readable;
    return Wait::hangup;  // POLLHUP, POLLERR, POLLNVAL without data
  }
}

long SerialLine::read_decoded(std::uint8_t* out, std::size_t cap, bool& damaged) {
  // Decoding never makes more octets than it takes: reading at most `cap`
  // raw octets keeps the result within `cap`.
  const std::size_t want = cap < sizeof raw_ ? cap : sizeof raw_;
  if (want == 0) return 0;
  const ssize_t r = ::read(fd_, raw_, want);
  if (r <= 0) return -1;  // EIO (the other end closed), EOF, or EAGAIN after the port said readable
  if (!marking_) {
    std::memcpy(out, raw_, static_cast<std::size_t>(r));
    return r;
  }
  return static_cast<long>(marks_.decode(raw_, static_cast<std::size_t>(r), out, damaged));
}

std::size_t SerialLine::read_some(std::uint8_t* buf, std::size_t cap, std::uint64_t deadline_ns, bool& damaged,
                                  bool& hangup) {
  hangup = false;
  const Wait w = wait_readable(deadline_ns);
  if (w == Wait::timeout) return 0;
  if (w == Wait::readable) {
    const long r = read_decoded(buf, cap, damaged);
    if (r >= 0) return static_cast<std::size_t>(r);
  }
  hangup = true;
  ++counters_.hangups;
  return 0;
}

bool SerialLine::write_all(const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  const std::uint64_t give_up = clock_ns() + bits_ns(wire_bits(n)) + 100000000ull;
  while (done < n) {
    const ssize_t w = ::write(fd_, p + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      const std::uint64_t t = clock_ns();
      if (t >= give_up) break;
      const std::uint64_t left = give_up - t;
      timespec ts{static_cast<time_t>(left / NS), static_cast<long>(left % NS)};
      pollfd q{fd_, POLLOUT, 0};
      if (ppoll(&q, 1, &ts, nullptr) > 0 && (q.revents & POLLOUT) != 0) continue;
    }
    break;
  }
  if (done == n) return true;
  ++counters_.write_errors;
  return false;
}

void SerialLine::send(const std::uint8_t* octets, std::size_t n, std::uint32_t idle_bits) {
  const std::uint64_t idle_ns = bits_ns(idle_bits);
  // Whatever came in before the telegram is dropped; any octet seen means
  // the line was not idle, and the idle time starts again after it.
  for (;;) {
    for (;;) {
      const ssize_t r = ::read(fd_, raw_, sizeof raw_);
      if (r <= 0) break;
      counters_.stale += static_cast<std::uint32_t>(r);
      last_seen_ns_ = clock_ns();
    }
    const std::uint64_t deadline = last_seen_ns_ + idle_ns;
    if (clock_ns() >= deadline) break;
    const Wait w = wait_readable(deadline);
    if (w == Wait::readable) continue;
    if (w == Wait::hangup) sleep_until(deadline);
    break;
  }
  marks_.reset();
  const std::size_t keep = n < sizeof tx_ ? n : sizeof tx_;
  std::memcpy(tx_, octets, keep);
  tx_n_ = keep;
  const std::uint64_t start = clock_ns();
  write_all(octets, n);
  // The characters leave the port back to back from here: send returns at
  // the end of the last one.
  tx_end_ns_ = start + bits_ns(wire_bits(n));
  sleep_until(tx_end_ns_);
  last_seen_ns_ = tx_end_ns_;
}

std::size_t SerialLine::receive(std::uint8_t* buf, std::size_t cap, std::uint32_t slot_bits) {
  damaged_ = false;
  const std::uint64_t latency_ns = std::uint64_t{latency_us_} * 1000;
  const std::uint64_t gap_ns = bits_ns(GAP_CHARACTERS * CHARACTER_BITS) + latency_ns;
  std::uint64_t first_deadline = tx_end_ns_ + bits_ns(slot_bits) + latency_ns;
  std::uint64_t deadline = first_deadline;
  std::size_t n = 0;
  bool echo = tx_n_ != 0;  // what has come so far may be our own telegram read back
  bool damaged = false;
  for (;;) {
    if (n == cap) break;
    const Wait w = wait_readable(deadline);
    if (w == Wait::timeout) break;
    long r = -1;
    if (w == Wait::readable) r = read_decoded(buf + n, cap - n, damaged);
    if (r < 0) {
      // The other end is gone (EIO) or the port misbehaves: no answer. The
      // slot is waited out, so a dead port never makes a busy loop.
      ++counters_.hangups;
      sleep_until(deadline);
      n = 0;
      damaged = false;
      break;
    }
    if (r == 0) continue;  // half a marking so far
    const std::uint64_t t = clock_ns();
    last_seen_ns_ = t;
    n += static_cast<std::size_t>(r);
    if (echo) {
      const std::size_t k = n < tx_n_ ? n : tx_n_;
      if (std::memcmp(buf, tx_, k) != 0) {
        echo = false;
      } else if (n < tx_n_) {
        deadline = t + gap_ns;  // our telegram so far, or an answer that starts like it
        continue;
      } else {
        // Our own telegram, read back by an adapter that echoes: dropped,
        // and the answer's slot runs from its end.
        ++counters_.echoes;
        n -= tx_n_;
        std::memmove(buf, buf + tx_n_, n);
        damaged = false;
        echo = false;
        const std::uint64_t d = t + bits_ns(slot_bits) + latency_ns;
        first_deadline = d > first_deadline ? d : first_deadline;
        deadline = first_deadline;
        if (n == 0) continue;
      }
    }
    const fdl::Decoded d = fdl::decode(buf, n, tel_);
    if (!d.incomplete) break;
    deadline = t + gap_ns;
  }
  damaged_ = damaged;
  if (damaged_) ++counters_.damaged;
  return n;
}

}  // namespace dp
