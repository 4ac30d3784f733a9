/*
 * Closes an owned descriptor once and hands ownership over when it is moved.
 */
#include "base/fd.hpp"

#include <unistd.h>

namespace velmora {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void Fd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace velmora
