// Opening a serial port as a stream for serial.client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/module/stream/stream-common.hpp"

namespace velmora::module::stream {

// What a baud rate of 0 opens the port at.
inline constexpr int64_t kDefaultBaudRate = 9600;
// The kernel keeps the rate in 32 bits.
inline constexpr int64_t kMaxBaudRate = 4294967295;

// Opens the port for reading and writing at the baud rate (any rate the
// driver takes, not only the classic ones), 8 data bits, no parity, one
// stop bit, no flow control, raw bytes, with DTR and RTS switched on.
Result<std::shared_ptr<Stream>> OpenSerial(const std::string& name, int64_t baudRate, std::shared_ptr<Waker> waker);

}  // namespace velmora::module::stream
