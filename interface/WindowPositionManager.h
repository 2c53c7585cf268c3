#pragma once

namespace velmo {

class Workspace;

// Sends the user to the privacy-settings pages and shows the application bundle in the file
// manager, through `workspace`. Type-level operations only; each returns at once. Main thread only.
class WindowPositionManager {
public:
    static constexpr const char* accessibilitySettingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr const char* screenRecordingSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr const char* microphoneSettingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

    WindowPositionManager() = delete;

    static void openAccessibilitySettings(Workspace& workspace);
    static void openScreenRecordingSettings(Workspace& workspace);
    static void revealAppInFinder(Workspace& workspace);
};

}  // namespace velmo
