/*
 * Lets templates and expressions read a route envelope by field name. Render wraps the envelope in
 * a record on its stack and gives the template a non-owning value; each getter casts the record
 * back and builds its value when the field is read. Modules and the router appear as small records
 * of their own. The type descriptors are function statics shared by all instances, so a getter
 * must take its state from the record it is passed.
 */
#include "internal/processor/envelope.hpp"

namespace velmora::processor {

namespace {

// A module as templates see it: its id and type.
struct ModuleRecord : Record {
  // Shared ownership keeps the module alive as long as this record, even after the envelope's own
  // map is gone.
  std::shared_ptr<Module> module;
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "*module.Module",
        .byReference = true,
        .methods = {{.name = "Id",
                     .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                       return Value::OfString(static_cast<const ModuleRecord&>(r).module->Id());
                     }},
                    {.name = "Type",
                     .call = [](const Record& r, std::span<const Value>) -> Result<Value> {
                       return Value::OfString(static_cast<const ModuleRecord&>(r).module->Type());
                     }}},
        .textForm = [](const Record& r) {
          const auto& m = *static_cast<const ModuleRecord&>(r).module;
          return "&{" + m.Id() + " " + m.Type() + "}";
        },
        .jsonForm = [](const Record&) -> Result<std::string> { return std::string("{}"); },
    };
    return t;
  }
};

// Carries no state and offers no fields or methods, so a template can do little more than see that
// a router is present.
struct RouterRecord : Record {
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "*velmora.Router",
        .byReference = true,
        .jsonForm = [](const Record&) -> Result<std::string> { return std::string("{}"); },
    };
    return t;
  }
};

// The cast is unchecked. It holds because the callers are the getters of EnvelopeRecord's own
// descriptor.
const EnvelopeRecord& Env(const Record& r) { return static_cast<const EnvelopeRecord&>(r); }

}  // namespace

const RecordType& EnvelopeRecord::Type() const {
  static const RecordType t{
      .typeName = "common.WrappedPayload",
      .fields =
          {
              {.name = "Payload", .get = [](const Record& r) { return Env(r).Envelope().Payload; }},
              {.name = "Router",
               .get = [](const Record& r) {
                 // One record serves all envelopes because it has no state of its own; an envelope
                 // without a router reads as nil.
                 static const Value router = Value::OfRecord(std::make_shared<RouterRecord>());
                 return Env(r).Envelope().Router ? router : Value();
               }},
              {.name = "Modules",
               .get = [](const Record& r) {
                 const ModuleMap* modules = Env(r).Envelope().Modules;
                 // No module map reads as nil, while a map without usable modules reads as an
                 // empty map.
                 if (!modules) return Value();
                 Map m;
                 for (const auto& [id, mod] : *modules) {
                   // A null module is left out, since the methods and the text form of
                   // ModuleRecord dereference it without a test.
                   if (!mod) continue;
                   auto rec = std::make_shared<ModuleRecord>();
                   rec->module = mod;
                   m.AppendUnsorted(id, Value::OfRecord(rec));
                 }
                 // Entries went in unsorted, so this must run after the last append and before the
                 // map becomes a value.
                 m.Normalize();
                 return Value::OfMap(std::move(m));
               }},
              {.name = "Source", .get = [](const Record& r) { return Value::OfString(Env(r).Envelope().Source); }},
              {.name = "End", .get = [](const Record&) { return Value::OfBool(false); }},
          },
  };
  return t;
}

Result<std::string> Render(const tmpl::Template& t, const WrappedPayload& wp) {
  EnvelopeRecord env(wp);
  // The record lives on this stack frame for the whole execution; the value
  // refers to it without owning it, so rendering allocates no envelope.
  std::shared_ptr<const Record> view(std::shared_ptr<const Record>(), &env);
  return t.Execute(Value::OfRecord(view));
}

}  // namespace velmora::processor
