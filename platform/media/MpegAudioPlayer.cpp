/*
 * Plays an MPEG audio clip held in memory. The constructor decodes up to the first audio frame to
 * learn its rate and channels. play starts a thread that decodes the rest frame by frame, scales
 * it by the volume and writes it to a PulseAudio stream. When no stream opens, or only null output
 * is allowed, it writes to a silent output that waits for the same time instead. stop sets a flag
 * under the wait mutex, wakes that wait and joins the thread. A clip played to the end is decoded
 * afresh by the next play.
 */
#include "platform/media/MpegAudioPlayer.h"

#include <mpg123.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/base/WholeFile.h"

namespace velmo {

namespace {

// mpg123_init is process-wide library setup, so call_once runs it once however many decoders open,
// on whichever thread comes first.
void initDecoderLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

// Where decoded samples go. `write` blocks for about as long as the samples take to play.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual void write(const std::int16_t* samples, std::size_t frames) = 0;
    virtual void drain() = 0;
    // Drops what is buffered but not yet heard (after a stop).
    virtual void flush() {}
};

class PulseOutput : public AudioOutput {
public:
    // Returns null when the stream cannot be created, so run falls back to silent output. An empty
    // server or sink string passes null, which selects the server's default.
    static std::unique_ptr<PulseOutput> open(const AudioOutputOptions& options, int rate, int channels) {
        pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
        // A short buffer keeps stop prompt.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // The target length is 100 ms of audio in bytes, for example 44100 Hz stereo 16-bit gives
        // 17640 bytes; the fields set to -1 are left to the server.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100 * 1000, &spec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_simple* s = pa_simple_new(options.pulseServer.empty() ? nullptr : options.pulseServer.c_str(), "Velmo", PA_STREAM_PLAYBACK,
                                     options.sink.empty() ? nullptr : options.sink.c_str(), "speech", &spec, nullptr, &attr, &error);
        if (!s) return nullptr;
        return std::unique_ptr<PulseOutput>(new PulseOutput(s, channels));
    }
    ~PulseOutput() override { pa_simple_free(stream_); }
    void write(const std::int16_t* samples, std::size_t frames) override {
        int error = 0;
        // frames counts sample frames, so the byte count is frames × channels × 2: 1152 stereo
        // frames are 4608 bytes.
        pa_simple_write(stream_, samples, frames * channels_ * sizeof(std::int16_t), &error);
    }
    void drain() override {
        int error = 0;
        pa_simple_drain(stream_, &error);
    }
    void flush() override {
        int error = 0;
        pa_simple_flush(stream_, &error);
    }

private:
    PulseOutput(pa_simple* s, int channels)
        : stream_(s),
          channels_(channels) {}
    pa_simple* stream_;
    int channels_;
};

// No sound: waits as long as the samples would take to play, on the monotonic clock.
class NullOutput : public AudioOutput {
public:
    NullOutput(int rate, std::mutex& mutex, std::condition_variable& cv, const std::atomic<bool>& stop)
        : rate_(rate),
          mutex_(mutex),
          cv_(cv),
          stop_(stop),
          next_(std::chrono::steady_clock::now()) {}
    void write(const std::int16_t*, std::size_t frames) override {
        // next_ adds each write's duration to the previous due time rather than to now, so waits
        // do not drift: 1152 frames at 48000 Hz add 24 ms.
        next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(double(frames) / rate_));
        std::unique_lock lock(mutex_);
        // Returns at the due time, or early once the stop flag is set; stop sets the flag under
        // this same mutex before notifying, so the wake-up cannot be lost.
        cv_.wait_until(lock, next_, [&] { return stop_.load(); });
    }
    void drain() override {}

private:
    int rate_;
    std::mutex& mutex_;
    std::condition_variable& cv_;
    const std::atomic<bool>& stop_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace

// Decodes the clip held in memory, frame by frame, as 16-bit samples.
struct MpegAudioPlayer::Decoder {
    mpg123_handle* handle = nullptr;
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> pending;  // decoded while probing, not yet played

    ~Decoder() {
        if (handle) mpg123_delete(handle);
    }

    // Opens `data` and decodes up to its first audio frame; false when there is none.
    bool open(const std::string& data) {
        initDecoderLibrary();
        int error = 0;
        handle = mpg123_new(nullptr, &error);
        if (!handle) return false;
        mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
        // After every output format is cleared, each supported rate is allowed again with mono or
        // stereo signed 16-bit only, so decodeFrame may read each frame as int16 samples.
        mpg123_format_none(handle);
        const long* rates = nullptr;
        std::size_t count = 0;
        mpg123_rates(&rates, &count);
        for (std::size_t i = 0; i < count; ++i) mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        if (mpg123_open_feed(handle) != MPG123_OK) return false;
        // The whole clip is fed at once, so NEED_MORE later means the data is used up.
        if (mpg123_feed(handle, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != MPG123_OK) return false;
        for (;;) {
            std::size_t frames = 0;
            const std::int16_t* samples = nullptr;
            int result = decodeFrame(samples, frames);
            // NEW_FORMAT only records rate and channels. Any other non-OK result, such as running
            // out of data before any audio frame, makes open fail.
            if (result == MPG123_NEW_FORMAT) continue;
            if (result != MPG123_OK) return false;
            if (frames == 0) continue;
            // The frame's samples live in mpg123's buffer only until the next decode, so they are
            // copied for run to play first.
            pending.assign(samples, samples + frames * channels);
            return rate > 0 && channels > 0;
        }
    }

    // One frame's samples (valid until the next call), or a non-OK mpg123 result.
    int decodeFrame(const std::int16_t*& samples, std::size_t& frames) {
        off_t number = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        int result = mpg123_decode_frame(handle, &number, &audio, &bytes);
        if (result == MPG123_NEW_FORMAT) {
            long r = 0;
            int ch = 0, enc = 0;
            mpg123_getformat(handle, &r, &ch, &enc);
            rate = static_cast<int>(r);
            channels = ch;
            return result;
        }
        if (result != MPG123_OK) return result;
        samples = reinterpret_cast<const std::int16_t*>(audio);
        // Before any format is known, channels is 0 and no frames are reported. Otherwise 4608
        // bytes of stereo are 2304 samples, or 1152 frames.
        frames = channels > 0 ? bytes / sizeof(std::int16_t) / channels : 0;
        return MPG123_OK;
    }
};

MpegAudioPlayer::MpegAudioPlayer(std::string data, AudioOutputOptions options)
    : data_(std::move(data)),
      options_(std::move(options)) {
    decoder_ = std::make_unique<Decoder>();
    // rate_ and channels_ fix the output format for every later play, including replays with a
    // fresh decoder.
    if (!decoder_->open(data_)) throw AudioPlayerError::notAudioData();
    rate_ = decoder_->rate;
    channels_ = decoder_->channels;
}

// The thread runs on this object, so it must be joined before the members go away.
MpegAudioPlayer::~MpegAudioPlayer() { stop(); }

void MpegAudioPlayer::setVolume(float volume) { volume_.store(std::clamp(volume, 0.0f, 1.0f)); }

bool MpegAudioPlayer::play() {
    // A play while playing succeeds without doing anything. A finished or stopped thread is joined
    // before thread_ is reassigned, because assigning to a joinable std::thread terminates the
    // program.
    if (playing_.load()) return true;
    joinThread();
    if (atEnd_.load()) {
        // Played to the end before: start again from the beginning.
        auto fresh = std::make_unique<Decoder>();
        if (!fresh->open(data_)) return false;
        decoder_ = std::move(fresh);
        atEnd_ = false;
        framesPlayed_ = 0;
    }
    // After a stop, atEnd_ stays false, so the kept decoder resumes where it was.
    stopRequested_ = false;
    playing_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void MpegAudioPlayer::stop() {
    {
        // Setting the flag while holding waitMutex_ keeps it from landing between NullOutput's
        // predicate check and its wait.
        std::lock_guard lock(waitMutex_);
        stopRequested_ = true;
    }
    waitCv_.notify_all();
    joinThread();
    // Cleared here because run returns on a stop without clearing playing_.
    playing_ = false;
}

void MpegAudioPlayer::joinThread() {
    if (thread_.joinable()) thread_.join();
}

void MpegAudioPlayer::run() {
    std::unique_ptr<AudioOutput> output;
    if (!options_.nullOutputOnly) output = PulseOutput::open(options_, rate_, channels_);
    usedSoundServer_ = output != nullptr;
    // The silent output shares the stop flag, mutex and condition variable, so stop cuts its wait
    // short.
    if (!output) output = std::make_unique<NullOutput>(rate_, waitMutex_, waitCv_, stopRequested_);

    std::vector<std::int16_t> scaled;
    auto emit = [&](const std::int16_t* samples, std::size_t frames) {
        float v = volume_.load();
        const std::int16_t* out = samples;
        // At full volume the decoded samples are written unchanged. Below that they are copied and
        // scaled, truncating toward zero, so at 0.5 a sample of 1001 becomes 500.
        if (v < 1.0f) {
            scaled.assign(samples, samples + frames * channels_);
            for (auto& s : scaled) s = static_cast<std::int16_t>(static_cast<float>(s) * v);
            out = scaled.data();
        }
        output->write(out, frames);
        framesPlayed_ += frames;
    };

    if (!decoder_->pending.empty()) {
        auto pending = std::move(decoder_->pending);
        // A moved-from vector is only valid, not necessarily empty, so it is cleared so that a
        // later resume does not play the probed frame again.
        decoder_->pending.clear();
        emit(pending.data(), pending.size() / channels_);
    }
    bool failed = false;
    while (!stopRequested_.load()) {
        const std::int16_t* samples = nullptr;
        std::size_t frames = 0;
        int result = decoder_->decodeFrame(samples, frames);
        if (result == MPG123_NEW_FORMAT) {
            // A repeated format with the same rate and channels is skipped. A different one ends
            // as a failure, because the output was opened for the first format.
            if (decoder_->rate != rate_ || decoder_->channels != channels_) {
                failed = true;  // a clip that changes format mid-way is not played on
                break;
            }
            continue;
        }
        if (result == MPG123_NEED_MORE || result == MPG123_DONE) break;  // all data decoded
        if (result != MPG123_OK) {
            failed = true;
            break;
        }
        if (frames > 0) emit(samples, frames);
    }
    // A stop drops the buffered audio and returns without setting atEnd_ or notifying.
    if (stopRequested_.load()) {
        output->flush();
        return;
    }
    // Drain waits until queued audio has played before reporting; atEnd_ makes the next play start
    // over.
    output->drain();
    atEnd_ = true;
    playing_ = false;
    notifyFinished(!failed);
}

std::shared_ptr<AudioPlayer> MpegAudioPlayerFactory::playerWithData(std::string data) {
    return std::make_shared<MpegAudioPlayer>(std::move(data), options_);
}

std::shared_ptr<AudioPlayer> MpegAudioPlayerFactory::playerWithContentsOfFile(const std::string& path) {
    FileReadFailure failure;
    auto contents = readWholeFile(path, &failure);
    // A file that could not be opened and one that opened but could not be read raise distinct
    // errors.
    if (!contents && failure.opening) throw AudioPlayerError::fileNotOpened(path);
    if (!contents) throw AudioPlayerError(AudioPlayerError::unreadableFile, "The file \"" + path + "\" could not be read.");
    return playerWithData(std::move(*contents));
}

}  // namespace velmo
