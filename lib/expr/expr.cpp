/*
 * Backs the public entry points with the detail namespace. Program::Compile keeps the tree that
 * CompileSource builds, and Run gives each call an Evaluator of its own, so concurrent runs share
 * nothing but the const tree. Regex holds its RE2 object behind a shared const pointer in the same
 * way. Failures come back as Error values.
 */
#include "lib/expr/expr.hpp"

#include <re2/re2.h>

#include <new>

#include "lib/expr/eval.hpp"

namespace velmora::expr {

std::optional<Value> MapEnvironment::Lookup(std::string_view name) const {
  const Value* v = names_.Find(name);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<Value> RecordEnvironment::Lookup(std::string_view name) const {
  const FieldDesc* f = record_.Type().Field(name);
  // A field that is not exported gives the same nullopt as one that does not exist.
  if (!f || !f->exported) return std::nullopt;
  return f->get(record_);
}

Result<Program> Program::Compile(std::string_view source) {
  auto c = detail::CompileSource(source);
  if (!c) return c.error();
  Program p;
  p.impl_ = std::move(c).value();
  return p;
}

Result<Value> Program::Run(const Environment& env) const {
  if (!impl_) return Error::New("expression not compiled");
  detail::Evaluator ev(*impl_, env);
  Value v = ev.Eval(*impl_->root);
  // Eval returns a Value even after a failure, so the flag is tested before v is used.
  if (ev.Failed()) return ev.Err();
  return v;
}

const std::string& Program::Source() const {
  // A static, because the returned reference must outlive the call.
  static const std::string empty;
  return impl_ ? impl_->source : empty;
}

struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<re2::RE2> re;
};

Result<Regex> Regex::Compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  re2::RE2::Options opts;
  opts.set_log_errors(false);  // the error comes back as a value instead
  try {
    impl->re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  } catch (const std::bad_alloc&) {
    return Error::New("error parsing regexp: out of memory");
  }
  // RE2 reports a bad pattern through ok() instead of throwing.
  if (!impl->re->ok()) return Error::New("error parsing regexp: " + impl->re->error());
  Regex r;
  r.impl_ = std::move(impl);
  return r;
}

bool Regex::Search(std::string_view text) const {
  if (!impl_) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->re);
}

const std::string& Regex::Pattern() const {
  static const std::string empty;
  return impl_ ? impl_->pattern : empty;
}

bool Equal(const Value& a, const Value& b) {
  uint64_t visited = 0;
  bool tooDeep = false;
  return detail::EqualValues(a, b, 0, visited, tooDeep) && !tooDeep;
}

}  // namespace velmora::expr
