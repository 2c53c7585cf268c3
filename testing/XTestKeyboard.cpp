/*
 * Sends fake key presses and releases through a connection of its own to the given display, using
 * XTest. A display without XTest leaves the keyboard closed, and every send then returns false.
 */
#include "testing/XTestKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velmo::test {

XTestKeyboard::XTestKeyboard(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    int eventBase, errorBase, major, minor;
    // A connection without XTest is closed again, so isOpen() is false.
    if (display_ && !XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

XTestKeyboard::~XTestKeyboard() {
    if (display_) XCloseDisplay(display_);
}

int XTestKeyboard::keycodeOf(const std::string& keysymName) const {
    if (!display_) return 0;
    KeySym sym = XStringToKeysym(keysymName.c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
}

bool XTestKeyboard::send(const std::string& keysymName, bool down) { return sendCode(keycodeOf(keysymName), down); }

bool XTestKeyboard::sendCode(int keycode, bool down) {
    // Keycodes outside X's 8..255 range are refused, which also catches the 0 that keycodeOf
    // returns for an unknown keysym.
    if (!display_ || keycode < 8 || keycode > 255) return false;
    if (!XTestFakeKeyEvent(display_, unsigned(keycode), down ? True : False, CurrentTime)) return false;
    // The sync makes the call return only once the server has handled the event.
    XSync(display_, False);
    return true;
}

}  // namespace velmo::test
