// nats.client: subscribes to one NATS subject (each message is one input)
// and publishes NATSMessage payloads, over nats.c.
#include <nats/nats.h>

#include <condition_variable>
#include <mutex>

#include "internal/config/params.hpp"
#include "internal/module/module.hpp"
#include "internal/processor/messaging/messaging-records.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "nats.client";
// How long Start waits, after unsubscribing, for a delivery in progress.
constexpr auto kDeliveryDrain = std::chrono::seconds(10);

// A received message: subject, reply subject, headers and data.
struct NATSMsg final : Record {
  std::string Subject;
  std::string Reply;
  Map Header;  // key -> list of values
  Bytes Data;
  const RecordType& Type() const override {
    // A function-local static, so the table is built once, on the first call and with thread-safe
    // initialisation, and the returned reference stays valid for later callers.
    static const RecordType t{
        .typeName = "*nats.Msg",
        .byReference = true,
        .fields = {{.name = "Subject", .get = [](const Record& r) { return Value::OfString(of(r).Subject); }},
                   {.name = "Reply", .get = [](const Record& r) { return Value::OfString(of(r).Reply); }},
                   {.name = "Header", .get = [](const Record& r) { return Value::OfMap(of(r).Header); }},
                   {.name = "Data", .get = [](const Record& r) { return Value::OfBytes(of(r).Data); }}},
    };
    return t;
  }
  // An unchecked downcast: it holds only for a record that really is a NATSMsg, so the getters
  // above must not be used with another record type.
  static const NATSMsg& of(const Record& r) { return static_cast<const NATSMsg&>(r); }
};

// Copies everything out of the library's message into a record that owns its data. That lets
// onMessage destroy msg as soon as this returns, while routes may go on holding the value.
Value fromNatsMsg(natsMsg* msg) {
  auto m = std::make_shared<NATSMsg>();
  m->Subject = natsMsg_GetSubject(msg);
  // The library returns null when the sender gave no reply subject; Reply then stays empty, since
  // building a std::string from null is undefined.
  if (const char* reply = natsMsg_GetReply(msg)) m->Reply = reply;
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  m->Data.assign(data, data + natsMsg_GetDataLength(msg));
  const char** keys = nullptr;
  int count = 0;
  // A message without headers gives a status other than NATS_OK, which is no error here: Header
  // just stays empty.
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char** values = nullptr;
      int n = 0;
      std::vector<std::string> list;
      if (natsMsgHeader_Values(msg, keys[i], &values, &n) == NATS_OK) {
        for (int k = 0; k < n; ++k) list.emplace_back(values[k]);
        // The library allocates the array for the caller to free, but the strings in it belong to
        // the message. They were copied into list above, so only the array is released, as with
        // keys below.
        std::free(values);
      }
      // Also reached when reading the values failed, so the key is kept with an empty list.
      m->Header.Set(keys[i], Value::OfStringList(std::move(list)));
    }
    std::free(keys);
  }
  return Value::OfRecord(m);
}

// The URL may list several servers separated by commas, as NATS clients
// commonly accept; the client then moves between them.
natsStatus setServers(natsOptions* opts, const std::string& url) {
  // Owns the trimmed entries, because the library call further down takes C strings that must
  // point at something alive.
  std::vector<std::string> urls;
  size_t start = 0;
  // With "a, b" the first pass takes "a" and sets start to 2, the second takes " b", trims it to
  // "b" and sets start to 5, past the size of 4, which ends the loop. The <= lets an empty last
  // piece through, and the emptiness check drops it.
  while (start <= url.size()) {
    size_t comma = url.find(',', start);
    if (comma == std::string::npos) comma = url.size();
    std::string one = url.substr(start, comma - start);
    // For a piece made only of blanks the search gives npos and the erase removes everything; the
    // next line then works on an empty string, where npos + 1 wraps to 0 and is harmless.
    one.erase(0, one.find_first_not_of(" \t"));
    one.erase(one.find_last_not_of(" \t") + 1);
    if (!one.empty()) urls.push_back(one);
    start = comma + 1;
  }
  if (urls.size() <= 1) return natsOptions_SetURL(opts, url.c_str());
  std::vector<const char*> list;
  // The pointers are taken only after urls is complete: a later push_back could move the strings
  // and leave them dangling.
  for (const auto& u : urls) list.push_back(u.c_str());
  return natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
}

// Prefers the library's detailed text for the last error, which it keeps per thread, so call this
// on the thread where the call failed and before further library calls. Without such a text the
// generic one for the status is used.
Error natsError(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return Error::New(std::string("nats: ") + (last && *last ? last : natsStatus_GetText(s)));
}

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};

// Start owns the subscription and runs until its context ends, while Output may be called from
// other threads and shares only client_ with it. The library's callbacks get this object as a raw
// closure pointer, so it must outlive them; the shutdown order in Start serves that.
class NATSClient final : public ModuleBase, public OutputModule {
 public:
  NATSClient(config::ModuleConfig cfg, std::string url, std::string subject)
      : ModuleBase(std::move(cfg)), URL(std::move(url)), Subject(std::move(subject)) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    natsOptions* rawOpts = nullptr;
    if (natsStatus s = natsOptions_Create(&rawOpts); s != NATS_OK) return natsError(s);
    std::unique_ptr<natsOptions, OptionsDeleter> opts(rawOpts);
    if (natsStatus s = setServers(opts.get(), URL); s != NATS_OK) return natsError(s);
    // An unreachable server is retried in the background, not an error.
    natsStatus s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, &NATSClient::onConnected, this);
    if (s != NATS_OK) return natsError(s);

    natsConnection* rawConn = nullptr;
    s = natsConnection_Connect(&rawConn, opts.get());
    // With retry enabled and a connected callback set, NATS_NOT_YET_CONNECTED means that the first
    // attempt failed and the library goes on trying. The connection object is valid in that state
    // and can take the subscription below.
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return natsError(s);
    std::shared_ptr<natsConnection> conn(rawConn, ConnectionDeleter());
    {
      std::lock_guard lock(mu_);
      // Published before the subscription exists, so a route started by the very first message can
      // already call Output on this module.
      client_ = conn;
    }

    natsSubscription* rawSub = nullptr;
    s = natsConnection_Subscribe(&rawSub, conn.get(), Subject.c_str(), &NATSClient::onMessage, this);
    if (s != NATS_OK) {
      Error err = natsError(s);
      natsConnection_Close(conn.get());
      return err;
    }
    std::unique_ptr<natsSubscription, SubscriptionDeleter> sub(rawSub);
    // The library calls this once the subscription is over and its last message callback has
    // returned, which is the signal the wait below depends on.
    natsSubscription_SetOnCompleteCB(sub.get(), &NATSClient::onComplete, this);

    ctx.Wait();
    EndStart();
    // Stops new deliveries first; closing the connection comes last, so that a route still running
    // from onMessage can publish through it meanwhile.
    natsSubscription_Unsubscribe(sub.get());
    // The delivery thread may be inside a callback that reaches this record.
    {
      std::unique_lock lock(mu_);
      // The wait releases mu_, which onComplete needs to set completed_ and Output needs to read
      // client_. The predicate covers a completion that came before the wait began.
      deliveryDone_.wait_for(lock, kDeliveryDrain, [&] { return completed_; });
    }
    sub.reset();
    natsConnection_Close(conn.get());
    return Error();
  }

  // Sends the subject and payload of a NATSMessage. Success means the library accepted the message
  // for sending, not that a server or subscriber has received it.
  Error Output(const Context&, const Value& payload) override {
    const auto* msg = payload.As<processor::NATSMessage>();
    if (msg == nullptr) return Error::New("nats.client is only able to output NATSMessage");
    std::shared_ptr<natsConnection> conn;
    {
      std::lock_guard lock(mu_);
      // The copy keeps the connection object alive through the publish without holding mu_.
      // client_ is not cleared when Start ends, so a later call finds a closed connection and
      // fails the status check.
      conn = client_;
    }
    if (!conn) return Error::New("nats.client client is not setup");
    if (natsConnection_Status(conn.get()) != NATS_CONN_STATUS_CONNECTED) return Error::New("nats.client is not connected");
    natsStatus s = natsConnection_Publish(conn.get(), msg->Subject.c_str(), msg->Payload.data(),
                                          static_cast<int>(msg->Payload.size()));
    return s == NATS_OK ? Error() : natsError(s);
  }

  const std::string URL;
  const std::string Subject;

 private:
  static void onConnected(natsConnection*, void* closure) {
    static_cast<NATSClient*>(closure)->logger_.Debug("connected");
  }
  // Runs on a library thread. The callback owns msg and must destroy it, which happens before the
  // route runs so that a slow route does not hold the library's memory. Without a router the
  // message is dropped.
  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<NATSClient*>(closure);
    Value v = fromNatsMsg(msg);
    natsMsg_Destroy(msg);
    if (RouteIO* r = self->router()) r->HandleInput(self->moduleContext(), self->Id(), v);
  }
  static void onComplete(void* closure) {
    auto* self = static_cast<NATSClient*>(closure);
    // Setting the flag under the mutex keeps the wake-up from slipping between the predicate check
    // and the sleep in Start.
    std::lock_guard lock(self->mu_);
    self->completed_ = true;
    self->deliveryDone_.notify_all();
  }

  // Guards client_ and completed_, and pairs with deliveryDone_.
  std::mutex mu_;
  std::condition_variable deliveryDone_;
  bool completed_ = false;
  std::shared_ptr<natsConnection> client_;
};

// The parameter errors are joined texts, not wrapped errors.
Result<std::shared_ptr<Module>> New(const config::ModuleConfig& cfg) {
  auto url = cfg.Params.GetString("url");
  if (!url) return Error::New(std::string(kType) + " url error: " + url.error().Message());
  auto subject = cfg.Params.GetString("subject");
  if (!subject) return Error::New(std::string(kType) + " subject error: " + subject.error().Message());
  return std::shared_ptr<Module>(std::make_shared<NATSClient>(cfg, *url, *subject));
}

// Runs during static initialisation, so the type is registered without any explicit call.
const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType,
      .Title = "NATS Client",
      .Description = "",
      .ParamsSchema = config::ParamsSchema({config::Param("url").String().Title("NATS Server URL").Required(),
                                            config::Param("subject").String().Title("Subject").Required()}),
      .New = New});
  return true;
}();

}  // namespace

}  // namespace velmora::module
