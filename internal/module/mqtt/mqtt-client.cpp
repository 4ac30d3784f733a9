// mqtt.client: subscribes to one MQTT topic filter (each message is one
// input) and publishes MQTT messages, over Eclipse Paho MQTT C++.
#include <mqtt/async_client.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/config/param-table.hpp"
#include "internal/module/module.hpp"
#include "internal/processor/messaging/messaging-records.hpp"

namespace velmora::module {

namespace {

constexpr const char* kType = "mqtt.client";
constexpr int kQuiesceMs = 250;
constexpr int kSubscribeQoS = 1;
constexpr auto kKeepAlive = std::chrono::seconds(30);
// A QoS 1 or 2 publish waits for the broker; a broker that went away
// must not hold a route for longer than this.
constexpr auto kPublishLimit = std::chrono::seconds(10);
// Received messages waiting for the routes; beyond either bound the newest
// are dropped (and counted in the log) rather than memory exhausted.
constexpr size_t kMaxQueued = 65536;
constexpr size_t kMaxQueuedBytes = 64u << 20;

struct Params {
  std::string Broker;
  std::string Topic;
  std::string ClientID;
};

const config::ParamTable<Params> kParams(kType, config::String("broker", &Params::Broker).Title("Broker URL").Required(),
                                 config::String("topic", &Params::Topic).Title("Topic").Required(),
                                 config::String("clientId", &Params::ClientID).Title("Client ID").Required());

// A message the client received; it offers what a publishable message
// offers, so a route can send it on unchanged.
class ReceivedMessage final : public Record, public processor::MQTTMessageContract {
 public:
  explicit ReceivedMessage(const mqtt::const_message_ptr& m)
      : duplicate_(m->is_duplicate()),
        qos_(static_cast<uint8_t>(m->get_qos())),
        retained_(m->is_retained()),
        topic_(m->get_topic()),
        payload_(m->get_payload().begin(), m->get_payload().end()) {}

  const RecordType& Type() const override {
    static const RecordType t = [] {
      auto self = [](const Record& r) -> const ReceivedMessage& { return static_cast<const ReceivedMessage&>(r); };
      RecordType rt;
      rt.typeName = "*mqtt.message";
      rt.byReference = true;
      rt.fields = {
          {.name = "duplicate", .exported = false, .get = [self](const Record& r) { return Value::OfBool(self(r).duplicate_); }},
          {.name = "qos", .exported = false, .get = [self](const Record& r) { return Value::OfUint8(self(r).qos_); }},
          {.name = "retained", .exported = false, .get = [self](const Record& r) { return Value::OfBool(self(r).retained_); }},
          {.name = "topic", .exported = false, .get = [self](const Record& r) { return Value::OfString(self(r).topic_); }},
          {.name = "messageID", .exported = false, .get = [](const Record&) { return Value::OfUint(0); }},
          {.name = "payload", .exported = false, .get = [self](const Record& r) { return Value::OfBytes(self(r).payload_); }},
      };
      rt.methods = processor::MQTTMessageMethods<ReceivedMessage>();
      return rt;
    }();
    return t;
  }

  bool Duplicate() const override { return duplicate_; }
  uint8_t Qos() const override { return qos_; }
  bool Retained() const override { return retained_; }
  const std::string& Topic() const override { return topic_; }
  // The library does not hand the packet id to the application.
  uint16_t MessageID() const override { return 0; }
  const Bytes& Payload() const override { return payload_; }
  // The library acknowledges when the callback returns.
  void Ack() const override {}

 private:
  bool duplicate_;
  uint8_t qos_;
  bool retained_;
  std::string topic_;
  Bytes payload_;
};

class MQTTClient final : public ModuleBase, public OutputModule {
 public:
  MQTTClient(config::ModuleConfig cfg, const Params& p)
      : ModuleBase(std::move(cfg)), Broker(p.Broker), ClientID(p.ClientID), Topic(p.Topic) {}

  Error Start(const Context& parent, RouteIO* router) override {
    Context ctx = BeginStart(parent, router);
    std::shared_ptr<mqtt::async_client> client;
    try {
      // No persistence: the session lives in memory, as no file is ours to
      // write.
      client = std::make_shared<mqtt::async_client>(Broker, ClientID, nullptr);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    auto opts = mqtt::connect_options_builder()
                    .clean_session(false)
                    .automatic_reconnect(true)
                    .keep_alive_interval(kKeepAlive)
                    .finalize();
    // After every connection, the first and each automatic reconnection.
    // The outcome of the subscription is not examined, and waiting for it
    // here would hold the library's own thread.
    mqtt::async_client* raw = client.get();
    client->set_connected_handler([this, raw](const std::string&) {
      try {
        raw->subscribe(Topic, kSubscribeQoS);
      } catch (const std::exception& e) {
        logger_.Error("subscribe failed", {{"error", Error::New(e.what())}});
      }
    });
    // The library calls back on its one receiving thread, which every
    // client of the process shares: a route run there that publishes at
    // QoS 1 would wait for an acknowledgement only that thread can read.
    // Routes run on this module's own thread instead, in arrival order.
    client->set_message_callback([this](mqtt::const_message_ptr m) {
      if (m) enqueue(std::move(m));
    });
    {
      std::lock_guard lock(mu_);
      client_ = client;
    }
    try {
      client->connect(opts)->wait();
    } catch (const std::exception& e) {
      Error err = Error::New(e.what());
      disconnect(*client);
      return err;
    }
    deliverUntilDone(ctx);
    EndStart();
    disconnect(*client);
    return Error();
  }

  Error Output(const Context&, const Value& payload) override {
    const processor::MQTTMessageContract* msg = processor::AsMQTTMessage(payload);
    if (msg == nullptr) return Error::New("mqtt.client is only able to output a MQTTMessage");
    std::shared_ptr<mqtt::async_client> client;
    {
      std::lock_guard lock(mu_);
      client = client_;
    }
    if (!client) return Error::New("mqtt.client client is not setup");
    if (!client->is_connected()) return Error::New("mqtt.client is not connected");
    try {
      const Bytes& data = msg->Payload();
      auto token = client->publish(msg->Topic(), data.data(), data.size(), msg->Qos(), msg->Retained());
      if (!token->wait_for(kPublishLimit)) return Error::New("mqtt.client publish timed out");
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    return Error();
  }

  const std::string Broker;
  const std::string ClientID;
  const std::string Topic;

 private:
  static void disconnect(mqtt::async_client& client) {
    try {
      client.disconnect(kQuiesceMs)->wait();
    } catch (const std::exception&) {
      // Not connected: nothing to end.
    }
  }

  void enqueue(mqtt::const_message_ptr m) {
    size_t dropped = 0;
    {
      std::lock_guard lock(qmu_);
      const size_t size = m->get_payload().size() + m->get_topic().size();
      if (queue_.size() >= kMaxQueued || queuedBytes_ + size > kMaxQueuedBytes) {
        dropped = ++dropped_;
      } else {
        queuedBytes_ += size;
        queue_.push_back(std::move(m));
        qcv_.notify_one();
      }
    }
    // The first drop, then every thousandth: a flood must not flood the log.
    if (dropped == 1 || (dropped > 0 && dropped % 1000 == 0)) {
      logger_.Warn("dropping MQTT message: the routes are behind", {{"dropped", Value::OfUint(dropped)}});
    }
  }

  void deliverUntilDone(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(qmu_);
      qcv_.notify_all();
    });
    std::unique_lock lock(qmu_);
    while (!ctx.Done()) {
      qcv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
      while (!queue_.empty() && !ctx.Done()) {
        mqtt::const_message_ptr m = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= m->get_payload().size() + m->get_topic().size();
        lock.unlock();
        if (RouteIO* r = router()) r->HandleInput(ctx, Id(), Value::OfRecord(std::make_shared<ReceivedMessage>(m)));
        lock.lock();
      }
    }
    queue_.clear();
    queuedBytes_ = 0;
  }

  std::mutex mu_;
  std::shared_ptr<mqtt::async_client> client_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<mqtt::const_message_ptr> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
};

const bool registered = [] {
  RegisterModule(ModuleRegistration{
      .Type = kType,
      .Title = "MQTT Client",
      .Description = "",
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ModuleConfig& cfg) -> Result<std::shared_ptr<Module>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        return std::shared_ptr<Module>(std::make_shared<MQTTClient>(cfg, *p));
      }});
  return true;
}();

}  // namespace

}  // namespace velmora::module
