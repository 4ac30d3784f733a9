// WAV files as call audio: the file is read and checked, mixed down to one
// channel, resampled to 8 kHz and encoded as PCMU, one 20 ms frame of 160
// bytes after the other. Runs off the SIP loop thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::module::sip {

constexpr int kCallRate = 8000;
constexpr size_t kFrameSamples = 160;  // 20 ms at 8 kHz
// Larger files are refused: a route's answer must not make the process
// read gigabytes into memory.
constexpr int64_t kMaxAudioFileBytes = 64 << 20;

// Mono audio, samples in [-1, 1].
struct PcmAudio {
  int rate = 0;
  std::vector<float> samples;
};

// Parses a WAV image: PCM 8/16/24/32 bit, IEEE float 32/64 bit, A-law,
// mu-law, also inside WAVE_FORMAT_EXTENSIBLE; any channel count.
Result<PcmAudio> DecodeWav(std::span<const uint8_t> image);

// Windowed-sinc resampling to the given rate (low-passed below both
// Nyquist frequencies).
std::vector<float> Resample(std::span<const float> in, int inRate, int outRate);

// PCMU of the samples, padded with silence to whole frames.
std::vector<uint8_t> EncodePcmu(std::span<const float> samples);

// Reads the file at path as call audio: PCMU frames at 8 kHz. Refuses
// paths with ".." parts, anything that is not a regular file, files above
// kMaxAudioFileBytes and files that are not readable WAV; the errors begin
// with moduleType.
Result<std::vector<uint8_t>> LoadCallAudio(const std::string& moduleType, const std::string& path);

}  // namespace velmora::module::sip
