/*
 * Maps the shared sound-source monitor's cached state onto microphone authorization and input
 * availability, and the recogniser's model check onto speech recognition authorization. Status
 * queries read the monitor's snapshot. A microphone request is answered once the monitor settles,
 * while a speech request is answered at once on the calling thread.
 */
#include "platform/media/MediaAuthorization.h"

#include "platform/media/PocketSphinxSpeechRecognizer.h"
#include "platform/media/PulseAudioSourceMonitor.h"

namespace velmo {

namespace {
MediaAuthorizationStatus statusFor(bool granted) {
    return granted ? MediaAuthorizationStatus::authorized : MediaAuthorizationStatus::denied;
}
}  // namespace

LinuxMediaAuthorization::LinuxMediaAuthorization(std::shared_ptr<PulseAudioSourceMonitor> monitor)
    : monitor_(std::move(monitor)) {}

MediaAuthorizationStatus LinuxMediaAuthorization::microphoneAuthorizationStatus() {
    // Any state other than connecting or available, such as noServer or noSource, reads as denied;
    // audioInputAvailability tells those cases apart.
    switch (monitor_->snapshot().state) {
        case PulseAudioSourceMonitor::State::connecting:
            return MediaAuthorizationStatus::notDetermined;
        case PulseAudioSourceMonitor::State::available:
            return MediaAuthorizationStatus::authorized;
        default:
            return MediaAuthorizationStatus::denied;
    }
}

AudioInputAvailability LinuxMediaAuthorization::audioInputAvailability() {
    // Connecting falls through to available here, so a server that has not answered yet shows as
    // undetermined rather than missing.
    switch (monitor_->snapshot().state) {
        case PulseAudioSourceMonitor::State::noServer:
            return AudioInputAvailability::noSoundServer;
        case PulseAudioSourceMonitor::State::noSource:
            return AudioInputAvailability::noCaptureDevice;
        default:
            return AudioInputAvailability::available;
    }
}

Cancellable LinuxMediaAuthorization::observeMicrophoneChanges(std::function<void()> changed) {
    return monitor_->observeStateChanges(std::move(changed));
}

void LinuxMediaAuthorization::requestMicrophoneAccess(std::function<void(bool)> completion) {
    // The completion gets true only when the settled state is available, and an empty completion
    // is skipped.
    monitor_->whenSettled([completion = std::move(completion)](const PulseAudioSourceMonitor::Snapshot& snapshot) {
        if (completion) completion(snapshot.state == PulseAudioSourceMonitor::State::available);
    });
}

MediaAuthorizationStatus LinuxMediaAuthorization::speechRecognitionAuthorizationStatus() {
    return statusFor(PocketSphinxSpeechRecognizer::isModelInstalled());
}

void LinuxMediaAuthorization::requestSpeechRecognitionAuthorization(std::function<void(MediaAuthorizationStatus)> completion) {
    // No prompt can be shown, so the answer is the current status, delivered before this returns.
    auto status = speechRecognitionAuthorizationStatus();
    if (completion) completion(status);
}

}  // namespace velmo
