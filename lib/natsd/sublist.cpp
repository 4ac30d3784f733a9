/*
 * Keeps subscriptions in a tree keyed by the dot-separated tokens of their subjects and finds
 * those a published subject reaches. Insert walks down from the root, creating nodes as it goes;
 * Remove follows the same path and then prunes upwards; Match splits the subject and lets
 * matchLevel recurse into '*' branches while a loop follows the literal path. Results are cached
 * under the exact subject, and Insert and Remove drop the whole cache once the tree has changed.
 * Subscriptions are held as plain pointers and not deleted here. No lock is taken, so calls on one
 * Sublist must not overlap.
 */
#include "lib/natsd/sublist.hpp"

#include <algorithm>

namespace natsd {

namespace {

// Bounded so that publishing to ever new subjects cannot grow it without end.
constexpr size_t kMaxCachedSubjects = 4096;

// Calls f with each token and whether it is the last, until f returns false. The loop runs one
// step past the end to deliver the final token: "a.b" gives "a", then "b" with last true. An empty
// string gives one empty token.
template <typename F>
bool forEachToken(std::string_view s, F f) {
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (!f(s.substr(start, i - start), i == s.size())) return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace

bool ValidSubject(std::string_view subject) {
  if (subject.empty()) return false;
  // '>' is refused before the end, so "a.>" passes while "a.>.b" and "a..b" fail. A wildcard
  // inside a longer token, as in "a*", is ordinary text.
  return forEachToken(subject, [](std::string_view t, bool last) { return !t.empty() && (t != ">" || last); });
}

bool ValidLiteralSubject(std::string_view subject) {
  if (subject.empty()) return false;
  return forEachToken(subject, [](std::string_view t, bool) { return !t.empty() && t != "*" && t != ">"; });
}

struct Sublist::Node {
  std::unique_ptr<Level> next;
  std::vector<Subscription*> plain;
  std::vector<std::pair<std::string, std::vector<Subscription*>>> queues;
  bool empty() const { return plain.empty() && queues.empty() && next == nullptr; }
};

// The wildcards have slots of their own, so literal holds no "*" or ">" key and a published "*"
// token finds nothing there.
struct Sublist::Level {
  std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> literal;
  std::unique_ptr<Node> pwc, fwc;
  bool empty() const { return literal.empty() && !pwc && !fwc; }
};

Sublist::Sublist() : root_(std::make_unique<Level>()) {}
Sublist::~Sublist() = default;

bool Sublist::Insert(Subscription* sub) {
  if (!ValidSubject(sub->subject)) return false;
  Level* level = root_.get();
  Node* node = nullptr;
  forEachToken(sub->subject, [&](std::string_view t, bool) {
    std::unique_ptr<Node>* slot;
    if (t == "*") {
      slot = &level->pwc;
    } else if (t == ">") {
      slot = &level->fwc;
    } else {
      auto it = level->literal.find(t);
      if (it == level->literal.end()) it = level->literal.emplace(std::string(t), nullptr).first;
      slot = &it->second;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    node = slot->get();
    if (!node->next) node->next = std::make_unique<Level>();
    level = node->next.get();
    return true;
  });
  if (sub->queue.empty()) {
    node->plain.push_back(sub);
  } else {
    auto it = std::find_if(node->queues.begin(), node->queues.end(), [&](const auto& q) { return q.first == sub->queue; });
    if (it == node->queues.end()) {
      node->queues.emplace_back(sub->queue, std::vector<Subscription*>{sub});
    } else {
      it->second.push_back(sub);
    }
  }
  ++count_;
  cache_.clear();
  return true;
}

void Sublist::Remove(Subscription* sub) {
  // The path from the root, to prune what becomes empty.
  struct Step {
    Level* level;
    // Points into a map value or a member of Level; unordered_map keeps its elements in place, so
    // the pointer holds until the entry itself is erased.
    std::unique_ptr<Node>* slot;
    std::string key;  // for literal slots
  };
  std::vector<Step> path;
  Level* level = root_.get();
  bool found = forEachToken(sub->subject, [&](std::string_view t, bool last) {
    std::unique_ptr<Node>* slot = nullptr;
    if (t == "*") {
      slot = &level->pwc;
    } else if (t == ">") {
      slot = &level->fwc;
    } else {
      auto it = level->literal.find(t);
      if (it != level->literal.end()) slot = &it->second;
    }
    if (slot == nullptr || !*slot) return false;
    path.push_back(Step{level, slot, std::string(t)});
    level = (*slot)->next.get();
    return last || level != nullptr;
  });
  if (!found || path.empty()) return;
  Node* node = path.back().slot->get();
  bool erased = false;
  if (sub->queue.empty()) {
    auto it = std::find(node->plain.begin(), node->plain.end(), sub);
    if (it != node->plain.end()) node->plain.erase(it), erased = true;
  } else {
    auto q = std::find_if(node->queues.begin(), node->queues.end(), [&](const auto& e) { return e.first == sub->queue; });
    if (q != node->queues.end()) {
      auto it = std::find(q->second.begin(), q->second.end(), sub);
      if (it != q->second.end()) q->second.erase(it), erased = true;
      if (q->second.empty()) node->queues.erase(q);
    }
  }
  if (!erased) return;
  --count_;
  cache_.clear();
  // Works from the leaf up: an emptied next level goes first, since Node::empty() asks for a null
  // next, and the first node still in use ends the climb. Removing the sole "a.b" erases "b", then
  // the level under "a", then "a".
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    Node* n = step->slot->get();
    if (n->next && n->next->empty()) n->next.reset();
    if (!n->empty()) break;
    if (step->slot == &step->level->pwc || step->slot == &step->level->fwc) {
      step->slot->reset();
    } else {
      step->level->literal.erase(step->key);
    }
  }
}

namespace {
void addNode(const std::vector<Subscription*>& plain,
             const std::vector<std::pair<std::string, std::vector<Subscription*>>>& queues, MatchResult& out) {
  out.plain.insert(out.plain.end(), plain.begin(), plain.end());
  for (const auto& q : queues) out.queues.push_back(q.second);
}
}  // namespace

// Per level: the '>' subscribers first, then what '*' leads to, then the
// literal token; this is the order in which subscribers receive a message.
void Sublist::matchLevel(const Level* l, const std::vector<std::string_view>& tokens, size_t from,
                         MatchResult& out) const {
  const Node* pwc = nullptr;
  const Node* n = nullptr;
  for (size_t i = from; i < tokens.size(); ++i) {
    if (l == nullptr) return;
    if (l->fwc) addNode(l->fwc->plain, l->fwc->queues, out);
    pwc = l->pwc.get();
    // The recursion starts one token later. On the last token it has nothing to loop over and adds
    // nothing; the '*' node's own subscribers are added after the loop.
    if (pwc) matchLevel(pwc->next.get(), tokens, i + 1, out);
    auto it = l->literal.find(tokens[i]);
    n = it == l->literal.end() ? nullptr : it->second.get();
    l = n ? n->next.get() : nullptr;
  }
  // The tokens are used up here, so n and pwc belong to the last one. For "a", a subscription to
  // "a.>" is not added, because the level below "a" is not examined.
  if (n) addNode(n->plain, n->queues, out);
  if (pwc) addNode(pwc->plain, pwc->queues, out);
}

std::shared_ptr<const MatchResult> Sublist::Match(std::string_view subject) {
  if (auto it = cache_.find(subject); it != cache_.end()) return it->second;
  auto result = std::make_shared<MatchResult>();
  std::vector<std::string_view> tokens;
  bool valid = !subject.empty() && forEachToken(subject, [&](std::string_view t, bool) {
    tokens.push_back(t);
    return !t.empty();
  });
  // An invalid subject yields an empty result, which is cached like the others.
  if (valid) matchLevel(root_.get(), tokens, 0, *result);
  if (cache_.size() >= kMaxCachedSubjects) cache_.clear();
  cache_.emplace(std::string(subject), result);
  return result;
}

}  // namespace natsd
