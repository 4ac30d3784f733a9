// termios2 sets any baud rate; it cannot share a file with <termios.h>.
#include "internal/module/serial-port.hpp"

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
  t.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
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
