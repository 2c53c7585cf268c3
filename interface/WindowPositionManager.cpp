#include "interface/WindowPositionManager.h"

#include "platform/desktop/Workspace.h"
#include "platform/foundation/Bundle.h"

namespace velmo {

void WindowPositionManager::openAccessibilitySettings(Workspace& workspace) { workspace.openURL(accessibilitySettingsURL); }

void WindowPositionManager::openScreenRecordingSettings(Workspace& workspace) { workspace.openURL(screenRecordingSettingsURL); }

void WindowPositionManager::revealAppInFinder(Workspace& workspace) {
    workspace.activateFileViewerSelecting({Bundle::main().bundlePath()});
}

}  // namespace velmo
