/*
 * Makes the MQTT and NATS message payloads and describes them to readers of the value model. The
 * Make functions move their arguments into a shared record, and the Type methods return one static
 * descriptor per class. The MQTT message marks its fields as not exported and adds methods, while
 * the NATS message has plain fields.
 */
#include "internal/processor/messaging/messaging-records.hpp"

namespace velmora::processor {

const MQTTMessageContract* AsMQTTMessage(const Value& v) {
  if (!v.Is(Kind::Record)) return nullptr;
  // The cast asks for the contract, not for MQTTMessage, so another record class that implements
  // it is accepted as well; other records give null.
  return dynamic_cast<const MQTTMessageContract*>(&v.AsRecord());
}

const RecordType& MQTTMessage::Type() const {
  static const RecordType t = [] {
    // Has no captures of its own, so the getters can hold copies of it after this initialiser has
    // returned.
    auto self = [](const Record& r) -> const MQTTMessage& { return static_cast<const MQTTMessage&>(r); };
    RecordType rt;
    rt.typeName = "processor.MQTTMessage";
    rt.fields = {
        {.name = "topic", .exported = false, .get = [self](const Record& r) { return Value::OfString(self(r).topic_); }},
        {.name = "qos", .exported = false, .get = [self](const Record& r) { return Value::OfUint8(self(r).qos_); }},
        {.name = "payload", .exported = false, .get = [self](const Record& r) { return Value::OfBytes(self(r).payload_); }},
        {.name = "retained", .exported = false, .get = [self](const Record& r) { return Value::OfBool(self(r).retained_); }},
    };
    // The method table is a template instantiated for this class, so its entries work on
    // MQTTMessage itself.
    rt.methods = MQTTMessageMethods<MQTTMessage>();
    return rt;
  }();
  return t;
}

const RecordType& NATSMessage::Type() const {
  static const RecordType t{
      .typeName = "processor.NATSMessage",
      .fields = {{.name = "Subject",
                  .get = [](const Record& r) { return Value::OfString(static_cast<const NATSMessage&>(r).Subject); }},
                 {.name = "Payload",
                  .get = [](const Record& r) { return Value::OfBytes(static_cast<const NATSMessage&>(r).Payload); }}},
  };
  return t;
}

Value MakeMQTTMessage(std::string topic, uint8_t qos, Bytes payload, bool retained) {
  return Value::OfRecord(std::make_shared<MQTTMessage>(std::move(topic), qos, std::move(payload), retained));
}

// The record is filled before it becomes a value, so no reader sees it without its subject or
// payload.
Value MakeNATSMessage(std::string subject, Bytes payload) {
  auto r = std::make_shared<NATSMessage>();
  r->Subject = std::move(subject);
  r->Payload = std::move(payload);
  return Value::OfRecord(r);
}

}  // namespace velmora::processor
