/*
 * Runs the application's launch and termination around a companion object built at construction.
 * The constructor checks and takes the dependencies. applicationDidFinishLaunching logs, reports
 * the configuration, sets up analytics, builds the panel manager and starts the companion.
 * applicationWillTerminate stops it, and flags make repeat calls of either do nothing. The active
 * state lives in applicationActive_ and each change posts a notification; the launch, the
 * termination and, when a desktop is given, two mouse monitors drive it, and the destructor
 * removes those monitors.
 */
#include "interface/CompanionAppDelegate.h"

#include <stdexcept>

#include "RideZav/RideZavSDK.h"
#include "companion/CompanionAnalytics.h"
#include "platform/desktop/ApplicationNotifications.h"
#include "platform/base/Logger.h"
#include "platform/foundation/InfoPlistString.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/MainLoop.h"
#include "platform/runtime/NotificationCenter.h"

using namespace std::chrono_literals;

namespace velmo {

namespace {
// Only the configuration, the analytics set-up, the maker and the login item are checked here. The
// desktop and the companion's dependencies are not looked at.
CompanionAppDelegate::Dependencies& checked(CompanionAppDelegate::Dependencies& dependencies) {
    if (!dependencies.configuration || !dependencies.analytics || !dependencies.makePanelManager || !dependencies.loginItem)
        throw std::invalid_argument(
            "CompanionAppDelegate: the configuration, the analytics set-up, the panel manager's maker and the login item are needed");
    return dependencies;
}
}  // namespace

// configuration_ is the first member declared, so its initializer, and with it checked, runs
// before any other initializer dereferences analytics or moves the maker.
CompanionAppDelegate::CompanionAppDelegate(Dependencies dependencies)
    : configuration_(std::move(*checked(dependencies).configuration)),
      analytics_(std::move(*dependencies.analytics)),
      companionManager_(CompanionManager::create(std::move(dependencies.companion))),
      makePanelManager_(std::move(dependencies.makePanelManager)),
      loginItem_(std::move(dependencies.loginItem)),
      focusDesktop_(std::move(dependencies.desktop)) {}

// Both monitor callbacks capture this, so they are removed here. A zero token means no monitor was
// added, as when there is no desktop or the launch never ran.
CompanionAppDelegate::~CompanionAppDelegate() {
    if (focusDesktop_ && clickElsewhereMonitor_) focusDesktop_->removeMonitor(clickElsewhereMonitor_);
    if (focusDesktop_ && clickInOwnWindowMonitor_) focusDesktop_->removeMonitor(clickInOwnWindowMonitor_);
}

void CompanionAppDelegate::setApplicationActive(bool active) {
    // Posts only on a real change. applicationActive_ starts false, so the launch posts
    // become-active once, and a terminate without a prior launch posts nothing.
    if (active == applicationActive_) return;
    applicationActive_ = active;
    NotificationCenter::defaultCenter().post(active ? ApplicationNotification::didBecomeActive : ApplicationNotification::didResignActive);
}

void CompanionAppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    // Observers run on a later turn of the main loop, after the analytics set-up below.
    NotificationCenter::defaultCenter().post(ApplicationNotification::didFinishLaunching);
    logLine("🎯 Velmo: Starting...");
    logLine("🎯 Velmo: Version " + bundleShortVersionString());
    configuration_.report();
    // Registered rather than set, so nothing is written to the stored defaults.
    UserDefaults::standard().registerDefaults({{"NSInitialToolTipDelay", PlistValue(0)}});
    // The analytics facade is set up before the first event is tracked on the next line.
    ridezav::RideZavSDK::shared().setup(analytics_);
    CompanionAnalytics::trackAppOpened();
    // Made before the companion starts. A maker that returns null makes the launch skip the
    // delayed show below.
    menuBarPanelManager_ = makePanelManager_(companionManager_);
    companionManager_->start();
    // Just launched, the application is the active one; a click in another application's window
    // hands that window the focus (the panel and the overlays never take it).
    setApplicationActive(true);
    if (focusDesktop_) {
        const unsigned buttons = MouseEventMask::leftMouseDown | MouseEventMask::rightMouseDown;
        clickElsewhereMonitor_ = focusDesktop_->addGlobalMonitorForEvents(buttons, [this] { setApplicationActive(false); });
        // Coming back to the status item or the panel makes it the active application again.
        clickInOwnWindowMonitor_ = focusDesktop_->addLocalMonitorForEvents(buttons, [this] { setApplicationActive(true); });
    }

    const bool onboarded = UserDefaults::standard().boolForKey("hasCompletedOnboarding");
    // The panel opens unless the user is onboarded and every permission is granted. The posted
    // lambda holds its own reference to the panel manager, not to this.
    if (!(onboarded && companionManager_->allPermissionsGranted()) && menuBarPanelManager_) {
        MainLoop::postToMainAfter(0.3s, [panel = menuBarPanelManager_] { panel->showPanel(); });
    }
    // This is the last step of the launch, and its failure only logs.
    registerLoginItem();
}

void CompanionAppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    companionManager_->stop();
    setApplicationActive(false);
}

void CompanionAppDelegate::registerLoginItem() {
    // An enabled item is left alone. Any exception from registerApp is caught and logged as one
    // line, so the launch is not interrupted.
    if (loginItem_->status() == LoginItemStatus::enabled) return;
    try {
        loginItem_->registerApp();
        logLine("🎯 Velmo: Registered as login item");
    } catch (...) {
        logLine("⚠️ Velmo: Failed to register as login item: " + describeException(std::current_exception()));
    }
}

}  // namespace velmo
