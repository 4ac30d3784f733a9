// db.sqlite: an SQLite database whose handle db.query runs statements on.
//
// The handle is a small pool of connections, one per route running at
// once, so readers never queue behind each other. Statements that write
// take one in-process lock, so the routes of this process never meet
// SQLite's busy state among themselves; the busy time-out (5 s, or
// "_busy_timeout" in the data-source name) only covers other processes.
//
// Data-source names: a file path, or a "file:" URI with SQLite's own query
// parameters (mode, cache, immutable ...). Both also take the options
// "_busy_timeout" (or "_timeout", milliseconds), "_journal_mode" (or
// "_journal"), "_foreign_keys" (or "_fk") and "_synchronous" (or "_sync");
// a plain path loses its query part before it is opened.
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "db.sqlite";
// Connections open at once; a route beyond that waits for a free one.
constexpr size_t kMaxConnections = 8;
constexpr int kDefaultBusyTimeoutMs = 5000;
// Virtual-machine steps between checks for cancellation of a statement.
constexpr int kProgressSteps = 1000;

struct Params {
  std::string Dsn;
};

const config::ParamTable<Params> kParams(kType, config::String("dsn", &Params::Dsn).MinLength(1).Required());

const Error& ErrClosed() {
  static const Error e = Error::New("sql: database is closed");
  return e;
}

// What the data-source name asks for.
struct Source {
  std::string Name;  // handed to sqlite3_open_v2
  bool Memory = false;
  int BusyTimeoutMs = kDefaultBusyTimeoutMs;
  std::vector<std::string> Pragmas;  // run on every new connection
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<Source> parseSource(const std::string& dsn) {
  Source src;
  const bool uri = dsn.rfind("file:", 0) == 0;
  const size_t q = dsn.find('?');
  const std::string path = dsn.substr(0, q);
  src.Name = uri || q == std::string::npos ? dsn : path;
  src.Memory = path == ":memory:" || path == "file::memory:" || path == "" || path == "file:";
  if (q == std::string::npos) return src;
  std::string_view query(dsn);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    size_t eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (key == "mode" && value == "memory") src.Memory = true;
    if (key == "_busy_timeout" || key == "_timeout") {
      char* end = nullptr;
      long ms = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || ms < 0 || ms > 24 * 3600 * 1000) {
        return Error::New("invalid " + key + ": " + value);
      }
      src.BusyTimeoutMs = static_cast<int>(ms);
    } else if (key == "_journal_mode" || key == "_journal") {
      static const std::set<std::string> modes = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
      if (!modes.count(upper(value))) return Error::New("invalid " + key + ": " + value);
      src.Pragmas.push_back("PRAGMA journal_mode = " + upper(value));
    } else if (key == "_foreign_keys" || key == "_fk") {
      static const std::set<std::string> on = {"1", "TRUE", "YES", "ON"}, off = {"0", "FALSE", "NO", "OFF"};
      if (!on.count(upper(value)) && !off.count(upper(value))) return Error::New("invalid " + key + ": " + value);
      src.Pragmas.push_back(std::string("PRAGMA foreign_keys = ") + (on.count(upper(value)) ? "ON" : "OFF"));
    } else if (key == "_synchronous" || key == "_sync") {
      static const std::set<std::string> modes = {"0", "1", "2", "3", "OFF", "NORMAL", "FULL", "EXTRA"};
      if (!modes.count(upper(value))) return Error::New("invalid " + key + ": " + value);
      src.Pragmas.push_back("PRAGMA synchronous = " + upper(value));
    }
  }
  return src;
}

struct ConnClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Conn = std::unique_ptr<sqlite3, ConnClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Error sqliteError(sqlite3* db) { return Error::New(sqlite3_errmsg(db)); }

Result<Conn> openConnection(const Source& src) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(src.Name.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Conn c(raw);
  if (rc != SQLITE_OK) {
    if (!c) return Error::New(sqlite3_errstr(rc));
    return sqliteError(c.get());
  }
  sqlite3_busy_timeout(c.get(), src.BusyTimeoutMs);
  for (const auto& pragma : src.Pragmas) {
    if (sqlite3_exec(c.get(), pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(c.get());
  }
  // Reading the header now turns a file that is no database into an error
  // of the open rather than of the first message.
  if (sqlite3_exec(c.get(), "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqliteError(c.get());
  }
  return c;
}

Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::OfInt64(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::OfFloat64(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value::OfString(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      return Value::OfBytes(Bytes(data, data + sqlite3_column_bytes(st, i)));
    }
    default:
      return Value();
  }
}

int bindValue(sqlite3_stmt* st, int i, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      return sqlite3_bind_null(st, i);
    case Kind::Bool:
      return sqlite3_bind_int64(st, i, v.AsBool() ? 1 : 0);
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      return sqlite3_bind_int64(st, i, v.AsInt());
    case Kind::Uint8:
      return sqlite3_bind_int64(st, i, static_cast<int64_t>(v.AsUint()));
    case Kind::Float32:
      return sqlite3_bind_double(st, i, static_cast<double>(v.AsFloat32()));
    case Kind::Float64:
      return sqlite3_bind_double(st, i, v.AsFloat64());
    case Kind::Bytes:
      return sqlite3_bind_blob64(st, i, v.AsBytes().data(), v.AsBytes().size(), SQLITE_TRANSIENT);
    case Kind::String:
      return sqlite3_bind_text64(st, i, v.AsString().data(), v.AsString().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    default: {
      // Uint beyond int64 and every other kind: their text form.
      std::string text = fmt::FormatValue(v);
      return sqlite3_bind_text64(st, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

// The open database: what Database() hands to db.query.
class SqliteDb final : public SqlDatabase {
 public:
  explicit SqliteDb(Source src) : src_(std::move(src)) {}

  static Result<std::shared_ptr<SqliteDb>> Open(const std::string& dsn) {
    auto src = parseSource(dsn);
    if (!src) return src.error();
    auto db = std::make_shared<SqliteDb>(std::move(src).value());
    auto first = openConnection(db->src_);
    if (!first) return first.error();
    db->idle_.push_back(std::move(first).value());
    db->open_ = 1;
    return db;
  }

  // Closes the idle connections now and the busy ones when their statement
  // has ended; running statements are interrupted.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle_.clear();
    for (sqlite3* c : busy_) sqlite3_interrupt(c);
    cv_.notify_all();
  }

  Result<QueryResult> Query(const Context& ctx, const std::string& sql) override { return QueryArgs(ctx, sql, {}); }

  Result<QueryResult> QueryArgs(const Context& ctx, const std::string& sql, const List& args) override {
    auto conn = acquire(ctx);
    if (!conn) return conn.error();
    auto result = run(ctx, conn->get(), sql, args);
    release(std::move(*conn));
    if (!result && isClosed()) return ErrClosed();
    return result;
  }

 private:

  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Result<Conn> acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    const size_t limit = src_.Memory ? 1 : kMaxConnections;
    for (;;) {
      if (closed_) return ErrClosed();
      if (ctx.Done()) return Error::New("context canceled");
      if (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        busy_.insert(c.get());
        return c;
      }
      if (open_ < limit) break;
      // Wakes on release or close; the short bound notices cancellation.
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    ++open_;
    lock.unlock();
    auto c = openConnection(src_);
    lock.lock();
    if (!c || closed_) {
      --open_;
      cv_.notify_one();
      if (!c) return c.error();
      return ErrClosed();
    }
    busy_.insert(c->get());
    return std::move(c).value();
  }

  void release(Conn c) {
    std::lock_guard lock(mu_);
    busy_.erase(c.get());
    if (closed_) {
      --open_;
      c.reset();
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  // Runs every statement of the text in order; the rows of the last one
  // that has columns are the result. Parameters are taken in order, each
  // statement its own count.
  Result<QueryResult> run(const Context& ctx, sqlite3* c, const std::string& sql, const List& args) {
    // The route's context ending interrupts a long statement.
    sqlite3_progress_handler(
        c, kProgressSteps, [](void* p) -> int { return static_cast<const Context*>(p)->Done() ? 1 : 0; },
        const_cast<Context*>(&ctx));
    struct ClearProgress {
      sqlite3* c;
      ~ClearProgress() { sqlite3_progress_handler(c, 0, nullptr, nullptr); }
    } clear{c};

    QueryResult result;
    size_t used = 0;
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      if (sqlite3_prepare_v2(c, tail, static_cast<int>(end - tail), &raw, &next) != SQLITE_OK) return sqliteError(c);
      Stmt st(raw);
      tail = next;
      if (!st) continue;  // blanks or a comment
      const int params = sqlite3_bind_parameter_count(st.get());
      if (used + static_cast<size_t>(params) > args.size()) {
        return Error::New("sql: expected " + std::to_string(used + params) + " arguments, got " +
                          std::to_string(args.size()));
      }
      for (int i = 1; i <= params; ++i) {
        if (bindValue(st.get(), i, args[used + i - 1]) != SQLITE_OK) return sqliteError(c);
      }
      used += static_cast<size_t>(params);
      std::unique_lock<std::mutex> writing;
      if (!sqlite3_stmt_readonly(st.get())) writing = std::unique_lock(writeMu_);
      QueryResult rows;
      const int n = sqlite3_column_count(st.get());
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(st.get(), i);
        rows.Columns.push_back(name ? name : "");
      }
      for (;;) {
        int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        // A step that fails is the statement's error, even after rows:
        // a partial result or an unwritten row never reads as success.
        if (rc != SQLITE_ROW) {
          if (ctx.Done()) return Error::New("context canceled");
          return sqliteError(c);
        }
        List row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(columnValue(st.get(), i));
        rows.Rows.push_back(std::move(row));
      }
      if (n > 0 || result.Columns.empty()) result = std::move(rows);
    }
    if (used != args.size()) {
      return Error::New("sql: expected " + std::to_string(used) + " arguments, got " + std::to_string(args.size()));
    }
    return result;
  }

  const Source src_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::set<sqlite3*> busy_;
  size_t open_ = 0;
  bool closed_ = false;
  std::mutex writeMu_;
};

class DbSqlite final : public ModuleBase, public DatabaseModule {
 public:
  DbSqlite(config::ModuleConfig cfg, std::string dsn) : ModuleBase(std::move(cfg)), Dsn(std::move(dsn)) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto db = SqliteDb::Open(Dsn);
    if (!db) return Error::Wrap("db.sqlite error opening database: %w", db.error());
    {
      std::lock_guard lock(mu_);
      db_ = *db;
    }
    // Stop closes the database at once, not only when Start wakes.
    std::shared_ptr<SqliteDb> handle = *db;
    auto onDone = ctx.OnDone([handle] { handle->Close(); });
    ctx.Wait();
    handle->Close();
    return Error();
  }

  Result<std::shared_ptr<SqlDatabase>> Database() override {
    std::lock_guard lock(mu_);
    if (!db_) return Error::New("database not initialized");
    return std::shared_ptr<SqlDatabase>(db_);
  }

  const std::string Dsn;

 private:
  std::mutex mu_;
  std::shared_ptr<SqliteDb> db_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  if (!p) return p.error();
  return std::shared_ptr<Module>(std::make_shared<DbSqlite>(cfg, p->Dsn));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "SQLite Database", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
