// Records that processors make and modules consume.
#pragma once

#include "base/value.hpp"

namespace velmora::processor {

// The reply an http.server writes back: http.response.create makes it,
// http.request.do makes one from each answer it receives.
struct HTTPResponse : Record {
  int64_t Status = 0;
  Bytes Body;
  const RecordType& Type() const override;
};

Value MakeHTTPResponse(int64_t status, Bytes body);

// The record inside v, or null when v holds something else (a map with the
// same keys is not one).
const HTTPResponse* AsHTTPResponse(const Value& v);

// The statuses an HTTP server can write: three digits.
inline constexpr int64_t kMinHTTPStatus = 100;
inline constexpr int64_t kMaxHTTPStatus = 999;
inline bool ValidHTTPStatus(int64_t status) { return status >= kMinHTTPStatus && status <= kMaxHTTPStatus; }

}  // namespace velmora::processor
