/*
 * Compiles a JavaScript program once and runs it over payload values, converting each payload into
 * the engine and the result back out. Script::New starts an engine thread and has Impl::init build
 * the global, the property key and the compiled script there; Script::Run sends Impl::run to the
 * same thread under the time limit. A run goes through toJS, the script, the queued jobs and
 * fromJS, in that order. The roots in ScriptState are tied to the thread's context, so they are
 * made, used and released inside jobs.
 */
#include "lib/jsengine/script.hpp"

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <jsfriendapi.h>

#include <cmath>
#include <limits>
#include <new>

#include "base/utf8.hpp"
#include "lib/jsengine/engine.hpp"
#include "lib/json/json.hpp"

namespace velmora::jsengine {
namespace {

constexpr const char* kFileName = "<eval>";

// Its JSON form is the bare digits, so it encodes as a number. Given to another run it passes
// through the engine's JSON parser and becomes a double: 9007199254740993 arrives as
// 9007199254740992.
struct BigIntRecord : Record {
  std::string decimal;
  const RecordType& Type() const override {
    // The casts in these lambdas hold only because no other record type hands out this table.
    static const RecordType t{
        .typeName = "*big.Int",
        .byReference = true,
        // Unexported, so that deep equality compares the numbers.
        .fields = {{.name = "decimal",
                    .exported = false,
                    .get = [](const Record& r) { return Value::OfString(static_cast<const BigIntRecord&>(r).decimal); },
                    .jsonSkip = true}},
        .methods = {{.name = "String",
                     .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                       return Value::OfString(static_cast<const BigIntRecord&>(r).decimal);
                     }}},
        .textForm = [](const Record& r) { return static_cast<const BigIntRecord&>(r).decimal; },
        .jsonForm = [](const Record& r) -> Result<std::string> { return static_cast<const BigIntRecord&>(r).decimal; },
    };
    return t;
  }
};

constexpr const char* kUnsupported = "unsupported Javascript type";

// Encodes as a quoted string, so another run receives it as plain text. kUnsupported has no
// character that needs an escape, which is why adding quotes is enough.
struct UnsupportedRecord : Record {
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "jsengine.Unsupported",
        .textForm = [](const Record&) { return std::string(kUnsupported); },
        .jsonForm = [](const Record&) -> Result<std::string> { return "\"" + std::string(kUnsupported) + "\""; },
    };
    return t;
  }
};

Error pendingError(JSContext* cx, std::string_view fallback) { return Error::New(TakeException(cx, fallback)); }

// 3.0 becomes int 3, while 2.5, 2147483648 and -0 stay float64. NaN and the infinities fail the
// range test and stay float64 too.
Value numberValue(double d) {
  // The engine's int32 tag depends on which tier ran the code, so integral
  // values in the int32 range count as int whatever the tag.
  if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max() && d == std::trunc(d) &&
      !(d == 0 && std::signbit(d))) {
    return Value::OfInt(static_cast<int64_t>(d));
  }
  return Value::OfFloat64(d);
}

// Outside int32 the value becomes a double, exact for integers only up to 2^53. The long double
// parameter serves signed and unsigned sources alike.
void setInteger(JS::MutableHandleValue out, long double n) {
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
    out.setInt32(static_cast<int32_t>(n));
  } else {
    out.setDouble(static_cast<double>(n));
  }
}

Error parseJson(JSContext* cx, std::string_view text, JS::MutableHandleValue out) {
  // Rooted because parsing allocates and may start a collection while the text is still in use.
  JS::RootedString s(cx, StringFromUtf8(cx, text));
  if (!s || !JS_ParseJSON(cx, s, out)) return pendingError(cx, "payload could not be read as JSON");
  return Error();
}

// The payload as a JavaScript value.
Error toJS(JSContext* cx, const Value& v, JS::MutableHandleValue out) {
  // Kinds without a direct conversion leave the switch and go through JSON text. So bytes at the
  // top level arrive as an array of numbers, but bytes inside a list or map arrive as a base64
  // string.
  switch (v.kind()) {
    case Kind::Nil:
      out.setNull();
      return Error();
    case Kind::Bool:
      out.setBoolean(v.AsBool());
      return Error();
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      setInteger(out, static_cast<long double>(v.AsInt()));
      return Error();
    case Kind::Uint:
    case Kind::Uint8:
      setInteger(out, static_cast<long double>(v.AsUint()));
      return Error();
    case Kind::String: {
      // The raw pointer goes into the rooted out before anything else can allocate, so a
      // collection cannot miss it.
      JSString* s = StringFromUtf8(cx, v.AsString());
      if (s == nullptr) return pendingError(cx, "payload text could not be made");
      out.setString(s);
      return Error();
    }
    case Kind::Bytes: {
      const Bytes& b = v.AsBytes();
      JS::RootedValueVector elements(cx);
      // infallibleAppend may only be used within reserved space, so this has to come first.
      if (!elements.reserve(b.size())) return pendingError(cx, "payload array could not be made");
      for (uint8_t x : b) elements.infallibleAppend(JS::Int32Value(x));
      JSObject* array = JS::NewArrayObject(cx, elements);
      if (array == nullptr) return pendingError(cx, "payload array could not be made");
      out.setObject(*array);
      return Error();
    }
    case Kind::Float64:
      if (std::isfinite(v.AsFloat64())) {
        out.setDouble(v.AsFloat64());
        return Error();
      }
      // NaN and the infinities go on to json::Encode, which refuses them with an error.
      break;
    default:
      break;
  }
  auto text = json::Encode(v);
  if (!text) return text.error();
  return parseJson(cx, *text, out);
}

// Collects JSON.stringify output as UTF-8. Runs inside engine frames, so it
// must not throw.
struct JsonSink {
  std::string text;
  // A high surrogate waiting for its partner. It is kept across Write calls, since the two halves
  // may come in separate buffers.
  char16_t pendingHigh = 0;
  bool any = false;

  static bool Write(const char16_t* buf, uint32_t len, void* data) {
    auto* self = static_cast<JsonSink*>(data);
    try {
      self->any = true;
      for (uint32_t i = 0; i < len; ++i) self->put(buf[i]);
      return true;
    } catch (...) {
      // Makes JS_Stringify fail; objectToValue then turns the failure into an Error.
      return false;
    }
  }
  void put(char16_t c) {
    if (pendingHigh != 0) {
      char16_t high = std::exchange(pendingHigh, 0);
      if (c >= 0xDC00 && c <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        utf8::Append(text, 0x10000 + ((uint32_t{high} - 0xD800) << 10) + (uint32_t{c} - 0xDC00));
        return;
      }
      // The waiting half had no partner and is replaced; c is still handled below as a unit of its
      // own, and may be the next high half.
      utf8::Append(text, 0xFFFD);
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      pendingHigh = c;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      utf8::Append(text, 0xFFFD);
    } else {
      utf8::Append(text, c);
    }
  }
  // Needed after the last Write: a high surrogate at the very end would otherwise vanish.
  void finish() {
    if (pendingHigh != 0) utf8::Append(text, 0xFFFD);
    pendingHigh = 0;
  }
};

// Called once lists, maps and null are ruled out. What json::Decode can still give is a string, a
// bool or a float64, so the default is a number.
std::string_view jsonKindName(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    default:
      return "number";
  }
}

// An object or array through the engine's JSON: a list when the text is an
// array, else a map when it is an object.
Result<Value> objectToValue(JSContext* cx, JS::HandleValue v) {
  // JS_Stringify wants a mutable handle. It may call the program's toJSON methods, and it fails on
  // cycles and on BigInt members.
  JS::RootedValue copy(cx, v);
  JsonSink sink;
  if (!JS_Stringify(cx, &copy, nullptr, JS::NullHandleValue, &JsonSink::Write, &sink)) {
    return pendingError(cx, "payload could not be written as JSON");
  }
  sink.finish();
  // Numbers inside the result are float64, as json::Decode makes them: a payload of 1 comes back
  // as an int, but {a: 1} holds a float64.
  auto decoded = json::Decode(sink.text);
  if (!decoded) return decoded.error();
  switch (decoded->kind()) {
    case Kind::List:
    case Kind::Map:
      return std::move(decoded).value();
    case Kind::Nil:
      return Value::OfList({});  // JSON null reads as an empty array
    default:
      // Reached when toJSON gives a scalar: a Date turns into a JSON string and fails here.
      return Error::New("json: cannot unmarshal " + std::string(jsonKindName(*decoded)) +
                        " into value of type map[string]interface {}");
  }
}

// Undefined and null both give a nil payload; the undefined flag alone tells them apart.
Result<ScriptOutcome> fromJS(JSContext* cx, JS::HandleValue v) {
  if (v.isUndefined()) return ScriptOutcome{.payload = Value(), .undefined = true};
  if (v.isNull()) return ScriptOutcome{};
  if (v.isBoolean()) return ScriptOutcome{.payload = Value::OfBool(v.toBoolean())};
  if (v.isInt32()) return ScriptOutcome{.payload = Value::OfInt(v.toInt32())};
  if (v.isDouble()) return ScriptOutcome{.payload = numberValue(v.toDouble())};
  if (v.isString()) {
    std::string text;
    if (!StringToUtf8(cx, v.toString(), text)) return pendingError(cx, "payload text could not be read");
    return ScriptOutcome{.payload = Value::OfString(std::move(text))};
  }
  if (v.isBigInt()) {
    JS::RootedBigInt big(cx, v.toBigInt());
    JS::RootedString s(cx, JS::BigIntToString(cx, big, 10));
    std::string text;
    if (!s || !StringToUtf8(cx, s, text)) return pendingError(cx, "payload BigInt could not be read");
    return ScriptOutcome{.payload = MakeBigInt(std::move(text))};
  }
  if (v.isObject()) {
    auto value = objectToValue(cx, v);
    if (!value) return value.error();
    return ScriptOutcome{.payload = std::move(value).value()};
  }
  return ScriptOutcome{.payload = UnsupportedValue()};
}

}  // namespace

// Created, used and destroyed on the engine thread only.
struct ScriptState {
  // Persistent roots keep their objects alive between jobs and are registered with cx, hence the
  // thread rule.
  explicit ScriptState(JSContext* cx) : global(cx), script(cx), payloadId(cx) {}
  JS::PersistentRootedObject global;
  JS::PersistentRootedScript script;
  JS::PersistentRootedId payloadId;
  // Set when compilation failed. The script is then null, so run has to look here before executing
  // it.
  std::string compileError;
};

struct Script::Impl {
  std::unique_ptr<EngineThread> thread;
  std::chrono::milliseconds timeLimit{};
  std::unique_ptr<ScriptState> state;

  ~Impl() {
    // Runs before the members are destroyed, while the context still exists. After a failed init
    // state is null and there is nothing to release.
    if (thread && state) thread->Run([this](JSContext*) { state.reset(); });
  }

  Error init(const std::string& program) {
    return thread->Run([&](JSContext* cx) -> Error {
      // Moved to state only at the end, so an early return releases the roots right here, inside
      // the job.
      auto st = std::make_unique<ScriptState>(cx);
      st->global = JS_NewGlobalObject(cx, GlobalClass(), nullptr, JS::FireOnNewGlobalHook, JS::RealmOptions());
      if (!st->global) return pendingError(cx, "javascript engine failed to make a global object");
      // Setting up the standard classes and compiling act on the current realm, so it is entered
      // first.
      JSAutoRealm realm(cx, st->global);
      if (!JS::InitRealmStandardClasses(cx)) return pendingError(cx, "javascript engine failed to set up its globals");
      // A pinned atom is not collected, which fromPinnedString relies on.
      JSString* name = JS_AtomizeAndPinString(cx, "payload");
      if (name == nullptr) return pendingError(cx, "javascript engine failed to make a name");
      st->payloadId = JS::PropertyKey::fromPinnedString(name);
      JS::CompileOptions options(cx);
      options.setFileAndLine(kFileName, 1);
      JS::SourceText<mozilla::Utf8Unit> source;
      // Borrowed, so the source points into program; that stays alive because thread->Run waits
      // for this job.
      if (!source.init(cx, program.data(), program.size(), JS::SourceOwnership::Borrowed)) {
        return pendingError(cx, "program text could not be read");
      }
      st->script = JS::Compile(cx, options, source);
      if (!st->script) st->compileError = TakeException(cx, "program could not be compiled");
      state = std::move(st);
      return Error();
    });
  }

  Result<ScriptOutcome> run(JSContext* cx, const Value& payload) {
    ScriptState& st = *state;
    JSAutoRealm realm(cx, st.global);
    JS::RootedValue in(cx);
    // Comes before the compile error is looked at, so a payload that cannot be converted is
    // reported first.
    if (Error err = toJS(cx, payload, &in)) return err;
    if (!JS_SetPropertyById(cx, st.global, st.payloadId, in)) return runError(cx);
    if (!st.compileError.empty()) return Error::New(st.compileError);
    JS::RootedValue ignored(cx);
    if (!JS_ExecuteScript(cx, st.script, &ignored)) return runError(cx);
    // Promise reactions the program queued run now, as at the end of any
    // script; left queued they would pile up.
    js::RunJobs(cx);
    // A reaction stopped by the limit does not show in the result of JS_ExecuteScript, so the
    // limit is checked here as well.
    if (thread->TimedOut()) return timeoutError(cx);
    // An exception left over from the jobs does not fail the run; it is dropped before the read
    // below.
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    JS::RootedValue out(cx);
    // Can run program code if the program turned payload into an accessor, hence the error path.
    if (!JS_GetPropertyById(cx, st.global, st.payloadId, &out)) return runError(cx);
    return fromJS(cx, out);
  }

  // The limit is tested first because a terminated run leaves no exception, and the fallback text
  // would give the wrong cause.
  Error runError(JSContext* cx) {
    if (thread->TimedOut()) return timeoutError(cx);
    return pendingError(cx, "program ended without an exception (out of memory?)");
  }

  Error timeoutError(JSContext* cx) {
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    // A limit of 500 reads "program exceeded its time limit of 500 ms"; %w attaches the cause,
    // whose own text is empty.
    return Error::Wrap("program exceeded its time limit of " + std::to_string(timeLimit.count()) + " ms%w",
                       TimeLimitExceeded());
  }
};

Script::Script(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr member needs the complete Impl to delete it.
Script::~Script() = default;

Result<std::unique_ptr<Script>> Script::New(const std::string& program, std::chrono::milliseconds timeLimit) {
  try {
    auto thread = EngineThread::Start();
    if (!thread) return thread.error();
    auto impl = std::make_unique<Impl>();
    impl->thread = std::move(thread).value();
    impl->timeLimit = timeLimit;
    if (Error err = impl->init(program)) return err;
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<Script>(new Script(std::move(impl)));
  } catch (const std::exception& e) {
    return Error::New(std::string("javascript engine: ") + e.what());
  }
}

Result<ScriptOutcome> Script::Run(const Value& payload) {
  try {
    return impl_->thread->Run([&](JSContext* cx) { return impl_->run(cx, payload); }, impl_->timeLimit);
  } catch (const std::bad_alloc&) {
    return Error::New("javascript engine: out of memory");
  } catch (const std::exception& e) {
    return Error::New(std::string("javascript engine: ") + e.what());
  }
}

const Error& TimeLimitExceeded() {
  // Compared by identity; no text of its own to add to the message.
  static const Error err = Error::New("");
  return err;
}

// The text is not checked and later enters JSON without quotes, so it must be plain decimal digits
// with an optional minus sign.
Value MakeBigInt(std::string decimal) {
  auto r = std::make_shared<BigIntRecord>();
  r->decimal = std::move(decimal);
  return Value::OfRecord(std::move(r));
}

Value UnsupportedValue() {
  static const Value v = Value::OfRecord(std::make_shared<UnsupportedRecord>());
  return v;
}

}  // namespace velmora::jsengine
