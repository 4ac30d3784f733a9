// The MIDI message layer under midi.input and midi.output: the back-end
// chosen by VELMORA_MIDI_API, port lookup by name, whole messages in, whole
// messages out. Each module owns its own RtMidi objects, so closing one
// module's port leaves the ports of every other MIDI module open.
#pragma once

#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/common/common.hpp"
#include "internal/config/param-table.hpp"
#include "lib/log/log.hpp"

namespace velmora::module::midi {

enum class Direction { Input, Output };

// The back-end the process uses: VELMORA_MIDI_API=alsa|jack, unset or empty
// for the platform default. Read once; an unknown value is an error for
// every MIDI module's start.
Error CheckApi();

// The names of the ports of one direction, in the back-end's order.
Result<std::vector<std::string>> ListPorts(Direction dir);

// The index of the first port whose name contains `wanted`
// (case-sensitive); an empty `wanted` matches nothing. -1 when none.
int FindPort(const std::vector<std::string>& names, const std::string& wanted);

// The port a module names: the back-end checked, then the first port of the
// direction whose name contains `wanted`. When none does, the error says so
// in the module's words and a log line lists the ports there are.
struct NamedPort {
  int index = -1;
  std::string name;  // in full, as the back-end lists it
};
Result<NamedPort> LookUpPort(Direction dir, const std::string& wanted, const log::Logger& logger);

// Assembles what a port delivers into whole messages: system exclusive
// pieces up to F7, running status expanded, truncated or overlong messages
// refused with a reason.
class Assembler {
 public:
  static constexpr size_t kMaxSysEx = 1 << 20;

  // Calls `whole` for every complete message in `data`, `dropped` with a
  // reason for what cannot become one.
  void Feed(std::span<const uint8_t> data, const std::function<void(std::vector<uint8_t>)>& whole,
            const std::function<void(const char* reason, size_t bytes)>& dropped);

 private:
  std::vector<uint8_t> sysex_;
  bool inSysex_ = false;
  bool sysexOverflow_ = false;
  uint8_t runningStatus_ = 0;
};

// The length a channel or system common message needs (0 for system
// exclusive, which ends with F7; -1 for a byte that starts nothing).
int MessageLength(uint8_t status);

// Warns about dropped input at most once a second, with what was dropped
// since the last line, so a flooding peer cannot flood the log.
class DropLog {
 public:
  void Warn(const log::Logger& logger, const char* reason, size_t bytes);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  uint64_t messages_ = 0;
  uint64_t bytes_ = 0;
};

class InputPort {
 public:
  using Callback = std::function<void(std::span<const uint8_t>)>;
  ~InputPort();
  // Opens the port at index with system exclusive on, time code and active
  // sensing filtered; `cb` runs in the back-end's delivery thread.
  static Result<std::unique_ptr<InputPort>> Open(int index, const std::string& clientName, Callback cb,
                                                 log::Logger logger);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class OutputPort {
 public:
  ~OutputPort();
  static Result<std::unique_ptr<OutputPort>> Open(int index, const std::string& clientName, log::Logger logger);
  // Sends one whole message; safe from several threads.
  Error Send(std::span<const uint8_t> message);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// New of a MIDI module type M from its parameter table; a wrong back-end
// name stops the show before it starts.
template <typename M, typename P>
Result<std::shared_ptr<Module>> NewPortModule(const config::ParamTable<P>& table, const config::ModuleConfig& cfg) {
  auto p = table.Read(cfg.Params);
  if (!p) return p.error();
  if (Error err = CheckApi()) return err;
  return std::shared_ptr<Module>(std::make_shared<M>(cfg, *p));
}

}  // namespace velmora::module::midi
