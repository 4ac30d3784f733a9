// A JavaScript program run over payloads in a global scope of its own that
// lives as long as the Script: the global "payload" is set from the value,
// the program runs as a global script, and "payload" is read back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/value.hpp"

namespace velmora::jsengine {

struct ScriptOutcome {
  Value payload{};
  bool undefined = false;  // payload was undefined (or deleted) after the run
};

class Script {
 public:
  // Compiles once; a syntax error is kept and fails every Run instead.
  // timeLimit bounds each Run (zero: no limit).
  static Result<std::unique_ptr<Script>> New(const std::string& program, std::chrono::milliseconds timeLimit);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Safe from any thread; runs take turns.
  Result<ScriptOutcome> Run(const Value& payload);

  struct Impl;

 private:
  explicit Script(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The cause of the error of a run stopped for its time limit.
const Error& TimeLimitExceeded();

// The values a run can give that the value model has no kind for.
// An integer of any size that prints in decimal (a BigInt).
Value MakeBigInt(std::string decimal);
// What a symbol (or any other kind the conversion does not know) becomes.
Value UnsupportedValue();

}  // namespace velmora::jsengine
