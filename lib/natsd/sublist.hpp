// Subscriptions by subject: a tree of subject tokens with the wildcards
// '*' (one token) and '>' (one or more trailing tokens), queue groups, and
// a cache of match results for the subjects published to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace natsd {

class Client;

struct Subscription {
  Client* client = nullptr;
  std::string subject;
  std::string queue;
  std::string sid;
  int64_t max = 0;  // deliveries after which it ends; 0 for none
  int64_t delivered = 0;
  bool removed = false;
};

// A subject a client may subscribe to: non-empty tokens, '>' only as the
// last token.
bool ValidSubject(std::string_view subject);
// A subject a pedantic client may publish to: non-empty tokens, no
// wildcard token.
bool ValidLiteralSubject(std::string_view subject);

struct MatchResult {
  std::vector<Subscription*> plain;
  std::vector<std::vector<Subscription*>> queues;  // one list per group
};

// Lets the maps be searched with a string_view without making a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Sublist {
 public:
  Sublist();
  ~Sublist();
  Sublist(const Sublist&) = delete;
  Sublist& operator=(const Sublist&) = delete;

  // False when the subject is not valid.
  bool Insert(Subscription* sub);
  void Remove(Subscription* sub);
  // The result stays valid while the caller holds it, also across later
  // changes (removed subscriptions are then marked, not freed, by the
  // owner).
  std::shared_ptr<const MatchResult> Match(std::string_view subject);
  size_t Count() const { return count_; }

 private:
  struct Node;
  struct Level;
  void matchLevel(const Level* l, const std::vector<std::string_view>& tokens, size_t from, MatchResult& out) const;

  std::unique_ptr<Level> root_;
  size_t count_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const MatchResult>, TextHash, std::equal_to<>> cache_;
};

}  // namespace natsd
