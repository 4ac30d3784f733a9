// The SIP user agent with its call and media layer, on libre. Only the
// library's loop thread touches the library's objects: other threads send
// commands through its message queue and read results from objects of our
// own; calls are named by id. A Stack serves one transport and answers
// INVITEs offering PCMU; each new call is handed to the owner's handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/common/context.hpp"

namespace velmora::module::sip {

// Calls up at once; further INVITEs get 486 Busy Here.
constexpr size_t kMaxCalls = 64;
// DTMF listening ends when no RTP packet came for this long.
constexpr std::chrono::milliseconds kMediaStall{5000};

struct StackConfig {
  std::string moduleType;  // first word of every error text
  std::string ip;
  int64_t port = 0;
  std::string transport;
  std::string userAgent;
};

// One call as the call's tasks see it. The loop thread updates it.
class CallState {
 public:
  CallState(uint64_t id, std::string to) : id_(id), to_(std::move(to)) {}
  uint64_t Id() const { return id_; }
  // The user part of the To URI of the INVITE.
  const std::string& To() const { return to_; }
  bool Ended() const;

  enum class Read { Digit, Ended, Stalled, Cancelled };
  struct DigitRead {
    Read what;
    char digit;
  };
  // The next DTMF character the caller pressed; waits until one comes, the
  // call ends, ctx ends or no media arrived for stall.
  DigitRead NextDigit(const Context& ctx, std::chrono::milliseconds stall);
  // Waits ms milliseconds, less when ctx or the call ends first.
  void Sleep(const Context& ctx, int64_t ms) const;

  // Loop side.
  void MarkEnded();
  void PushDigit(char digit);
  void TouchMedia();

 private:
  const uint64_t id_;
  const std::string to_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  std::deque<char> digits_;
  std::chrono::steady_clock::time_point lastMedia_ = std::chrono::steady_clock::now();
};

class Stack {
 public:
  // Called on the loop thread for every answered-to INVITE (after 100 and
  // 180); must not block. False: the call cannot be served and is hung up.
  using CallHandler = std::function<bool(std::shared_ptr<CallState>)>;

  // Binds the transport and starts the loop thread.
  static Result<std::shared_ptr<Stack>> Open(const StackConfig& cfg, CallHandler onCall);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Hangs every call up, ends the loop thread and waits for it. Later
  // commands fail at once.
  void Close();

  // 200 OK with the media answer.
  Error Answer(uint64_t call);
  // BYE (or a final answer to a call not yet answered); does not wait.
  void Hangup(uint64_t call);
  // Plays PCMU (whole 20 ms frames) into the call; returns when done, when
  // the call ended or ctx ended.
  Error Play(const Context& ctx, uint64_t call, std::shared_ptr<const std::vector<uint8_t>> pcmu);
  // Sends one DTMF character as RFC 4733 telephone events.
  Error SendDigit(const Context& ctx, uint64_t call, char digit);

  class Loop;

 private:
  explicit Stack(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace velmora::module::sip
