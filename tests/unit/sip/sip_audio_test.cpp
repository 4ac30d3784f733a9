// WAV decoding, resampling and PCMU encoding of call audio, with the
// refusals of files that must never reach a call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "internal/module/sip/sip-audio.hpp"
#include "tests/support/process.hpp"

extern "C" {
#include <rem_g711.h>
}

namespace velmora::module::sip {
namespace {

// Appends the low 16 bits of v, low byte first, as RIFF numbers are stored: 0x1234 becomes 34 12.
// Higher bits fall away in the casts, so callers may pass a wider value.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A WAV image of a sine at freq Hz and amplitude amp on every channel.
std::vector<uint8_t> sineWav(uint16_t format, int bits, int channels, int rate, double seconds, double freq,
                             double amp, bool extensible) {
  // Samples are interleaved: the outer loop walks the frames and the inner one writes the same
  // value s to each channel of a frame. With equal channels, averaging them keeps the amplitude,
  // while adding them up would not.
  std::vector<uint8_t> data;
  auto frames = static_cast<size_t>(rate * seconds);
  for (size_t i = 0; i < frames; i++) {
    double s = amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate);
    for (int c = 0; c < channels; c++) {
      if (format == 3 && bits == 32) {
        float f = static_cast<float>(s);
        // Copying the bytes gives the IEEE bit pattern to write. A cast to uint32_t would convert
        // the number instead, turning 0.5 into 0.
        uint32_t u;
        std::memcpy(&u, &f, 4);
        put32(data, u);
      } else if (format == 3) {
        double d = s;
        uint64_t u;
        std::memcpy(&u, &d, 8);
        // The low word goes first, so the eight bytes of the double come out little-endian.
        put32(data, static_cast<uint32_t>(u));
        put32(data, static_cast<uint32_t>(u >> 32));
      } else if (format == 7) {
        data.push_back(g711_pcm2ulaw(static_cast<int16_t>(s * 32767)));
      } else if (bits == 8) {
        // 8-bit PCM in WAV is unsigned with silence at 128, unlike the wider signed formats. A
        // sample of 0.5 gives lround(63.5) = 64 and is stored as 192.
        data.push_back(static_cast<uint8_t>(std::lround(s * 127) + 128));
      } else if (bits == 16) {
        // The step through int16_t keeps the two's complement pattern of negative samples: -1 is
        // written as FF FF.
        put16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767))));
      } else if (bits == 24) {
        // Full scale is 2^23 - 1, so the value fits in 24 bits and the top byte holds nothing but
        // copies of the sign. That byte can be left out below.
        auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(s * 8388607)));
        data.push_back(static_cast<uint8_t>(v));
        data.push_back(static_cast<uint8_t>(v >> 8));
        data.push_back(static_cast<uint8_t>(v >> 16));
      } else {
        put32(data, static_cast<uint32_t>(static_cast<int32_t>(std::llround(s * 2147483647.0))));
      }
    }
  }
  std::vector<uint8_t> fmt;
  // Bytes per frame over the channels together: six channels of 24 bits give 18. The byte rate
  // further down is this times the frame rate.
  int blockAlign = channels * bits / 8;
  // In the extensible form the tag is 0xFFFE and the real format moves to the start of the
  // sub-format field, so a decoder has to look there to tell PCM from float.
  put16(fmt, extensible ? 0xFFFE : format);
  put16(fmt, static_cast<uint32_t>(channels));
  put32(fmt, static_cast<uint32_t>(rate));
  put32(fmt, static_cast<uint32_t>(rate * blockAlign));
  put16(fmt, static_cast<uint32_t>(blockAlign));
  put16(fmt, static_cast<uint32_t>(bits));
  if (extensible) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
    // sub-format. With it the chunk grows from 16 to 40 bytes.
    put16(fmt, 22);
    put16(fmt, static_cast<uint32_t>(bits));
    put32(fmt, channels == 2 ? 3 : 4);
    // The format number fills the first two bytes of the 16-byte sub-format, and the 14 bytes of
    // tail complete it.
    put16(fmt, format);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), tail, tail + 14);
  }
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  put32(out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, static_cast<uint32_t>(fmt.size()));
  out.insert(out.end(), fmt.begin(), fmt.end());
  // A chunk the reader must step over.
  out.insert(out.end(), {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});
  // The LIST body above is 3 bytes long and carries one pad byte, because RIFF chunks start at
  // even offsets. A reader that skipped just the stated size would look for this id one byte too
  // early.
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Frequency (from zero crossings) and RMS of decoded PCMU.
struct Tone {
  // The frequency is in Hz and the RMS is a fraction of 16-bit full scale, so it compares directly
  // with the amplitude given to sineWav.
  double freq = 0, rms = 0;
};
// Measures the middle of the signal after decoding it with librem. The input must hold more than
// 400 samples, since reading starts at index 400.
Tone analyse(const std::vector<uint8_t>& pcmu) {
  // Skip the filter's edges.
  size_t from = 400, to = pcmu.size() > 800 ? pcmu.size() - 400 : pcmu.size();
  int crossings = 0;
  double sum = 0;
  // Starting from the first measured sample keeps the first pass of the loop from counting a
  // crossing.
  int prev = g711_ulaw2pcm(pcmu[from]);
  for (size_t i = from; i < to; i++) {
    int s = g711_ulaw2pcm(pcmu[i]);
    // Zero counts as positive, so a wave that passes through an exact 0 is counted once and not
    // twice.
    if ((prev < 0) != (s < 0)) crossings++;
    prev = s;
    sum += static_cast<double>(s) * s;
  }
  double secs = static_cast<double>(to - from) / kCallRate;
  // A sine crosses zero twice per cycle. With 8000 samples, 7200 are measured, which is 0.9 s; 440
  // Hz gives about 792 crossings, and 792 / 2 / 0.9 = 440.
  return Tone{crossings / 2.0 / secs, std::sqrt(sum / static_cast<double>(to - from)) / 32768.0};
}

// Sends one 440 Hz sine through decoding, resampling and encoding for a range of sample formats,
// channel counts and rates. The expected result is the same for all rows, so a mistake in scaling,
// byte order or mixing shows up as a wrong pitch or level.
TEST(SipAudio, EncodingsBecomeTheSameTone) {
  struct Case {
    const char* name;
    uint16_t format;
    int bits, channels, rate;
    bool extensible;
  };
  const Case cases[] = {
      {"pcm16 mono 8k", 1, 16, 1, 8000, false},         {"pcm16 stereo 44.1k", 1, 16, 2, 44100, false},
      {"extensible pcm16 stereo 44.1k", 1, 16, 2, 44100, true},
      {"pcm8 mono 11.025k", 1, 8, 1, 11025, false},     {"pcm24 mono 48k", 1, 24, 1, 48000, false},
      {"extensible pcm24 6ch 96k", 1, 24, 6, 96000, true},
      {"pcm32 mono 16k", 1, 32, 1, 16000, false},       {"float32 stereo 22.05k", 3, 32, 2, 22050, false},
      {"extensible float32 mono 32k", 3, 32, 1, 32000, true},
      {"float64 mono 44.1k", 3, 64, 1, 44100, false},   {"mu-law mono 8k", 7, 8, 1, 8000, false},
      {"pcm16 mono 6k (upsampled)", 1, 16, 1, 6000, false},
  };
  for (const auto& c : cases) {
    auto image = sineWav(c.format, c.bits, c.channels, c.rate, 1.0, 440, 0.5, c.extensible);
    auto pcm = DecodeWav(image);
    ASSERT_TRUE(pcm) << c.name << ": " << pcm.error().Message();
    EXPECT_EQ(pcm->rate, c.rate) << c.name;
    auto pcmu = EncodePcmu(Resample(pcm->samples, pcm->rate, kCallRate));
    // The encoder must deliver whole call frames, whatever the length of the input.
    EXPECT_EQ(pcmu.size() % kFrameSamples, 0u);
    EXPECT_NEAR(static_cast<double>(pcmu.size()), 8000.0, 160.0) << c.name;
    Tone t = analyse(pcmu);
    // One crossing more or less moves the result by about 0.56 Hz, so the margin of 4 Hz absorbs a
    // few miscounts near zero.
    EXPECT_NEAR(t.freq, 440, 4) << c.name;
    // The RMS of a sine is its amplitude divided by the square root of two, here about 0.354.
    // Adding two equal channels instead of averaging them would double it.
    EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.02) << c.name;
  }
}

// Content above the call's 4 kHz Nyquist frequency must not fold back into
// the band: a 6 kHz tone at 44.1 kHz comes out as (near) silence.
TEST(SipAudio, ResamplerFiltersWhatTheCallCannotCarry) {
  auto image = sineWav(1, 16, 1, 44100, 1.0, 6000, 0.5, false);
  auto pcm = DecodeWav(image);
  ASSERT_TRUE(pcm);
  // Without the low-pass, 6000 Hz sampled at 8000 Hz would fold to 2000 Hz and keep its RMS of
  // about 0.35.
  auto out = Resample(pcm->samples, pcm->rate, kCallRate);
  double sum = 0;
  // Leaves out 200 samples at both ends, where the filter sees the abrupt start and stop of the
  // tone. Writing i + 200 on the left avoids an unsigned subtraction that could wrap.
  for (size_t i = 200; i + 200 < out.size(); i++) sum += out[i] * out[i];
  double rms = std::sqrt(sum / static_cast<double>(out.size() - 400));
  EXPECT_LT(rms, 0.005);  // below -40 dB of the input
}

// Our mu-law encoder against librem's decoder: every 16-bit value comes
// back within the G.711 quantisation step of its segment.
TEST(SipAudio, PcmuMatchesG711) {
  // The range spans 65534 = 7 * 9362, so steps of 7 land on both extremes and on 0.
  for (int v = -32767; v <= 32767; v += 7) {
    float s = static_cast<float>(v) / 32767.0f;
    auto u = EncodePcmu(std::span<const float>(&s, 1));
    int back = g711_ulaw2pcm(u[0]);
    // Mu-law steps grow with the level, so the allowed error does too: 62 at a value of 1000, with
    // a floor of 8 near zero.
    int step = std::max(8, std::abs(v) / 16);
    ASSERT_LE(std::abs(back - v), step) << v;
  }
  float loud = -1.0f;
  // Full negative scale must saturate at the largest magnitude mu-law can express, 32124, and not
  // wrap to the other sign.
  EXPECT_EQ(g711_ulaw2pcm(EncodePcmu(std::span<const float>(&loud, 1))[0]), -32124);
}

TEST(SipAudio, BadImagesAreRefused) {
  // The plain form has a 16-byte fmt chunk, which fixes the offsets used below: chunk size at 16,
  // format at 20, channels at 22, rate at 24, bits at 34, and the end of fmt at 36.
  auto good = sineWav(1, 16, 1, 8000, 0.1, 440, 0.5, false);
  // Returns a copy of the good image with bytes overwritten in place. The length stays the same,
  // so the patch has to fit inside the image.
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* want;
  };
  // Each patched row breaks one field, so the error can be tied to that field. The bytes are
  // little-endian: 55 00 is 85, and FF FF FF 7F is a chunk size far beyond the end of the image.
  const Case cases[] = {
      {"empty", {}, "no RIFF/WAVE header"},
      {"text", std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}),
       "no RIFF/WAVE header"},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), "no fmt chunk"},
      {"no data", std::vector<uint8_t>(good.begin(), good.begin() + 36), "no data chunk"},
      {"mp3 inside", with(20, {0x55, 0x00}), "unsupported encoding 85"},
      {"12 bit", with(34, {12, 0}), "unsupported PCM width 12"},
      {"no channels", with(22, {0, 0}), "unsupported channel count 0"},
      {"rate 0", with(24, {0, 0, 0, 0}), "unsupported sample rate 0"},
      {"huge fmt size", with(16, {0xFF, 0xFF, 0xFF, 0x7F}), "truncated fmt chunk"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWav(c.image);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // A data chunk cut short plays what is there.
  auto cut = std::vector<uint8_t>(good.begin(), good.end() - 101);
  auto r = DecodeWav(cut);
  ASSERT_TRUE(r);
  // The image held 800 samples in 1600 bytes. Cutting 101 leaves 1499, which is 749 whole samples,
  // and the odd byte is dropped.
  EXPECT_EQ(r->samples.size(), 800u - 51u);
}

TEST(SipAudio, FilesThatMustNotPlay) {
  std::string dir = testing::TempDir();
  std::string wav = dir + "/ok.wav";
  auto image = sineWav(1, 16, 1, 16000, 0.5, 440, 0.5, false);
  testing::WriteFile(wav, std::string(image.begin(), image.end()));
  auto ok = LoadCallAudio("sip.call.server", wav);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Half a second at the call's 8000 samples per second, reached from 8000 samples at 16 kHz.
  EXPECT_EQ(ok->size(), 4000u);

  testing::WriteFile(dir + "/notes.txt", "not audio at all");
  std::string big = dir + "/big.wav";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file to one byte over the limit without writing its content. The file
    // reads as zeros, so the size error expected below shows that the size is judged before the
    // header.
    ASSERT_EQ(::ftruncate(fd, kMaxAudioFileBytes + 1), 0);
    ::close(fd);
  }
  std::string fifo = dir + "/pipe.wav";
  // A plain open for reading would block on a FIFO that has no writer, so a loader that failed to
  // guard against this would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path, want;
  };
  // A failed open is reported without the module prefix, while the other refusals carry it. The
  // path with ".." must fail for its spelling, not with the error of a missing file.
  const Case cases[] = {
      {dir + "/missing.wav", "open " + dir + "/missing.wav: No such file or directory"},
      {dir + "/notes.txt", "sip.call.server audio file " + dir + "/notes.txt: not a readable WAV file: no RIFF/WAVE header"},
      {big, "sip.call.server audio file " + big + ": larger than 64 MiB"},
      {fifo, "sip.call.server audio file " + fifo + ": not a regular file"},
      {"/dev/zero", "sip.call.server audio file /dev/zero: not a regular file"},
      {dir, "sip.call.server audio file " + dir + ": not a regular file"},
      {dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/ok.wav",
       "sip.call.server audio file " + dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/ok.wav: path must not contain \"..\""},
      {"", "sip.call.server audio file : empty path"},
  };
  for (const auto& c : cases) {
    auto r = LoadCallAudio("sip.call.server", c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace velmora::module::sip
