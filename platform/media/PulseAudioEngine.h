#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/media/AudioEngine.h"

namespace velmo {

class PulseAudioSourceMonitor;

// Microphone capture through the PulseAudio server: records from one source (by name, or the
// server's default) at that source's own rate and channel count, in float samples, and hands the
// tap buffers of the requested size, planar, on PulseAudio's own thread. Nothing here waits for
// the sound server: the input format comes from the source monitor's cache (while a stream opened
// in the source's format is kept ready, that stream's format, though the source's rate changed
// since: the server resamples), and `start` refuses
// at once when the monitor knows there is no such source, else returns while the connection
// opens on the audio thread; a failure to open (or to answer within five seconds), and the
// server or source going away while recording, go to the failure handler and end the run.
// `prepare` opens the connection and a corked record stream ahead (a corked stream records
// nothing), so that `start` only uncorks it and the first buffers follow within milliseconds;
// `stop` corks it again, drops what it held and keeps it for the next start. A stream that
// failed, or no longer fits the tap, is opened afresh by the next start.
// `stop` waits for a buffer being delivered, so nothing reaches the tap once it returns.
// `stopAfterCapturedAudio` first asks the server for the stream's latency (what the source and
// the server hold that was captured before the stop) and reads on until that much has come,
// then corks; the tap gets those frames, a shorter buffer last, and nothing from later. A server
// that does not deliver within half a second ends the run with what has come.
// Called from one thread (the main thread); the tap and the failure handler run on the audio thread.
class PulseAudioEngine : public AudioEngine {
public:
    // The source named (empty: the default one) as `monitor` sees it.
    PulseAudioEngine(std::string sourceName, std::shared_ptr<PulseAudioSourceMonitor> monitor);
    ~PulseAudioEngine() override;
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void stop() override;
    bool stopAfterCapturedAudio(std::function<void()> delivered) override;
    // False once a failure was reported, and once a stop was asked for.
    bool isRunning() const override;
    void setFailureHandler(AudioEngineFailureHandler handler) override { failureHandler_ = std::move(handler); }

    struct Tap {
        std::uint32_t bufferSize;
        AudioFormat format;
        AudioTapBlock block;
    };
    struct Capture;

private:
    struct CaptureParameters {
        AudioFormat format;
        std::uint32_t bufferSize;
        bool ofSource;  // no tap gave the format
    };
    // The tap's format and buffer size (else the input format, and 1024); throws when there is
    // no microphone.
    CaptureParameters captureParameters();
    // Corked unless `startedWith` (the failure handler of the start it is opened for) is given.
    std::unique_ptr<Capture> openCapture(const CaptureParameters& parameters, const AudioEngineFailureHandler* startedWith);
    // The source's own format, from the monitor's cache.
    AudioFormat sourceFormat() const;

    std::string sourceName_;
    std::shared_ptr<PulseAudioSourceMonitor> monitor_;
    AudioEngineFailureHandler failureHandler_;
    std::shared_ptr<std::mutex> tapMutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::shared_ptr<const Tap>> tap_ = std::make_shared<std::shared_ptr<const Tap>>();
    std::unique_ptr<Capture> capture_;
};

}  // namespace velmo
