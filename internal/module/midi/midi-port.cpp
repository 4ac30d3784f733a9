/*
 * Wraps RtMidi for the MIDI modules: picks the back-end, finds a port by part of its name, opens
 * it, and turns raw bytes into whole messages. LookUpPort yields the index that InputPort::Open or
 * OutputPort::Open takes. Once an error callback is set, failures land in an ErrorSink instead of
 * being thrown, so callers use RtMidi first and then ask Take whether it failed.
 */
#include "internal/module/midi/midi-port.hpp"

#include <rtmidi/RtMidi.h>

#include <cstdlib>
#include <mutex>

namespace velmora::module::midi {

namespace {

struct ApiChoice {
  RtMidi::Api api = RtMidi::UNSPECIFIED;
  Error err;
};

// The static is filled on the first call, so the choice, error included, holds for the whole
// process. Unset and empty both leave UNSPECIFIED, which lets RtMidi choose; the match is exact,
// so "ALSA" is an error.
const ApiChoice& apiChoice() {
  static const ApiChoice choice = [] {
    ApiChoice c;
    const char* env = std::getenv("VELMORA_MIDI_API");
    std::string v = env ? env : "";
    if (v.empty()) return c;
    if (v == "alsa") {
      c.api = RtMidi::LINUX_ALSA;
    } else if (v == "jack") {
      c.api = RtMidi::UNIX_JACK;
    } else {
      c.err = Error::New("unknown VELMORA_MIDI_API \"" + v + "\": want alsa, jack or unset");
    }
    return c;
  }();
  return choice;
}

// RtMidi reports through a callback once one is set (and throws before).
// The last error text of an object is kept so each call can be checked.
struct ErrorSink {
  std::mutex mu;
  std::string last;
  log::Logger logger;

  static void Report(RtMidiError::Type type, const std::string& text, void* self) {
    auto* sink = static_cast<ErrorSink*>(self);
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
      sink->logger.Debug("midi layer warning", {{"error", text}});
      return;
    }
    std::lock_guard lock(sink->mu);
    sink->last = text;
  }
  // Clears the text as it hands it over, so one failure can't be blamed on the next call. Of
  // several errors in between, only the latest is left.
  Error Take() {
    std::lock_guard lock(mu);
    if (last.empty()) return Error();
    Error e = Error::New(last);
    last.clear();
    return e;
  }
};

template <typename Port>
Result<std::unique_ptr<Port>> makePort(const std::string& clientName) {
  if (Error err = apiChoice().err) return err;
  // The constructor runs before an error callback can be set, so its failures arrive as exceptions
  // and become an Error here.
  try {
    return std::make_unique<Port>(apiChoice().api, clientName);
  } catch (const RtMidiError& e) {
    return Error::New(e.getMessage());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

Error CheckApi() { return apiChoice().err; }

Result<std::vector<std::string>> ListPorts(Direction dir) {
  auto list = [](auto& port) -> Result<std::vector<std::string>> {
    ErrorSink sink;
    port->setErrorCallback(&ErrorSink::Report, &sink);
    std::vector<std::string> names;
    unsigned n = port->getPortCount();
    for (unsigned i = 0; i < n; i++) names.push_back(port->getPortName(i));
    // Counting and naming report failures through the sink; without this check a failed listing
    // would look like a short or empty one.
    if (Error err = sink.Take()) return err;
    return names;
  };
  if (dir == Direction::Input) {
    auto port = makePort<RtMidiIn>("velmora-lookup");
    if (!port) return port.error();
    return list(*port);
  }
  auto port = makePort<RtMidiOut>("velmora-lookup");
  if (!port) return port.error();
  return list(*port);
}

int FindPort(const std::vector<std::string>& names, const std::string& wanted) {
  // find("") succeeds at position 0 in any string, so without this test an empty name would pick
  // the first port.
  if (wanted.empty()) return -1;
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i].find(wanted) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

Result<NamedPort> LookUpPort(Direction dir, const std::string& wanted, const log::Logger& logger) {
  if (Error err = CheckApi()) return err;
  const bool input = dir == Direction::Input;
  auto names = ListPorts(dir);
  if (!names) {
    // The lookup's own wording, whatever the back-end said.
    logger.Error(input ? "MIDI input ports cannot be listed" : "MIDI output ports cannot be listed",
                 {{"error", names.error()}});
    return Error::New(std::string(input ? "midi.input can't find input port: " : "midi.output can't find output port: ") +
                      wanted);
  }
  const int index = FindPort(*names, wanted);
  if (index < 0) {
    const std::string word = dir == Direction::Input ? "input" : "output";
    std::string available;
    for (const auto& n : *names) available += (available.empty() ? "\"" : ", \"") + n + '"';
    logger.Error("no MIDI " + word + " port matches", {{"port", wanted}, {"available", available.empty() ? "none" : available}});
    return Error::New("midi." + word + " can't find " + word + " port: " + wanted);
  }
  return NamedPort{index, (*names)[static_cast<size_t>(index)]};
}

int MessageLength(uint8_t status) {
  if (status < 0x80) return -1;
  if (status < 0xF0) {
    const uint8_t hi = status & 0xF0;
    // Lengths include the status byte: 0xC5 masks to 0xC0 and needs 2, 0x95 masks to 0x90 and
    // needs 3.
    return (hi == 0xC0 || hi == 0xD0) ? 2 : 3;
  }
  switch (status) {
    case 0xF0:
      return 0;
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF4:
    case 0xF5:
    case 0xF7:
      return -1;
    default:
      return 1;  // F6 and the real-time bytes
  }
}

// System exclusive bytes and running status carry over between calls, so a system exclusive
// message may arrive in pieces; any other message left short at the end of data is dropped, not
// held.
void Assembler::Feed(std::span<const uint8_t> data, const std::function<void(std::vector<uint8_t>)>& whole,
                     const std::function<void(const char*, size_t)>& dropped) {
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t b = data[i];
    if (inSysex_) {
      if (b >= 0xF8) {  // real-time bytes may sit inside a system exclusive message
        whole({b});
        i++;
        continue;
      }
      if (b >= 0x80 && b != 0xF7) {
        dropped("system exclusive message cut off by a new status byte", sysex_.size());
        sysex_.clear();
        inSysex_ = sysexOverflow_ = false;
        continue;  // b starts the next message
      }
      if (!sysexOverflow_) {
        // Past the limit bytes are skipped, but reading goes on to F7 so the tail isn't taken for
        // stray data. F0 and F7 count too: 1048576 bytes in all still pass.
        if (sysex_.size() >= kMaxSysEx) {
          sysexOverflow_ = true;
        } else {
          sysex_.push_back(b);
        }
      }
      i++;
      if (b == 0xF7) {
        if (sysexOverflow_) {
          dropped("system exclusive message longer than the limit", kMaxSysEx);
        } else {
          whole(std::move(sysex_));
        }
        sysex_ = {};
        inSysex_ = sysexOverflow_ = false;
      }
      continue;
    }
    if (b == 0xF0) {
      inSysex_ = true;
      sysex_.assign(1, b);
      i++;
      continue;
    }
    uint8_t status = b;
    size_t start = i;
    if (b < 0x80) {
      if (runningStatus_ == 0) {
        // Skips a whole run of stray data bytes with one report: with no running status, 3C 40 90
        // 3E 40 drops 2 bytes, then yields 90 3E 40.
        size_t j = i;
        while (j < data.size() && data[j] < 0x80) j++;
        dropped("data bytes without a status byte", j - i);
        i = j;
        continue;
      }
      // i stays on b, the first data byte: 90 3C 40 3E 40 yields 90 3C 40, then 90 3E 40. Stored
      // statuses need 2 or 3 bytes, so the loop below takes at least one and Feed advances.
      status = runningStatus_;
    } else {
      i++;
    }
    const int need = MessageLength(status);
    if (need < 0) {
      dropped("undefined status byte", 1);
      continue;
    }
    if (status < 0xF0) {
      runningStatus_ = status;
    } else if (status < 0xF8) {
      runningStatus_ = 0;  // system common messages cancel running status
    }
    std::vector<uint8_t> msg{status};
    while (static_cast<int>(msg.size()) < need && i < data.size() && data[i] < 0x80) msg.push_back(data[i++]);
    if (static_cast<int>(msg.size()) < need) {
      // The byte that ended the message is left for the next round: 90 3C 80 3C 40 drops 2 bytes,
      // then yields 80 3C 40.
      dropped("truncated message", i - start);
      continue;
    }
    whole(std::move(msg));
  }
}

// Counts grow before the time test, so silent drops show in the next line: if a 3-byte drop is
// logged, others 0.4 and 1.2 s later give nothing, then 2 messages with 6 bytes. The reason shown
// is that of the logging call alone.
void DropLog::Warn(const log::Logger& logger, const char* reason, size_t bytes) {
  std::lock_guard lock(mu_);
  messages_++;
  bytes_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  logger.Warn("dropped MIDI input", {{"reason", std::string_view(reason)},
                                     {"messages", static_cast<uint64_t>(messages_)},
                                     {"bytes", static_cast<uint64_t>(bytes_)}});
  messages_ = bytes_ = 0;
}

struct InputPort::Impl {
  std::unique_ptr<RtMidiIn> port;
  ErrorSink sink;
  Callback cb;

  static void Deliver(double, std::vector<unsigned char>* message, void* self) {
    if (!message) return;
    static_cast<Impl*>(self)->cb(std::span<const uint8_t>(message->data(), message->size()));
  }
};

// Close must run first: members are destroyed in reverse order, so Impl would otherwise destroy cb
// and sink while port could still call them.
InputPort::~InputPort() { Close(); }

Result<std::unique_ptr<InputPort>> InputPort::Open(int index, const std::string& clientName, Callback cb,
                                                   log::Logger logger) {
  auto port = makePort<RtMidiIn>(clientName);
  if (!port) return port.error();
  auto self = std::unique_ptr<InputPort>(new InputPort());
  self->impl_ = std::make_unique<Impl>();
  Impl& impl = *self->impl_;
  impl.sink.logger = std::move(logger);
  impl.cb = std::move(cb);
  impl.port = std::move(port).value();
  impl.port->setErrorCallback(&ErrorSink::Report, &impl.sink);
  impl.port->ignoreTypes(/*sysex=*/false, /*time=*/true, /*sense=*/true);
  // Logger and cb are already in place, so a message arriving as soon as the port opens finds
  // them.
  impl.port->setCallback(&Impl::Deliver, &impl);
  impl.port->openPort(static_cast<unsigned>(index), "in");
  if (Error err = impl.sink.Take()) return err;
  return self;
}

void InputPort::Close() {
  if (!impl_ || !impl_->port) return;
  impl_->port->cancelCallback();
  impl_->port->closePort();
  impl_->port.reset();
}

struct OutputPort::Impl {
  std::mutex mu;
  std::unique_ptr<RtMidiOut> port;
  ErrorSink sink;
};

OutputPort::~OutputPort() { Close(); }

Result<std::unique_ptr<OutputPort>> OutputPort::Open(int index, const std::string& clientName, log::Logger logger) {
  auto port = makePort<RtMidiOut>(clientName);
  if (!port) return port.error();
  auto self = std::unique_ptr<OutputPort>(new OutputPort());
  self->impl_ = std::make_unique<Impl>();
  Impl& impl = *self->impl_;
  impl.sink.logger = std::move(logger);
  impl.port = std::move(port).value();
  impl.port->setErrorCallback(&ErrorSink::Report, &impl.sink);
  impl.port->openPort(static_cast<unsigned>(index), "out");
  if (Error err = impl.sink.Take()) return err;
  return self;
}

Error OutputPort::Send(std::span<const uint8_t> message) {
  // Held across the send and Take, so the error returned belongs to this message and Close can't
  // destroy the port midway.
  std::lock_guard lock(impl_->mu);
  if (!impl_->port) return Error::New("midi port is closed");
  impl_->port->sendMessage(message.data(), message.size());
  return impl_->sink.Take();
}

void OutputPort::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  // A repeated Close, such as an explicit one followed by the destructor, finds no port and does
  // nothing.
  if (!impl_->port) return;
  impl_->port->closePort();
  impl_->port.reset();
}

}  // namespace velmora::module::midi
