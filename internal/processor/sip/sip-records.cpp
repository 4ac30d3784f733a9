/*
 * Wraps the two kinds of SIP answer as payload values and checks digit strings. The makers store
 * what they are given without a check, so whoever takes digits from a rendered template calls
 * ValidDTMFDigits before MakeSipDTMFResponse.
 */
#include "internal/processor/sip/sip-records.hpp"

namespace velmora::processor {

Value MakeSipAudioFileResponse(int64_t preWait, int64_t postWait, std::string audioFile) {
  auto r = std::make_shared<SipAudioFileResponse>();
  r->PreWait = preWait;
  r->PostWait = postWait;
  r->AudioFile = std::move(audioFile);
  return Value::OfRecord(r);
}

Value MakeSipDTMFResponse(int64_t preWait, int64_t postWait, std::string digits) {
  auto r = std::make_shared<SipDTMFResponse>();
  r->PreWait = preWait;
  r->PostWait = postWait;
  r->Digits = std::move(digits);
  return Value::OfRecord(r);
}

// The first bad character ends the check: "12,3" fails at the comma.
bool ValidDTMFDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
    if (!ok) return false;
  }
  return true;
}

}  // namespace velmora::processor
