// The free-d camera position as a payload ("freeD.FreeDPosition"), a value
// rather than a reference, with the codec's fields in order.
#pragma once

#include "codecs/freed/freed.hpp"
#include "base/value.hpp"

namespace velmora::processor {

class FreeDPositionRecord final : public Record {
 public:
  explicit FreeDPositionRecord(const freeD::FreeDPosition& p) : position_(p) {}
  const freeD::FreeDPosition& Position() const { return position_; }
  const RecordType& Type() const override;

 private:
  freeD::FreeDPosition position_;
};

Value FreeDPositionValue(const freeD::FreeDPosition& position);
// The position a value holds, or null for any other kind.
const freeD::FreeDPosition* AsFreeDPosition(const Value& v);

}  // namespace velmora::processor
