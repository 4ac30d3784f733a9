/*
 * Builds immutable error nodes and searches them. An empty Error holds a null pointer and means
 * success, so the accessors answer it with shared empty objects. Wrap links a single cause, Join
 * holds several errors, and Is follows both kinds of link.
 */
#include "base/error.hpp"

namespace velmora {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  const std::string& text = cause.Message();
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    impl->message.assign(format);
    if (cause) {
      impl->message += ": ";
      impl->message += text;
    }
  } else {
    impl->message.reserve(format.size() + text.size());
    impl->message.append(format.substr(0, pos));
    impl->message.append(text);
    impl->message.append(format.substr(pos + 2));
  }
  // An empty cause stores null here, which ends the chain.
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  // A join of nothing but empty errors is itself no error.
  if (kept.empty()) return Error();
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) impl->message += '\n';
    impl->message += kept[i].Message();
  }
  impl->joined = std::move(kept);
  return Error(std::move(impl));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Joined() const { return impl_ ? impl_->joined : kNoErrors; }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (auto p = impl_; p; p = p->cause) {
    // Nodes are compared by address, so two errors made by New with the same text do not match.
    if (p == target.impl_) return true;
    for (const auto& j : p->joined) {
      if (j.Is(target)) return true;
    }
  }
  return false;
}

}  // namespace velmora
