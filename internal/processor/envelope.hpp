// The route envelope as template and expression data: a record with the
// fields Payload, Source, End, Modules and Router.
#pragma once

#include "internal/common/common.hpp"
#include "lib/template/template.hpp"

namespace velmora::processor {

class EnvelopeRecord : public Record {
 public:
  explicit EnvelopeRecord(const WrappedPayload& wp) : wp_(wp) {}
  const RecordType& Type() const override;
  const WrappedPayload& Envelope() const { return wp_; }

 private:
  const WrappedPayload& wp_;
};

// Renders t against the envelope as it came in (End reads false).
Result<std::string> Render(const tmpl::Template& t, const WrappedPayload& wp);

}  // namespace velmora::processor
