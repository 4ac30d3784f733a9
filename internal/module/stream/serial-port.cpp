// termios2 sets any baud rate; it cannot share a file with <termios.h>.
#include "internal/module/stream/serial-port.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace velmora::module::stream {

namespace {

Error portError(std::string_view op, const std::string& name, int err) {
  std::string m(op);
  m += ' ';
  m += name;
  m += ": ";
  m += Reason(err);
  return Error::New(std::move(m));
}

// The classic rates keep their classic codes, which every program reading
// the port's settings understands; other rates are set exactly.
tcflag_t rateCode(int64_t baud) {
  struct Rate {
    int64_t baud;
    tcflag_t code;
  };
  static constexpr Rate kRates[] = {
      {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : kRates) {
    if (r.baud == baud) return r.code;
  }
  return BOTHER;
}

}  // namespace

Result<std::shared_ptr<Stream>> OpenSerial(const std::string& name, int64_t baudRate, std::shared_ptr<Waker> waker) {
  if (baudRate == 0) baudRate = kDefaultBaudRate;
  if (baudRate < 0 || baudRate > kMaxBaudRate) {
    return Error::New("open " + name + ": invalid baud rate " + std::to_string(baudRate));
  }
  Fd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return portError("open", name, errno);
  // Another program writing into the same port would garble both.
  ::ioctl(fd.Get(), TIOCEXCL);

  termios2 t{};
  if (::ioctl(fd.Get(), TCGETS2, &t) != 0) return portError("open", name, errno);
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  const tcflag_t code = rateCode(baudRate);
  t.c_cflag |= CS8 | CLOCAL | CREAD | code | (code << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(baudRate);
  t.c_ospeed = static_cast<speed_t>(baudRate);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd.Get(), TCSETS2, &t) != 0) return portError("open", name, errno);

  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd.Get(), TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    // Pseudo-terminals and some adapters have no modem lines; that is no
    // reason to refuse them.
    return portError("open", name, errno);
  }
  return std::make_shared<Stream>(std::move(fd), Stream::Kind::Port, name, std::move(waker));
}

}  // namespace velmora::module::stream
