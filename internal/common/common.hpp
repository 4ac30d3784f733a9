// The contracts between modules, processors, the router and the control
// API, the route envelope and the event record.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.hpp"
#include "base/value.hpp"

namespace velmora {

class RouteIO;

class Module {
 public:
  virtual ~Module() = default;
  virtual const std::string& Id() const = 0;
  // Runs until Stop or cancellation of ctx; returns earlier with an error
  // when the endpoint fails.
  virtual Error Start(const Context& ctx, RouteIO* router) = 0;
  // Asks Start to return; does not wait.
  virtual void Stop() = 0;
  virtual const std::string& Type() const = 0;
};

class OutputModule {
 public:
  virtual ~OutputModule() = default;
  virtual Error Output(const Context& ctx, const Value& payload) = 0;
};

class KeyValueModule {
 public:
  virtual ~KeyValueModule() = default;
  virtual Result<Value> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const Value& value) = 0;
};

// The rows of one query: column names and one list of values per row.
struct QueryResult {
  std::vector<std::string> Columns;
  std::vector<List> Rows;
};

// An open SQL database as the query processors use it.
class SqlDatabase {
 public:
  virtual ~SqlDatabase() = default;
  virtual Result<QueryResult> Query(const Context& ctx, const std::string& sql) = 0;
  // The same with values bound to the statement's parameters (?1, ?2 ...),
  // so they are data whatever they hold. A database that cannot bind
  // refuses instead of running the text without them.
  virtual Result<QueryResult> QueryArgs(const Context& ctx, const std::string& sql, const List& args) {
    if (args.empty()) return Query(ctx, sql);
    return Error::New("database does not take statement parameters");
  }
};

class DatabaseModule {
 public:
  virtual ~DatabaseModule() = default;
  virtual Result<std::shared_ptr<SqlDatabase>> Database() = 0;
};

using ModuleMap = std::map<std::string, std::shared_ptr<Module>, std::less<>>;

// One failed route of one input dispatch.
struct RouteIOError {
  int64_t Index = 0;
  Error OutputError;
  Error ProcessError;
  Error InputError;
};

struct HandleInputResult {
  bool matched = false;
  std::vector<RouteIOError> errors;
  // Not dispatched at all: an update is stopping the input's module.
  bool refused = false;
};

class RouteIO {
 public:
  virtual ~RouteIO() = default;
  virtual HandleInputResult HandleInput(const Context& ctx, std::string_view sourceId, const Value& payload) = 0;
  // For modules that read no result (datagram receivers): the router may
  // return before routes that are slow have ended. False when the input was
  // not taken because an update is stopping the module (ctx has ended): a
  // module that hands its source to its successor may hand that input too.
  virtual bool PostInput(const Context& ctx, std::string_view sourceId, const Value& payload) {
    HandleInput(ctx, sourceId, payload);
    return true;
  }
  virtual Error HandleOutput(const Context& ctx, std::string_view destinationId, const Value& payload) = 0;
};

struct Event {
  std::string Type;
  Value Data;         // left out of JSON when nil
  std::string Error;  // left out of JSON when empty

  velmora::Result<std::string> ToJSON() const;
};

class EventDestination {
 public:
  virtual ~EventDestination() = default;
  virtual bool Is(const EventDestination* other) const { return other == this; }
  virtual velmora::Error Send(const Event& event) = 0;
  // The same event with its JSON text, made once for every destination of
  // a broadcast; destinations that send the text take it from here.
  virtual velmora::Error SendJSON(const Event& event, const std::string& /*json*/) { return Send(event); }
};

class EventRouter {
 public:
  virtual ~EventRouter() = default;
  virtual void AddEventDestination(std::shared_ptr<EventDestination> destination) = 0;
  virtual void HandleEvent(const Event& event, EventDestination* sender) = 0;
  virtual void RemoveEventDestination(const EventDestination* destination) = 0;
};

// The envelope handed to each processor of a route.
struct WrappedPayload {
  Value Payload;
  RouteIO* Router = nullptr;
  const ModuleMap* Modules = nullptr;  // the router's live map, read-only
  std::string Source;
  bool End = false;
};

}  // namespace velmora
