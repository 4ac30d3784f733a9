/*
 * Turns a WAV file into mu-law bytes for a call. LoadCallAudio runs the chain: it checks the path
 * and the file, reads the bytes, and passes them through DecodeWav, which mixes them to mono
 * floats, Resample, which brings them to kCallRate, and EncodePcmu, which packs them into whole
 * frames. Samples stay within -1 to 1 between the stages. Nothing is kept between calls except the
 * resampling kernel, which is built once.
 */
#include "internal/module/sip/sip-audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora::module::sip {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatAlaw = 6;
constexpr uint16_t kFormatUlaw = 7;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 384000;
constexpr int kMaxChannels = 32;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Undoes the inversion of every other bit, then expands segment and mantissa. 0xAA becomes 0xFF:
// mantissa 240, segment 7, (240 + 264) << 6 = 32256, positive, so about 0.984.
float alawSample(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  if (seg == 0) t += 8;
  else t = (t + 0x108) << (seg - 1);
  return static_cast<float>((a & 0x80) ? t : -t) / 32768.0f;
}

// The bias of 0x84 is added before the shift and taken off after it. 0x80 inverts to 0x7F: (120 +
// 132) << 7 = 32256, less 132 is 32124, about 0.98.
float ulawSample(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<float>((u & 0x80) ? (0x84 - t) : (t - 0x84)) / 32768.0f;
}

Error bad(const std::string& why) { return Error::New(why); }

// Linear PCM to mu-law (G.711), the segment search written out.
uint8_t ulawOf(int pcm) {
  // The clip leaves room for the bias: 32635 + 132 = 32767, so the biased value still fits in 15
  // bits.
  constexpr int kBias = 0x84, kClip = 32635;
  int sign = (pcm >> 8) & 0x80;
  if (sign) pcm = -pcm;
  if (pcm > kClip) pcm = kClip;
  pcm += kBias;
  int exponent = 7;
  // The bias guarantees a set bit at position 7 or above, which the search finds from the top. For
  // 1000 the biased value is 1132, its top bit is 10, so the exponent is 3 and the mantissa 1; the
  // byte is 0xCE, which ulawSample reads back as 988.
  for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1) exponent--;
  int mantissa = (pcm >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

}  // namespace

Result<PcmAudio> DecodeWav(std::span<const uint8_t> image) {
  if (image.size() < 12 || std::memcmp(image.data(), "RIFF", 4) != 0 || std::memcmp(image.data() + 8, "WAVE", 4) != 0) {
    return bad("no RIFF/WAVE header");
  }
  const uint8_t* fmt = nullptr;
  size_t fmtSize = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  size_t pos = 12;
  // Chunks may come in any order and unknown ones are skipped. A chunk header must fit whole,
  // which also keeps avail from wrapping below zero.
  while (pos + 8 <= image.size()) {
    const uint8_t* id = image.data() + pos;
    size_t size = le32(id + 4);
    size_t body = pos + 8;
    size_t avail = image.size() - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size > avail) return bad("truncated fmt chunk");
      fmt = id + 8;
      fmtSize = size;
    } else if (std::memcmp(id, "data", 4) == 0) {
      // Writers that stream often leave the size unset: take what is there.
      data = id + 8;
      dataSize = std::min(size, avail);
      // Data found before the format does not end the walk, since the format may still follow.
      if (fmt) break;
    }
    // A chunk longer than the image ends the walk without an error; what was found before it still
    // counts.
    if (size > avail) break;
    // Chunk bodies are padded to an even length: a 5-byte body at 20 puts the next header at 26.
    pos = body + size + (size & 1);
  }
  if (!fmt || fmtSize < 16) return bad("no fmt chunk");
  if (!data) return bad("no data chunk");
  uint16_t format = le16(fmt);
  int channels = le16(fmt + 2);
  uint32_t rate = le32(fmt + 4);
  int bits = le16(fmt + 14);
  if (format == kFormatExtensible) {
    // The sub-format code and the 14 bytes after it end at offset 40.
    if (fmtSize < 40) return bad("short extensible fmt chunk");
    // The sub-format GUID begins with the plain format code.
    format = le16(fmt + 24);
    static const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0) return bad("unknown extensible sub-format");
  }
  if (channels < 1 || channels > kMaxChannels) return bad("unsupported channel count " + std::to_string(channels));
  if (rate < static_cast<uint32_t>(kMinRate) || rate > static_cast<uint32_t>(kMaxRate)) {
    return bad("unsupported sample rate " + std::to_string(rate));
  }
  int width = 0;
  switch (format) {
    case kFormatPcm:
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return bad("unsupported PCM width " + std::to_string(bits));
      width = bits / 8;
      break;
    case kFormatFloat:
      if (bits != 32 && bits != 64) return bad("unsupported float width " + std::to_string(bits));
      width = bits / 8;
      break;
    case kFormatAlaw:
    case kFormatUlaw:
      if (bits != 8) return bad("unsupported G.711 width " + std::to_string(bits));
      width = 1;
      break;
    default:
      return bad("unsupported encoding " + std::to_string(format));
  }
  // The checks above make both factors at least 1, so the division is defined. It drops a partial
  // last frame: 10 bytes of 16-bit stereo give 2 frames.
  size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  size_t frames = dataSize / frameBytes;
  if (frames == 0) return bad("no samples");
  PcmAudio out;
  out.rate = static_cast<int>(rate);
  out.samples.resize(frames);
  for (size_t f = 0; f < frames; f++) {
    const uint8_t* p = data + f * frameBytes;
    float sum = 0;
    for (int c = 0; c < channels; c++, p += width) {
      float s = 0;
      switch (format) {
        case kFormatPcm:
          // 8-bit PCM is unsigned with silence at 128; the wider forms are signed.
          if (width == 1) s = (static_cast<int>(p[0]) - 128) / 128.0f;
          else if (width == 2) s = static_cast<int16_t>(le16(p)) / 32768.0f;
          else if (width == 3) {
            // The three bytes go to the top of the word so that the arithmetic shift back extends
            // the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
            auto u = static_cast<uint32_t>(p[0] << 8 | p[1] << 16) | static_cast<uint32_t>(p[2]) << 24;
            s = static_cast<float>(static_cast<int32_t>(u) >> 8) / 8388608.0f;
          }
          else s = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
          break;
        case kFormatFloat:
          if (width == 4) {
            uint32_t u = le32(p);
            std::memcpy(&s, &u, 4);
          } else {
            uint64_t u = le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
            double d;
            std::memcpy(&d, &u, 8);
            s = static_cast<float>(d);
          }
          // A NaN would pass through both the average and the clamp and spoil the whole frame.
          if (!std::isfinite(s)) s = 0;
          break;
        case kFormatAlaw:
          s = alawSample(p[0]);
          break;
        default:
          s = ulawSample(p[0]);
      }
      sum += s;
    }
    // Averaging keeps full-scale channels in range; the clamp is for float files, whose samples
    // may exceed 1.
    out.samples[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
  }
  return out;
}

// Each output sample is a weighted sum of the input samples around its position in time. Empty
// input or a rate that is not positive gives an empty result.
std::vector<float> Resample(std::span<const float> in, int inRate, int outRate) {
  if (in.empty() || inRate <= 0 || outRate <= 0) return {};
  if (inRate == outRate) return std::vector<float>(in.begin(), in.end());
  // The kernel: a Blackman-windowed sinc over kZeros zero crossings each
  // side, tabulated at kSteps points per crossing and interpolated.
  constexpr int kZeros = 16;
  constexpr int kSteps = 256;
  static const std::vector<float> kernel = [] {
    // One side is enough because the kernel is symmetric. The two extra entries let a position
    // exactly at the last crossing interpolate with a neighbour.
    std::vector<float> k(kZeros * kSteps + 2);
    for (size_t i = 0; i < k.size(); i++) {
      double x = static_cast<double>(i) / kSteps;  // in zero crossings
      double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      double w = x >= kZeros ? 0.0
                             : 0.42 + 0.5 * std::cos(std::numbers::pi * x / kZeros) +
                                   0.08 * std::cos(2 * std::numbers::pi * x / kZeros);
      k[i] = static_cast<float>(sinc * w);
    }
    return k;
  }();
  const double step = static_cast<double>(inRate) / outRate;  // input samples per output sample
  // Below the lower of the two Nyquist frequencies, with some room.
  const double scale = std::min(1.0, static_cast<double>(outRate) / inRate) * 0.95;
  // Going down in rate widens the kernel: from 48000 to 8000 the scale is about 0.158, so it
  // reaches about 101 input samples each way.
  const double half = kZeros / scale;  // kernel half width in input samples
  // Rounded down, so input shorter than one step gives no output: 3 samples at a step of 6 yield
  // none.
  size_t outCount = static_cast<size_t>(static_cast<double>(in.size()) / step);
  std::vector<float> out(outCount);
  const auto n = static_cast<int64_t>(in.size());
  for (size_t o = 0; o < outCount; o++) {
    double t = static_cast<double>(o) * step;
    // Positions outside the input are left out, which treats them as silence.
    int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - half)));
    int64_t last = std::min<int64_t>(n - 1, static_cast<int64_t>(std::floor(t + half)));
    double acc = 0;
    for (int64_t k = first; k <= last; k++) {
      double pos = std::abs(t - static_cast<double>(k)) * scale * kSteps;
      auto idx = static_cast<size_t>(pos);
      if (idx + 1 >= kernel.size()) continue;
      double frac = pos - static_cast<double>(idx);
      double h = kernel[idx] + (kernel[idx + 1] - kernel[idx]) * frac;
      acc += in[static_cast<size_t>(k)] * h;
    }
    // The weights add up to about 1 / scale, so multiplying by scale restores the level. The clamp
    // catches overshoot near sharp edges.
    out[o] = static_cast<float>(std::clamp(acc * scale, -1.0, 1.0));
  }
  return out;
}

// The last frame is filled up with encoded silence, which is 0xFF in mu-law, not 0. Empty input
// gives no frames.
std::vector<uint8_t> EncodePcmu(std::span<const float> samples) {
  size_t frames = (samples.size() + kFrameSamples - 1) / kFrameSamples;
  std::vector<uint8_t> out(frames * kFrameSamples, ulawOf(0));
  for (size_t i = 0; i < samples.size(); i++) {
    out[i] = ulawOf(static_cast<int>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

Result<std::vector<uint8_t>> LoadCallAudio(const std::string& moduleType, const std::string& path) {
  auto fail = [&](const std::string& why) { return Error::New(moduleType + " audio file " + path + ": " + why); };
  if (path.empty()) return fail("empty path");
  // Compares whole path components, so "a/../b" is refused while "a..b" passes.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return fail("path must not contain \"..\"");
    start = end + 1;
  }
  // Non-blocking so that a FIFO cannot hold the route; only regular files
  // are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the file that is read even
  // if the path is replaced meanwhile. The size limit is checked before the buffer is allocated.
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMaxAudioFileBytes) return fail("larger than " + std::to_string(kMaxAudioFileBytes >> 20) + " MiB");
  std::vector<uint8_t> image(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < image.size()) {
    ssize_t n = ::read(fd, image.data() + got, image.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // The file may have shrunk since fstat; the resize below then drops the unread tail, so its
    // zeros are not decoded as sound.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  image.resize(got);
  auto pcm = DecodeWav(image);
  if (!pcm) return fail("not a readable WAV file: " + pcm.error().Message());
  // Resampling comes before encoding because mu-law codes are not linear and cannot be averaged.
  auto mono = Resample(pcm->samples, pcm->rate, kCallRate);
  return EncodePcmu(mono);
}

}  // namespace velmora::module::sip
