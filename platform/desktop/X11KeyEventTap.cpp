#include "platform/desktop/X11KeyEventTap.h"
#include "platform/desktop/X11ErrorTrap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "platform/runtime/MainLoop.h"

namespace velmo {

namespace {

// The flag a key stands for, or 0 for a key that is no modifier.
KeyEventFlags modifierOfKeysym(KeySym sym) {
    switch (sym) {
        case XK_Control_L:
        case XK_Control_R:
            return KeyEventFlag::control;
        case XK_Alt_L:
        case XK_Alt_R:
            return KeyEventFlag::alternate;
        case XK_Shift_L:
        case XK_Shift_R:
            return KeyEventFlag::shift;
        case XK_Super_L:
        case XK_Super_R:
            return KeyEventFlag::command;
        case XK_Caps_Lock:
            return KeyEventFlag::alphaShift;
        default:
            return 0;
    }
}

class X11KeyEventTap final : public KeyEventTap {
public:
    X11KeyEventTap(std::shared_ptr<X11Connection> connection, KeyEventMask mask, KeyEventTapCallback callback, void* userInfo)
        : KeyEventTap(mask, callback, userInfo),
          connection_(std::move(connection)),
          display_(connection_->display()),
          xiOpcode_(connection_->xinputOpcode()) {
        // The keyboard extension tells of a new layout or keymap only to those who ask; Xlib
        // asks for itself only once something looks a key up through it, which this tap does not.
        // Left selected when the tap goes: another part on the connection may want them too, and
        // the handlers of the others let them pass.
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(display_, &opcode, &xkbEventBase_, &error, &major, &minor)) {
            const unsigned notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(display_, XkbUseCoreKbd, notices, notices);
        } else {
            xkbEventBase_ = -1;
        }
        connection_->selectRootRawEvent(XI_RawKeyPress, true);
        connection_->selectRootRawEvent(XI_RawKeyRelease, true);
    }
    ~X11KeyEventTap() override { invalidate(); }

    // Keys already down (and caps already locked) when the tap starts count from the first event
    // on, with what they mean in the layout of now.
    void readInitialState() {
        readKeymap();
        const int core = coreKeyboard();
        for (int keycode : keysDownOnTheServer()) down_[{core, keycode}] = roleOf(keycode);
        readCapsLock();
    }

protected:
    void attachToMainLoop() override {
        if (!connection_ || !MainLoop::current()) return;
        std::weak_ptr<KeyEventTap> weak = weak_from_this();
        detachFromMainLoop();
        handler_ = connection_->addEventHandler([weak](XEvent& event) {
            // Held while handling: a callback may let go of the tap.
            if (auto tap = weak.lock()) static_cast<X11KeyEventTap&>(*tap).handle(event);
        });
        readEnd_ = connection_->addReadEndHandler([weak] {
            if (auto tap = weak.lock()) static_cast<X11KeyEventTap&>(*tap).settleAfterKeymapChange();
        });
        // Events Xlib already read during set-up are handed out before the loop next waits.
        connection_->watchOnMainLoop();
    }
    void detachFromMainLoop() override {
        if (connection_ && handler_) connection_->removeEventHandler(handler_);
        if (connection_ && readEnd_) connection_->removeReadEndHandler(readEnd_);
        handler_ = 0;
        readEnd_ = 0;
    }
    void didInvalidate() override {
        if (!connection_) return;
        detachFromMainLoop();
        connection_->selectRootRawEvent(XI_RawKeyPress, false);
        connection_->selectRootRawEvent(XI_RawKeyRelease, false);
        connection_.reset();
        display_ = nullptr;
    }

private:
    void handle(XEvent& event) {
        // The callback may have invalidated the tap.
        if (!isValid() || !isInMainLoop() || !display_) return;
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            keymapChanged();
            return;
        }
        if (event.type == xkbEventBase_ && xkbEventBase_ >= 0) {
            int xkbType = reinterpret_cast<XkbAnyEvent&>(event).xkb_type;
            if (xkbType == XkbNewKeyboardNotify || xkbType == XkbMapNotify) keymapChanged();
            return;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xiOpcode_ || !cookie->data) return;
        int type = cookie->evtype;
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) handleKey(raw->deviceid, raw->detail, type == XI_RawKeyPress);
    }

    void handleKey(int keyboard, int keycode, bool pressed) {
        if (keycode < 0 || keycode > 255) return;
        const auto key = std::pair(keyboard, keycode);
        auto held = down_.find(key);
        if (pressed) {
            if (held != down_.end()) {
                // Auto-repeat: a held modifier changes nothing, another key goes down again.
                if (held->second == 0) dispatch(KeyEvent{KeyEventType::keyDown, flags()});
                return;
            }
            const KeyEventFlags role = roleOf(keycode);
            down_[key] = role;
            if (role == KeyEventFlag::alphaShift) {
                // Caps Lock locks on its press and unlocks on the release that follows a press
                // made while locked.
                capsWasLockedAtPress_ = capsLocked_;
                capsLocked_ = true;
            }
            dispatch(KeyEvent{role == 0 ? KeyEventType::keyDown : KeyEventType::flagsChanged, flags()});
            return;
        }
        // A release undoes what its press did, whatever the key stands for by now: the layout
        // may have changed while it was held, and the server, too, keeps what the press set.
        KeyEventFlags role = roleOf(keycode);
        if (held != down_.end()) {
            role = held->second;
            down_.erase(held);
            if (role == KeyEventFlag::alphaShift && capsWasLockedAtPress_) capsLocked_ = false;
        }
        dispatch(KeyEvent{role == 0 ? KeyEventType::keyUp : KeyEventType::flagsChanged, flags()});
    }

    // The tap keeps its own table of what each key is, read again when the notice is handled in
    // turn with the key events: keys that went down before the change are still read with the
    // layout they went down in, however early Xlib took the notice off the socket.
    void keymapChanged() {
        readKeymap();
        keymapChanged_ = true;
    }

    // Once the events of this read are handled, the held state is checked against the keys the
    // server says are down: a key that is up no longer counts, whatever its release said.
    void settleAfterKeymapChange() {
        if (!keymapChanged_ || !isValid() || !display_) return;
        keymapChanged_ = false;
        const KeyEventFlags before = flags();
        const int core = coreKeyboard();
        std::array<bool, 256> serverDown{};
        for (int keycode : keysDownOnTheServer()) serverDown[keycode] = true;
        // Only the keyboard the server answers for: another master keyboard's keys stay.
        std::erase_if(down_, [&](const auto& entry) { return entry.first.first == core && !serverDown[entry.first.second]; });
        readCapsLock();
        if (flags() != before) dispatch(KeyEvent{KeyEventType::flagsChanged, flags()});
    }

    std::vector<int> keysDownOnTheServer() {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        std::vector<int> down;
        for (int keycode = 8; keycode < 256; ++keycode)
            if (keys[keycode / 8] & (1 << (keycode % 8))) down.push_back(keycode);
        return down;
    }

    // The master keyboard XQueryKeymap answers for: the one paired with this client's pointer.
    int coreKeyboard() {
        int pointer = 0, count = 0, keyboard = XIAllMasterDevices;
        if (xiOpcode_ < 0 || !XIGetClientPointer(display_, 0, &pointer)) return keyboard;
        if (XIDeviceInfo* info = XIQueryDevice(display_, pointer, &count)) {
            if (count > 0) keyboard = info[0].attachment;
            XIFreeDeviceInfo(info);
        }
        return keyboard;
    }

    void readCapsLock() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) capsLocked_ = (state.locked_mods & LockMask) != 0;
    }

    void readKeymap() {
        keysyms_.fill(NoSymbol);
        int min = 0, max = 0, perKeycode = 0;
        XDisplayKeycodes(display_, &min, &max);
        if (min < 0 || max > 255 || max < min) return;
        KeySym* syms = XGetKeyboardMapping(display_, KeyCode(min), max - min + 1, &perKeycode);
        if (!syms) return;
        // The first symbol of each key: its own, without shift, in the first group.
        if (perKeycode > 0)
            for (int keycode = min; keycode <= max; ++keycode) keysyms_[keycode] = syms[(keycode - min) * perKeycode];
        XFree(syms);
    }

    KeyEventFlags roleOf(int keycode) const { return modifierOfKeysym(keysyms_[keycode]); }

    KeyEventFlags flags() const {
        KeyEventFlags result = capsLocked_ ? KeyEventFlag::alphaShift : 0;
        for (const auto& [key, role] : down_)
            if (role != KeyEventFlag::alphaShift) result |= role;
        return result;
    }

    std::shared_ptr<X11Connection> connection_;
    Display* display_;
    int xiOpcode_;
    int xkbEventBase_ = -1;
    X11Connection::HandlerToken handler_ = 0;
    X11Connection::HandlerToken readEnd_ = 0;
    std::array<KeySym, 256> keysyms_{};
    // Keys down, by master keyboard and keycode, with the flag each one's press set (0: none).
    std::map<std::pair<int, int>, KeyEventFlags> down_;
    bool keymapChanged_ = false;
    bool capsLocked_ = false;
    bool capsWasLockedAtPress_ = false;
};

}  // namespace

X11KeyEventTapFactory::X11KeyEventTapFactory(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

X11KeyEventTapFactory::X11KeyEventTapFactory(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

std::shared_ptr<KeyEventTap> X11KeyEventTapFactory::createTap(KeyEventTapLocation, KeyEventTapPlacement, KeyEventTapOptions,
                                                              KeyEventMask mask, KeyEventTapCallback callback, void* userInfo) {
    // Without DISPLAY there is no X11 to ask; a Wayland compositor does not let one client see
    // the keys of the others.
    std::shared_ptr<X11Connection> connection = connection_ ? connection_ : X11Connection::open(displayName_);
    // From XInput 2.1 on, raw events reach the root window even while another client grabs.
    if (!connection || connection->xinputOpcode() < 0) return nullptr;
    auto tap = std::make_shared<X11KeyEventTap>(std::move(connection), mask, callback, userInfo);
    tap->readInitialState();
    return tap;
}

}  // namespace velmo
