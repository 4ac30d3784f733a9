// The messages that the broker client modules publish: MQTTMessage (made by
// mqtt.message.create, and the contract a received MQTT message fulfils too)
// and NATSMessage (made by nats.message.create).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/value.hpp"

namespace velmora::processor {

// What mqtt.client needs of a message to publish it; a message the client
// received offers the same, so it can be sent on unchanged.
class MQTTMessageContract {
 public:
  virtual ~MQTTMessageContract() = default;
  virtual bool Duplicate() const = 0;
  virtual uint8_t Qos() const = 0;
  virtual bool Retained() const = 0;
  virtual const std::string& Topic() const = 0;
  virtual uint16_t MessageID() const = 0;
  virtual const Bytes& Payload() const = 0;
  virtual void Ack() const = 0;
};

// The contract's operations as record methods, for templates and
// struct.method.get; R derives from Record and MQTTMessageContract.
template <typename R>
std::vector<MethodDesc> MQTTMessageMethods() {
  auto of = [](const Record& r) -> const R& { return static_cast<const R&>(r); };
  return {
      {.name = "Ack", .results = 0, .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         of(r).Ack();
         return Value();
       }},
      {.name = "Duplicate", .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         return Value::OfBool(of(r).Duplicate());
       }},
      {.name = "MessageID", .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         return Value::OfUint(of(r).MessageID());
       }},
      {.name = "Payload", .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         return Value::OfBytes(of(r).Payload());
       }},
      {.name = "Qos", .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         return Value::OfUint8(of(r).Qos());
       }},
      {.name = "Retained", .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         return Value::OfBool(of(r).Retained());
       }},
      {.name = "Topic", .call = [of](const Record& r, std::span<const Value>) -> Result<Value> {
         return Value::OfString(of(r).Topic());
       }},
  };
}

// The contract of a payload, or null when it offers none.
const MQTTMessageContract* AsMQTTMessage(const Value& v);

// All four fields are private: JSON shows the empty object.
class MQTTMessage final : public Record, public MQTTMessageContract {
 public:
  MQTTMessage(std::string topic, uint8_t qos, Bytes payload, bool retained)
      : topic_(std::move(topic)), qos_(qos), payload_(std::move(payload)), retained_(retained) {}
  const RecordType& Type() const override;

  bool Duplicate() const override { return false; }
  uint8_t Qos() const override { return qos_; }
  bool Retained() const override { return retained_; }
  const std::string& Topic() const override { return topic_; }
  uint16_t MessageID() const override { return 0; }
  const Bytes& Payload() const override { return payload_; }
  void Ack() const override {}

 private:
  std::string topic_;
  uint8_t qos_;
  Bytes payload_;
  bool retained_;
};

struct NATSMessage final : Record {
  std::string Subject;
  Bytes Payload;
  const RecordType& Type() const override;
};

Value MakeMQTTMessage(std::string topic, uint8_t qos, Bytes payload, bool retained);
Value MakeNATSMessage(std::string subject, Bytes payload);

}  // namespace velmora::processor
