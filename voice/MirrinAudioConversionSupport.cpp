/*
 * Turns device audio buffers into 16 kHz mono 16-bit bytes, wraps such bytes in a 44-byte WAV
 * header, and collects them for one upload under a byte cap. convert keys its resampler on the
 * buffer format's settings description. When that description changes, it drains the old resampler
 * before building a new one. It sizes one output buffer per input from outputFrameCapacity and
 * offers the input exactly once. drain and drainInto pull what the resampler still holds by
 * reporting end of stream, then reset it. The accumulator appends only what fits under its even
 * cap and logs the first cut once.
 */
#include "voice/MirrinAudioConversionSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/base/Error.h"
#include "platform/base/Logger.h"

namespace velmo {

MirrinPCM16AudioConverter::MirrinPCM16AudioConverter()
    : MirrinPCM16AudioConverter(&AudioConverter::make) {}

MirrinPCM16AudioConverter::MirrinPCM16AudioConverter(ConverterFactory makeConverter)
    : makeConverter_(std::move(makeConverter)) {}

// The result is the output buffer size convert allocates for one input buffer, so 0 means no
// buffer is made and nothing is sent.
std::uint32_t MirrinPCM16AudioConverter::outputFrameCapacity(std::uint32_t inputFrames, double inputSampleRate, double targetSampleRate) {
    if (!std::isfinite(inputSampleRate) || inputSampleRate <= 0) return 0;
    // The rate ratio, rounded up, plus 32 frames of slack; for example, 1024 frames from 48 kHz
    // give ceil(341.33) = 342, plus 32 = 374, and 1024 frames from 44.1 kHz give ceil(371.5) =
    // 372, plus 32 = 404.
    const double frames = std::ceil(double(inputFrames) * (targetSampleRate / inputSampleRate)) + 32;
    // A non-finite result (such as an infinite target rate) or one beyond what an AudioPCMBuffer
    // can hold also yields 0 rather than an overflowing cast.
    if (!std::isfinite(frames) || frames > double(AudioPCMBuffer::maximumFrameCapacity)) return 0;
    return std::uint32_t(frames);
}

MirrinPCM16Data MirrinPCM16AudioConverter::convert(const AudioPCMBuffer& buffer) {
    MirrinPCM16Data out;
    // Buffers whose formats have equal settings descriptions share one resampler, and its filter
    // state carries over from one buffer to the next.
    const std::string key = buffer.format().settingsDescription();
    // The first buffer has no stored description, so it also takes this path, where drainInto has
    // nothing to drain yet.
    if (!currentInputFormatDescription_ || *currentInputFormatDescription_ != key) {
        // A device switch: what the old resampler held comes first.
        drainInto(out);
        // A missing factory or a null result leaves audioConverter_ empty, but the description is
        // still stored, so later buffers of the same format return early without asking the
        // factory again.
        audioConverter_ = makeConverter_ ? makeConverter_(buffer.format(), targetAudioFormat_) : nullptr;
        currentInputFormatDescription_ = key;
    }
    // At this point out may already hold the samples drained from the previous resampler.
    if (!audioConverter_) return out;

    const std::uint32_t capacity = outputFrameCapacity(buffer.frameLength(), buffer.format().sampleRate, targetAudioFormat_.sampleRate);
    auto output = capacity > 0 ? AudioPCMBuffer::make(targetAudioFormat_, capacity) : nullptr;
    if (!output) return {};

    // The input callback hands over the buffer once, then answers noDataNow rather than
    // endOfStream, so the converter returns with what it produced and keeps its look-ahead state
    // for the next call.
    bool consumed = false;
    const auto status = audioConverter_->convert(*output, [&](AudioConverterInputStatus& inputStatus) -> const AudioPCMBuffer* {
        if (consumed) {
            inputStatus = AudioConverterInputStatus::noDataNow;
            return nullptr;
        }
        consumed = true;
        inputStatus = AudioConverterInputStatus::haveData;
        return &buffer;
    });
    // On an error, only what was drained at a format switch is returned.
    if (status == AudioConverterOutputStatus::error) return out;

    const std::uint8_t* data = output->bufferData(0);
    // Two bytes per frame for the mono int16 target; for example, 342 output frames become 684
    // bytes.
    const std::size_t byteCount = std::size_t(targetAudioFormat_.bytesPerFrame()) * output->frameLength();
    if (!data || byteCount == 0) return out;
    // The new samples go after any drained ones, so the old format's tail comes first.
    out.insert(out.end(), data, data + byteCount);
    return out;
}

MirrinPCM16Data MirrinPCM16AudioConverter::drain() {
    MirrinPCM16Data out;
    drainInto(out);
    return out;
}

// The end-of-stream callback is given on every pass.
void MirrinPCM16AudioConverter::drainInto(MirrinPCM16Data& out) {
    if (!audioConverter_) return;
    // Enough room for any resampler's look-ahead in one go; the loop covers a longer one.
    constexpr std::uint32_t capacity = 4096;
    auto output = AudioPCMBuffer::make(targetAudioFormat_, capacity);
    if (!output) return;
    // The loop stops on an error, on any status other than haveData, or on a pass that produced no
    // frames.
    for (;;) {
        const auto status = audioConverter_->convert(*output, [](AudioConverterInputStatus& inputStatus) -> const AudioPCMBuffer* {
            inputStatus = AudioConverterInputStatus::endOfStream;
            return nullptr;
        });
        if (status == AudioConverterOutputStatus::error) break;
        const std::uint8_t* data = output->bufferData(0);
        const std::size_t byteCount = std::size_t(targetAudioFormat_.bytesPerFrame()) * output->frameLength();
        if (data && byteCount > 0) out.insert(out.end(), data, data + byteCount);
        if (status != AudioConverterOutputStatus::haveData || output->frameLength() == 0) break;
    }
    // The reset runs however the loop ended, so the next convert starts a new stream with the same
    // resampler.
    audioConverter_->reset();
}

namespace {
// Writes the header fields in place, little-endian, at increasing offsets.
struct HeaderWriter {
    // The write cursor; the caller must provide enough room for every field written.
    std::uint8_t* at;
    // Copies exactly four characters, without the terminating nul.
    void tag(const char* t) {
        std::memcpy(at, t, 4);
        at += 4;
    }
    // Least significant byte first.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) *at++ = std::uint8_t(v >> (8 * i));
    }
    void u16(std::uint16_t v) {
        *at++ = std::uint8_t(v);
        *at++ = std::uint8_t(v >> 8);
    }
};
}  // namespace

std::vector<std::uint8_t> makeWAVData(const MirrinPCM16Data& pcmData, std::uint32_t sampleRate, std::uint16_t channels,
                                      std::uint16_t bitsPerSample) {
    // The check precedes the 32-bit cast below, so n is never truncated and 36 + n cannot wrap.
    if (pcmData.size() > maximumWAVDataByteCount) throw MessageError("MirrinAudioConversion", "the recording is too long for a WAV file.");
    const auto n = std::uint32_t(pcmData.size());
    std::vector<std::uint8_t> out(44 + pcmData.size());
    HeaderWriter w{out.data()};
    w.tag("RIFF");
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data, so
    // 32000 data bytes give 32036.
    w.u32(36 + n);
    w.tag("WAVE");
    w.tag("fmt ");
    // The fmt chunk is 16 bytes, and format tag 1 marks uncompressed PCM.
    w.u32(16);
    w.u16(1);
    w.u16(channels);
    w.u32(sampleRate);
    // The byte rate is widened to 64 bits before multiplying; 44100 Hz, 2 channels and 16 bits
    // give 176400.
    w.u32(std::uint32_t(std::uint64_t(sampleRate) * channels * bitsPerSample / 8));
    // Block align is bytes per frame: 2 channels × 16 bits / 8 = 4.
    w.u16(std::uint16_t(std::uint32_t(channels) * bitsPerSample / 8));
    w.u16(bitsPerSample);
    w.tag("data");
    w.u32(n);
    // Skipped for empty input, whose data pointer need not be usable.
    if (n > 0) std::memcpy(out.data() + 44, pcmData.data(), n);
    return out;
}

// The cap is clipped to the WAV limit and then rounded down to an even count, so it ends on a
// whole 16-bit sample; a requested 11 becomes 10.
MirrinPCM16AudioAccumulator::MirrinPCM16AudioAccumulator(std::size_t maximumByteCount)
    : maximumByteCount_(std::min<std::size_t>(maximumByteCount, maximumWAVDataByteCount) & ~std::size_t(1)) {}

bool MirrinPCM16AudioAccumulator::append(const MirrinPCM16Data& bytes) {
    // Cannot underflow, because data_ is never allowed past maximumByteCount_.
    const std::size_t room = maximumByteCount_ - data_.size();
    const std::size_t taken = std::min(bytes.size(), room);
    const std::size_t needed = data_.size() + taken;
    if (needed > data_.capacity()) {
        // Grows by half rather than doubling, and never past the cap: while a recording is
        // being copied into its upload, the slack left in this buffer is held too.
        data_.reserve(std::min(std::max(needed, data_.capacity() + data_.capacity() / 2), maximumByteCount_));
    }
    // An append that exactly fills the remaining room still returns true.
    if (bytes.size() <= room) {
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return true;
    }
    // Only the prefix that fits is copied; once room is 0, every later append copies nothing and
    // returns false.
    data_.insert(data_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(room));
    // Logs once per recording; only clear resets the flag.
    if (!reachedLimit_) {
        reachedLimit_ = true;
        logLine("⚠️ Transcription: recording reached its limit of " + std::to_string(maximumByteCount_) +
                " bytes of audio, later audio is left out");
    }
    return false;
}

void MirrinPCM16AudioAccumulator::clear() {
    data_.clear();
    reachedLimit_ = false;
}

// The storage is moved out and replaced by an empty vector; reachedLimit_ is left as it was.
MirrinPCM16Data MirrinPCM16AudioAccumulator::take() { return std::exchange(data_, MirrinPCM16Data()); }

}  // namespace velmo
