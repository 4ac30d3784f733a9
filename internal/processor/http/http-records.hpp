// Records that processors make and modules consume.
#pragma once

#include "base/value.hpp"

namespace velmora::processor {

struct HTTPResponse : Record {
  int64_t Status = 0;
  Bytes Body;
  const RecordType& Type() const override;
};

Value MakeHTTPResponse(int64_t status, Bytes body);

}  // namespace velmora::processor
