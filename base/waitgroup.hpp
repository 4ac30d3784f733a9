// Counts running tasks; Wait returns when none is left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora {

class WaitGroup {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace velmora
