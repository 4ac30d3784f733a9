// redis.client: a key-value store on a Redis server, for kv.get and kv.set.
// Connections are made when commands run and kept in a small pool, so
// routes running at once do not queue behind one connection and a server
// that was down is used again as soon as it is back.
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"
#include "internal/module/time/time-value.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "redis.client";
// Connections open at once; a route beyond that waits for a free one.
constexpr size_t kPoolSize = 10;
// A stalled or unreachable server fails a command after these, never
// holding a route for longer.
constexpr std::chrono::milliseconds kDialTimeout{5000};
constexpr std::chrono::milliseconds kCommandTimeout{3000};
constexpr std::chrono::milliseconds kPoolTimeout = kCommandTimeout + std::chrono::milliseconds(1000);

struct Params {
  std::string Host;
  int64_t Port = 0;
};

const config::ParamTable<Params> kParams(kType, config::String("host", &Params::Host).Required(),
                                 config::Int("port", &Params::Port).Minimum(1).Maximum(65535).Required());

const Error& ErrNil() {
  static const Error e = Error::New("redis: nil");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

timeval toTimeval(std::chrono::milliseconds d) {
  return timeval{.tv_sec = static_cast<time_t>(d.count() / 1000), .tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// The argument form of a value: text and bytes as they are, numbers as
// decimal text, booleans 1 or 0, time values RFC 3339, nil empty.
Result<std::string> encodeArg(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return v.AsString();
    case Kind::Bytes:
      return std::string(v.AsBytes().begin(), v.AsBytes().end());
    case Kind::Nil:
      return std::string();
    case Kind::Bool:
      return std::string(v.AsBool() ? "1" : "0");
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
      return std::to_string(v.AsInt());
    case Kind::Uint:
    case Kind::Uint8:
      return std::to_string(v.AsUint());
    case Kind::Float32:
      return fmt::FormatFloat(static_cast<double>(v.AsFloat32()), 'f', -1, 32);
    case Kind::Float64:
      return fmt::FormatFloat(v.AsFloat64(), 'f', -1, 64);
    case Kind::Record:
      if (const auto* t = v.As<TimeValue>()) return t->RFC3339Nano();
      break;
    default:
      break;
  }
  return Error::New(fmt::Format("redis: can't marshal %T", v));
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Conn = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Lower-case, as the system's error texts are.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The pool of one running client. It lives as long as a command uses it,
// so closing the client while a route is inside a command is safe.
class Pool {
 public:
  Pool(std::string host, uint16_t port, log::Logger logger)
      : host_(std::move(host)), port_(port), addr_(host_ + ":" + std::to_string(port_)), logger_(std::move(logger)) {}

  // Ends the pool: no new commands, commands in progress return at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle_.clear();
    for (redisContext* c : busy_) ::shutdown(c->fd, SHUT_RDWR);
    cv_.notify_all();
  }

  // Runs one command. An idle connection that the server closed meanwhile
  // (a restart) fails before any reply; the command then runs once more on
  // a new connection, which is safe for GET and SET.
  Result<Reply> Command(const std::vector<std::string_view>& args) {
    bool reused = false;
    auto conn = acquire(reused);
    if (!conn) return conn.error();
    bool stale = false;
    auto reply = run(conn->get(), args, stale);
    if (!reply && stale && reused && !isClosed()) {
      release(std::move(*conn), true);
      bool again = false;
      conn = acquire(again, /*fresh=*/true);
      if (!conn) return conn.error();
      reply = run(conn->get(), args, stale);
    }
    release(std::move(*conn), !reply);
    if (!reply && isClosed()) return ErrCanceled();
    return reply;
  }

 private:
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Result<Conn> acquire(bool& reused, bool fresh = false) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
    for (;;) {
      if (closed_) return ErrCanceled();
      if (!fresh && !idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        busy_.insert(c.get());
        reused = true;
        return c;
      }
      if (open_ < kPoolSize) break;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && open_ >= kPoolSize && (fresh || idle_.empty())) {
        return Error::New("redis: connection pool timeout");
      }
    }
    ++open_;
    lock.unlock();
    auto c = dial();
    lock.lock();
    if (!c || closed_) {
      --open_;
      cv_.notify_one();
      if (!c) return c.error();
      return ErrCanceled();
    }
    busy_.insert(c->get());
    return std::move(c).value();
  }

  void release(Conn c, bool broken) {
    std::lock_guard lock(mu_);
    busy_.erase(c.get());
    if (broken || closed_ || c->err) {
      --open_;
      c.reset();
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  Result<Conn> dial() {
    Conn c(redisConnectWithTimeout(host_.c_str(), port_, toTimeval(kDialTimeout)));
    if (!c) return Error::New("dial tcp " + addr_ + ": out of memory");
    if (c->err) {
      Error err = Error::New("dial tcp " + addr_ + ": " + lower(c->errstr));
      logger_.Debug("connect failed", {{"error", err.Message()}});
      return err;
    }
    if (redisSetTimeout(c.get(), toTimeval(kCommandTimeout)) != REDIS_OK) {
      return Error::New("redis " + addr_ + ": " + lower(c->errstr));
    }
    redisEnableKeepAlive(c.get());
    logger_.Debug("connected", {{"addr", addr_}});
    return c;
  }

  // stale: the server had closed the connection (not a time-out).
  Result<Reply> run(redisContext* c, const std::vector<std::string_view>& args, bool& stale) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (r) return r;
    stale = c->err == REDIS_ERR_EOF || (c->err == REDIS_ERR_IO && (std::strcmp(c->errstr, std::strerror(ECONNRESET)) == 0 ||
                                                                 std::strcmp(c->errstr, std::strerror(EPIPE)) == 0));
    // A socket time-out shows as EAGAIN's text in a blocking context.
    std::string why = c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0 ? "i/o timeout"
                      : c->err == REDIS_ERR_EOF ? "EOF"
                                                : lower(c->errstr);
    Error err = Error::New("redis " + addr_ + ": " + why);
    logger_.Debug("command failed", {{"error", err.Message()}});
    return err;
  }

  const std::string host_;
  const uint16_t port_;
  const std::string addr_;
  log::Logger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::set<redisContext*> busy_;
  size_t open_ = 0;
  bool closed_ = false;
};

class RedisClient final : public ModuleBase, public KeyValueModule {
 public:
  RedisClient(config::ModuleConfig cfg, std::string host, uint16_t port)
      : ModuleBase(std::move(cfg)), Host(std::move(host)), Port(port) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    auto pool = std::make_shared<Pool>(Host, Port, logger_);
    {
      std::lock_guard lock(mu_);
      client_ = pool;
    }
    // Cancellation ends the commands in progress too, not only later ones.
    auto onDone = ctx.OnDone([pool] { pool->Close(); });
    ctx.Wait();
    EndStart();
    pool->Close();
    return Error();
  }

  Result<Value> Get(const std::string& key) override {
    auto pool = client();
    if (!pool) return Error::New("redis.client not setup");
    auto r = pool->Command({"GET", key});
    if (!r) return r.error();
    redisReply* reply = r->get();
    switch (reply->type) {
      case REDIS_REPLY_STRING:
        return Value::OfString(std::string(reply->str, reply->len));
      case REDIS_REPLY_NIL:
        return ErrNil();
      case REDIS_REPLY_ERROR:
        return Error::New(std::string(reply->str, reply->len));
      default:
        return Error::New("redis: unexpected reply to GET");
    }
  }

  Error Set(const std::string& key, const Value& value) override {
    auto pool = client();
    if (!pool) return Error::New("redis.client not setup");
    auto arg = encodeArg(value);
    if (!arg) return arg.error();
    auto r = pool->Command({"SET", key, *arg});
    if (!r) return r.error();
    if ((*r)->type == REDIS_REPLY_ERROR) return Error::New(std::string((*r)->str, (*r)->len));
    return Error();
  }

  const std::string Host;
  const uint16_t Port;

 private:
  std::shared_ptr<Pool> client() {
    std::lock_guard lock(mu_);
    return client_;
  }
  std::mutex mu_;
  std::shared_ptr<Pool> client_;
};

Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto p = kParams.Read(cfg.Params);
  // This type joins the texts rather than wrapping the getter's error.
  if (!p) return Error::New(p.error().Message());
  return std::shared_ptr<Module>(std::make_shared<RedisClient>(cfg, p->Host, static_cast<uint16_t>(p->Port)));
}

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType, .Title = "Redis Client", .Description = "", .ParamsSchema = kParams.Schema(), .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
