// The answers a route gives a SIP call: a WAV file to play or DTMF digits to
// send, each with pauses before and after (milliseconds). The SIP modules
// read them; their whole description lives here, inline, so that a module
// object needs nothing of the processor objects to recognise them.
#pragma once

#include <memory>
#include <string>

#include "base/value.hpp"

namespace velmora::processor {

struct SipAudioFileResponse final : Record {
  int64_t PreWait = 0;
  int64_t PostWait = 0;
  std::string AudioFile;
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "processor.SipAudioFileResponse",
        .fields = {{.name = "PreWait", .get = [](const Record& r) { return Value::OfInt(self(r).PreWait); }},
                   {.name = "PostWait", .get = [](const Record& r) { return Value::OfInt(self(r).PostWait); }},
                   {.name = "AudioFile", .get = [](const Record& r) { return Value::OfString(self(r).AudioFile); }}},
    };
    return t;
  }

 private:
  static const SipAudioFileResponse& self(const Record& r) { return static_cast<const SipAudioFileResponse&>(r); }
};

struct SipDTMFResponse final : Record {
  int64_t PreWait = 0;
  int64_t PostWait = 0;
  std::string Digits;
  const RecordType& Type() const override {
    static const RecordType t{
        .typeName = "processor.SipDTMFResponse",
        .fields = {{.name = "PreWait", .get = [](const Record& r) { return Value::OfInt(self(r).PreWait); }},
                   {.name = "PostWait", .get = [](const Record& r) { return Value::OfInt(self(r).PostWait); }},
                   {.name = "Digits", .get = [](const Record& r) { return Value::OfString(self(r).Digits); }}},
    };
    return t;
  }

 private:
  static const SipDTMFResponse& self(const Record& r) { return static_cast<const SipDTMFResponse&>(r); }
};

Value MakeSipAudioFileResponse(int64_t preWait, int64_t postWait, std::string audioFile);
Value MakeSipDTMFResponse(int64_t preWait, int64_t postWait, std::string digits);

// True when text is at least one character and each one is a DTMF
// character: 0-9, *, #, A-D in either case.
bool ValidDTMFDigits(std::string_view text);

}  // namespace velmora::processor
