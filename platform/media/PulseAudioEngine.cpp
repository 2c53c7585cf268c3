#include "platform/media/PulseAudioEngine.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "platform/base/Error.h"
#include "platform/media/PulseAudioSourceMonitor.h"

namespace velmo {

namespace {
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
// The longest a stop waits for the audio captured before it: a server that stalls longer ends the
// run with what has arrived.
constexpr pa_usec_t kEndingTimeout = PA_USEC_PER_SEC / 2;
const char* kErrorDomain = "PulseAudioEngine";
}  // namespace

struct PulseAudioEngine::Capture {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* timer = nullptr;
    std::string sourceName;
    std::uint32_t bufferSize = 1024;
    AudioFormat format;
    bool ofSource = false;  // opened in the source's own format, not a tap's
    // Under the loop's lock (written by the engine's thread, read by the audio thread).
    AudioEngineFailureHandler onFailure;  // of the current start
    std::atomic<bool> capturing{false};  // started and uncorked: what the source records reaches the tap
    bool opened = false;  // the stream was ready at least once
    std::atomic<bool> failed{false};
    std::vector<float> pending;  // interleaved frames not yet handed to the tap
    std::uint64_t framesRead = 0;  // taken from the stream in this run, `pending` included
    // A stop that waits for what was captured before it: until the stream's latency is known the
    // tap gets nothing (it would get audio from after the stop), then the frames up to
    // `endFrame` (counted like `framesRead`), then `onEnded` runs.
    std::atomic<bool> ending{false};
    pa_usec_t endingRequestedAt = 0;
    std::uint64_t framesReadAtEndingRequest = 0;
    std::optional<std::uint64_t> endFrame;
    std::function<void()> onEnded;
    pa_operation* timingUpdate = nullptr;
    pa_time_event* endingTimer = nullptr;
    std::shared_ptr<std::mutex> tapMutex;
    std::shared_ptr<std::shared_ptr<const Tap>> tap;

    ~Capture() {
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        clearTimer();
        clearEnding();
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    void clearTimer() {
        if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
        timer = nullptr;
    }
    void clearEnding() {
        if (endingTimer) pa_threaded_mainloop_get_api(loop)->time_free(endingTimer);
        endingTimer = nullptr;
        if (timingUpdate) {
            pa_operation_cancel(timingUpdate);
            pa_operation_unref(timingUpdate);
            timingUpdate = nullptr;
        }
        ending = false;
        endFrame.reset();
        onEnded = nullptr;
    }

    bool matches(const AudioFormat& wantedFormat, std::uint32_t wantedBufferSize) const {
        return !failed && format == wantedFormat && bufferSize == wantedBufferSize;
    }

    // With the loop locked.
    void setCorked(bool corked) {
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;  // uncorked once ready, if capturing
        if (pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
        // What was recorded before the cork is not for the next start.
        if (corked) {
            if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr)) pa_operation_unref(op);
        }
    }

    // The engine's thread: the stream records from now on, or (false) it has failed already. A
    // run still ending ends first, without its call.
    bool begin(AudioEngineFailureHandler handler) {
        pa_threaded_mainloop_lock(loop);
        const bool usable = !failed;
        if (usable) {
            if (ending) endNow();
            onFailure = std::move(handler);
            framesRead = 0;
            capturing = true;
            setCorked(false);
        }
        pa_threaded_mainloop_unlock(loop);
        return usable;
    }

    // With the loop locked: corks the stream and keeps it for the next start.
    void endNow() {
        // Not capturing before no longer ending: isRunning reads the two the other way round, so
        // it never sees a run that is ending as still capturing.
        capturing = false;
        clearEnding();
        onFailure = nullptr;
        pending.clear();
        if (!failed) setCorked(true);
    }

    // The engine's thread. Nothing reaches the tap once this returns (the read callback runs with
    // the loop locked).
    void end() {
        pa_threaded_mainloop_lock(loop);
        endNow();
        pa_threaded_mainloop_unlock(loop);
    }

    // The engine's thread: ends the run once what the source captured up to now has been read
    // (false), or at once (true) when nothing can still come.
    bool endAfterCapturedAudio(std::function<void()> delivered) {
        pa_threaded_mainloop_lock(loop);
        const bool now = failed || !capturing || ending || !stream || pa_stream_get_state(stream) != PA_STREAM_READY;
        if (now) {
            endNow();
        } else {
            ending = true;
            onEnded = std::move(delivered);
            endingRequestedAt = pa_rtclock_now();
            framesReadAtEndingRequest = framesRead;
            // How much the server and the source still hold, measured now rather than from timing
            // data of a while ago.
            timingUpdate = pa_stream_update_timing_info(stream, onTimingInfo, this);
            if (!timingUpdate) endFrame = endFrameWithoutTiming();
            endingTimer = pa_context_rttime_new(context, endingRequestedAt + kEndingTimeout, onEndingTimeout, this);
            if (endFrame) finishEndingIfComplete();
        }
        pa_threaded_mainloop_unlock(loop);
        return now;
    }

    // Audio thread: the stream's latency says how many frames beyond those read so far were
    // captured up to the stop; those come, later ones are left out.
    static void onTimingInfo(pa_stream* s, int success, void* userdata) {
        auto* self = static_cast<Capture*>(userdata);
        if (self->timingUpdate) pa_operation_unref(self->timingUpdate);
        self->timingUpdate = nullptr;
        if (!self->ending || self->endFrame) return;
        pa_usec_t latency = 0;
        int negative = 0;
        if (success && pa_stream_get_latency(s, &latency, &negative) == 0) {
            // The latency holds for the moment the answer came; the stop was a little earlier.
            const double since = double(pa_rtclock_now() - self->endingRequestedAt);
            const double ahead = (negative ? -double(latency) : double(latency)) - since;
            const double captured = double(self->framesRead) + ahead * double(self->format.sampleRate) / double(PA_USEC_PER_SEC);
            const double delivered = double(self->framesRead - self->pendingFrames());
            self->endFrame = std::uint64_t(std::llround(std::max(captured, delivered)));
        } else {
            self->endFrame = self->endFrameWithoutTiming();
        }
        self->finishEndingIfComplete();
    }
    static void onEndingTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
        auto* self = static_cast<Capture*>(userdata);
        api->time_free(event);
        self->endingTimer = nullptr;
        if (!self->ending) return;
        if (!self->endFrame) self->endFrame = self->endFrameWithoutTiming();
        self->finishEnding();
    }

    // Without the stream's latency: about one fragment, as much as the server holds back.
    std::uint64_t endFrameWithoutTiming() const { return framesReadAtEndingRequest + bufferSize; }

    std::uint64_t pendingFrames() const { return format.channelCount ? pending.size() / format.channelCount : 0; }

    void finishEndingIfComplete() {
        if (ending && endFrame && framesRead >= *endFrame) finishEnding();
    }

    // Audio thread, with the loop locked: the frames up to the end reach the tap, the last ones
    // as a shorter buffer; then the stream is corked for the next start and the stop hears it.
    void finishEnding() {
        deliver(endFrame, true);
        auto delivered = std::move(onEnded);
        endNow();
        if (delivered) delivered();
    }

    // Audio thread: reports the first failure of a started run and ends it. A stream that fails
    // while it is only prepared is opened afresh by the next start. A run that was ending ends
    // with what had arrived; the stop came first, so there is nothing to report.
    void fail(const std::string& what, int code) {
        if (failed.exchange(true)) return;
        clearTimer();
        if (stream) pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (ending) {
            if (!endFrame) endFrame = endFrameWithoutTiming();
            finishEnding();
            return;
        }
        if (capturing && onFailure) onFailure(std::make_exception_ptr(Error(kErrorDomain, code == 0 ? PA_ERR_UNKNOWN : code, what)));
    }

    void failWithContextError(const std::string& what) {
        const int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
        fail(what + ": " + pa_strerror(code), code);
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Capture*>(userdata);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                self->openStream();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->failWithContextError(self->opened ? "the sound server went away while recording"
                                                        : "couldn't connect to the sound server");
                break;
            default:
                break;
        }
    }
    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<Capture*>(userdata);
        switch (pa_stream_get_state(s)) {
            case PA_STREAM_READY:
                self->opened = true;
                self->clearTimer();
                if (self->capturing) self->setCorked(false);  // started while the stream was connecting
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
                self->failWithContextError(self->opened ? "the microphone went away while recording" : "couldn't open the microphone");
                break;
            default:
                break;
        }
    }
    static void onTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
        auto* self = static_cast<Capture*>(userdata);
        api->time_free(event);
        self->timer = nullptr;
        if (!self->opened) self->fail("couldn't open the microphone: the sound server did not answer", PA_ERR_TIMEOUT);
    }

    static void onRead(pa_stream* s, size_t, void* userdata) { static_cast<Capture*>(userdata)->read(s); }

    void read(pa_stream* s) {
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            // Audio still on its way when the stream was corked is dropped.
            if (data && capturing) {
                const float* samples = static_cast<const float*>(data);
                const std::size_t count = bytes / sizeof(float);
                pending.insert(pending.end(), samples, samples + count);
                framesRead += count / format.channelCount;
            }
            pa_stream_drop(s);
        }
        if (!capturing) return;
        if (ending) {
            // Until the stream's latency is known, what came may be from after the stop.
            if (!endFrame) return;
            if (framesRead >= *endFrame) return finishEnding();
        }
        deliver(endFrame);
    }

    // Hands the pending frames to the tap in buffers of the tap's size, none past `end` (counted
    // like `framesRead`); with `all`, the rest up to there as one shorter buffer too.
    void deliver(std::optional<std::uint64_t> end, bool all = false) {
        const std::uint32_t channels = format.channelCount;
        const std::uint64_t firstPending = framesRead - pendingFrames();
        std::uint64_t available = pendingFrames();
        if (end) available = *end > firstPending ? std::min<std::uint64_t>(available, *end - firstPending) : 0;
        std::size_t offset = 0;  // in frames
        while (available - offset >= bufferSize || (all && available > offset)) {
            const auto frames = std::uint32_t(std::min<std::uint64_t>(bufferSize, available - offset));
            auto buffer = AudioPCMBuffer::make(format, bufferSize);
            if (!buffer) break;
            for (std::uint32_t c = 0; c < channels; ++c) {
                float* out = buffer->floatChannelData(c);
                for (std::uint32_t i = 0; i < frames; ++i) out[i] = pending[(offset + i) * channels + c];
            }
            buffer->setFrameLength(frames);
            offset += frames;
            std::shared_ptr<const Tap> current;
            {
                std::lock_guard lock(*tapMutex);
                current = *tap;
            }
            if (current && current->block) current->block(buffer);
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset * channels));
    }

    // Audio thread, with the loop locked: connects the context; the rest follows its state.
    void open() {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        context = pa_context_new(api, "velmo");
        if (!context) return fail("couldn't connect to the sound server", PA_ERR_INTERNAL);
        pa_context_set_state_callback(context, onContextState, this);
        timer = pa_context_rttime_new(context, pa_rtclock_now() + kConnectTimeout, onTimeout, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            failWithContextError("couldn't connect to the sound server");
    }

    void openStream() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(format.sampleRate), std::uint8_t(format.channelCount)};
        stream = pa_stream_new(context, "velmo microphone", &spec, nullptr);
        if (!stream) return failWithContextError("couldn't open the microphone");
        pa_stream_set_state_callback(stream, onStreamState, this);
        pa_stream_set_read_callback(stream, onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(-1);
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = bufferSize * std::uint32_t(sizeof(float)) * format.channelCount;
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (capturing ? 0 : PA_STREAM_START_CORKED));
        if (pa_stream_connect_record(stream, sourceName.empty() ? nullptr : sourceName.c_str(), &attr, flags) < 0)
            failWithContextError("couldn't open the microphone");
    }
};

PulseAudioEngine::PulseAudioEngine(std::string sourceName, std::shared_ptr<PulseAudioSourceMonitor> monitor)
    : sourceName_(std::move(sourceName)),
      monitor_(std::move(monitor)) {}

PulseAudioEngine::~PulseAudioEngine() = default;

AudioFormat PulseAudioEngine::inputFormat() {
    // A source may change its rate after the stream was readied (a sink takes a new stream's
    // rate while idle); the server resamples for the stream, and a tap in the stream's format
    // keeps it, instead of the press waiting for a new connection.
    if (capture_ && capture_->ofSource && !capture_->failed) return capture_->format;
    return sourceFormat();
}

AudioFormat PulseAudioEngine::sourceFormat() const {
    auto source = monitor_->snapshot().source(sourceName_);
    if (!source || source->sampleRate == 0 || source->channelCount == 0) return AudioFormat::float32Planar(0, 0);
    return AudioFormat::float32Planar(source->sampleRate, source->channelCount);
}

void PulseAudioEngine::installTap(std::uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
    auto tap = std::make_shared<const Tap>(Tap{bufferSize, format, std::move(block)});
    std::lock_guard lock(*tapMutex_);
    *tap_ = std::move(tap);
}

void PulseAudioEngine::removeTap() {
    std::shared_ptr<const Tap> old;
    std::lock_guard lock(*tapMutex_);
    old = std::move(*tap_);
    tap_->reset();
}

bool PulseAudioEngine::isRunning() const {
    return capture_ != nullptr && !capture_->ending && capture_->capturing && !capture_->failed.load();
}

PulseAudioEngine::CaptureParameters PulseAudioEngine::captureParameters() {
    AudioFormat format;
    std::uint32_t bufferSize = 1024;
    {
        std::lock_guard lock(*tapMutex_);
        if (*tap_) {
            format = (*tap_)->format;
            bufferSize = (*tap_)->bufferSize;
        }
    }
    const bool ofSource = !format.isValid();
    if (ofSource) format = inputFormat();
    if (!format.isValid() || format.commonFormat != AudioCommonFormat::pcmFormatFloat32 || bufferSize == 0 ||
        format.sampleRate > PA_RATE_MAX || format.channelCount > PA_CHANNELS_MAX)
        throw Error(kErrorDomain, PA_ERR_NOENTITY, "no microphone is available.");
    // Known to be missing: refused without asking the server.
    const auto known = monitor_->snapshot();
    if (known.state != PulseAudioSourceMonitor::State::connecting && !known.source(sourceName_))
        throw Error(kErrorDomain, PA_ERR_NOENTITY, "no microphone is available.");
    return {format, bufferSize, ofSource};
}

std::unique_ptr<PulseAudioEngine::Capture> PulseAudioEngine::openCapture(const CaptureParameters& parameters,
                                                                         const AudioEngineFailureHandler* startedWith) {
    auto capture = std::make_unique<Capture>();
    capture->format = parameters.format;
    capture->bufferSize = parameters.bufferSize;
    capture->ofSource = parameters.ofSource;
    capture->sourceName = sourceName_;
    capture->tapMutex = tapMutex_;
    capture->tap = tap_;
    if (startedWith) {
        capture->onFailure = *startedWith;
        capture->capturing = true;
    }
    capture->loop = pa_threaded_mainloop_new();
    if (!capture->loop) throw Error(kErrorDomain, PA_ERR_INTERNAL, "couldn't start the audio thread.");
    pa_threaded_mainloop_set_name(capture->loop, "pulse.capture");
    pa_threaded_mainloop_lock(capture->loop);
    capture->open();
    pa_threaded_mainloop_unlock(capture->loop);
    if (pa_threaded_mainloop_start(capture->loop) < 0) throw Error(kErrorDomain, PA_ERR_INTERNAL, "couldn't start the audio thread.");
    return capture;
}

void PulseAudioEngine::prepare() {
    if (isRunning()) return;
    try {
        const auto parameters = captureParameters();
        if (capture_ && capture_->matches(parameters.format, parameters.bufferSize)) return;
        capture_.reset();
        capture_ = openCapture(parameters, nullptr);
    } catch (const Error&) {
        capture_.reset();  // nothing to prepare now; the start that follows says why
    }
}

void PulseAudioEngine::start() {
    if (isRunning()) return;
    const auto parameters = captureParameters();
    if (capture_ && capture_->matches(parameters.format, parameters.bufferSize) && capture_->begin(failureHandler_)) return;
    capture_.reset();
    capture_ = openCapture(parameters, &failureHandler_);
}

void PulseAudioEngine::stop() {
    if (!capture_) return;
    if (capture_->failed) {
        capture_.reset();
        return;
    }
    capture_->end();
}

bool PulseAudioEngine::stopAfterCapturedAudio(std::function<void()> delivered) {
    if (!capture_ || capture_->failed) {
        stop();
        return true;
    }
    return capture_->endAfterCapturedAudio(std::move(delivered));
}

}  // namespace velmo
