/*
 * Publishes a status icon as a StatusNotifierItem object on an sd-bus connection that the item
 * owns, and keeps it registered with the watcher whenever one owns its name. The host reads
 * properties through getProperty from a static vtable, and Activate calls become deferred calls of
 * the action on the main loop. shown_ is shared by the start-up check, the NameOwnerChanged
 * handler, the registration reply and a closed bus, and setShown reports each change. start must
 * run after make_shared, because it and activated hand out weak_from_this to main-loop callbacks,
 * and the main loop drives all bus I/O through process.
 */
#include "platform/desktop/StatusNotifierItem.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/runtime/MainLoop.h"

namespace velmo {

namespace {

// The watcher's well-known name is the destination and the interface of the register call, and the
// name that onNameOwnerChanged compares against.
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
// The bus's word that the watcher's name changed hands, and no other name's: without arg0 the
// bus would wake the item for every client that comes and goes.
constexpr const char* watcherOwnerChanges =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
// NewIcon and NewToolTip are emitted on this path and interface, where the vtable is served.
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
// Side, in global points, of the square statusNotifierButtonFrame builds around an activation
// point.
constexpr double buttonSide = 24;
// The tint every IconPixmap reply passes to statusNotifierPixmapBytes.
constexpr std::uint32_t lightTint = 0xFFFFFF;

// Declared ahead because start calls it; the definition follows the class.
bool watcherIsPresent(sd_bus* bus);

// enable_shared_from_this lets main-loop callbacks hold weak references, so a callback that runs
// after the item is gone does nothing.
class DBusStatusNotifierItem final : public StatusItem, public std::enable_shared_from_this<DBusStatusNotifierItem> {
public:
    DBusStatusNotifierItem(sd_bus* bus, StatusNotifierItemOptions options)
        : bus_(bus),
          options_(std::move(options)) {
        // The counter is shared by all items in the process, so two items never request the same
        // bus name; for example, the second item in pid 4242 is "…-4242-2".
        static std::atomic<int> serial{0};
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    }
    // Order matters: the fd watch is cancelled first so the loop no longer calls process, and
    // dropping the slots removes the vtable, the match and any pending register call, so no
    // handler gets this afterwards. The bus is flushed and closed last, because the item owns it.
    ~DBusStatusNotifierItem() override {
        watch_.cancel();
        sd_bus_slot_unref(registerSlot_);
        sd_bus_slot_unref(vtableSlot_);
        sd_bus_slot_unref(matchSlot_);
        sd_bus_flush_close_unref(bus_);
    }

    bool start() {
        // this is the userdata that every static handler below casts back.
        if (sd_bus_add_object_vtable(bus_, &vtableSlot_, itemPath, itemInterface, vtable(), this) < 0) return false;
        // Requested synchronously and before registering, because registration hands this name to
        // the watcher.
        if (sd_bus_request_name(bus_, name_.c_str(), 0) < 0) return false;
        // Heard before the watcher is asked for: one that starts in between is not missed.
        if (sd_bus_add_match(bus_, &matchSlot_, watcherOwnerChanges, &DBusStatusNotifierItem::onNameOwnerChanged, this) < 0) return false;
        // A failed query counts as no watcher; the match added above still catches one that
        // appears later.
        shown_ = watcherIsPresent(bus_);
        // start fails only if the call could not be sent; a refusal arrives later through
        // onRegistered.
        if (shown_ && !registerWithWatcher()) return false;
        // Without a current main loop nothing here watches the bus.
        if (auto loop = MainLoop::current()) {
            std::weak_ptr<DBusStatusNotifierItem> weak = weak_from_this();
            watch_ = loop->watchFd(sd_bus_get_fd(bus_), FdReadable, [weak](unsigned) {
                if (auto self = weak.lock()) self->process();
            });
            // The synchronous calls above may already have read further messages into sd-bus's
            // queue, and the fd would not report those, so one processing pass is posted.
            loop->post([weak] {
                if (auto self = weak.lock()) self->process();
            });
        }
        return true;
    }

    void setTemplateIcon(StatusItemIcon icon) override {
        // The signal carries no data: the host rereads IconPixmap through getProperty. The flush
        // sends it now instead of waiting for the next loop pass.
        icon_ = std::move(icon);
        sd_bus_emit_signal(bus_, itemPath, itemInterface, "NewIcon", "");
        sd_bus_flush(bus_);
    }
    void setToolTip(const std::string& text) override {
        toolTip_ = text;
        // Same pattern as the icon: the host rereads ToolTip, which getProperty builds from
        // toolTip_.
        sd_bus_emit_signal(bus_, itemPath, itemInterface, "NewToolTip", "");
        sd_bus_flush(bus_);
    }
    void setAction(std::function<void()> action) override { action_ = std::move(action); }
    // Empty until an activation arrives while globalPointFromScreen is set.
    std::optional<Rect> buttonWindowFrame() const override { return frame_; }
    bool isShown() const override { return shown_; }
    std::string awaitedStatusArea() const override {
        return "a StatusNotifierItem host (org.kde.StatusNotifierWatcher on the session bus)";
    }

private:
    void process() {
        int r = 0;
        // sd_bus_process returns a positive value while it handled something, so the loop drains
        // every queued message; 0 ends it normally.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
            // The bus closed: nothing more comes from it, and its descriptor would stay readable.
            watch_.cancel();
            setShown(false);
            return;
        }
        // Replies written by handlers during processing go out here.
        sd_bus_flush(bus_);
    }

    void setShown(bool shown) {
        // Unchanged values are ignored, so shownChanged fires only on real transitions.
        if (shown == shown_) return;
        shown_ = shown;
        if (options_.shownChanged) options_.shownChanged();
    }

    bool registerWithWatcher() {
        // Without waiting: the watcher may ask for our properties before it answers. Only the
        // answer to the latest registration counts.
        registerSlot_ = sd_bus_slot_unref(registerSlot_);
        int r = sd_bus_call_method_async(bus_, &registerSlot_, watcherName, "/StatusNotifierWatcher", watcherName,
                                         "RegisterStatusNotifierItem", &DBusStatusNotifierItem::onRegistered, this, "s", name_.c_str());
        sd_bus_flush(bus_);
        // True only means the call was queued; the answer comes later through onRegistered.
        return r >= 0;
    }

    static int onRegistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DBusStatusNotifierItem*>(userdata);
        // A watcher that refuses the item (or went before it answered) does not show it.
        if (sd_bus_message_is_method_error(m, nullptr)) self->setShown(false);
        return 0;
    }

    void activated(int x, int y) {
        // Without a converter the frame from an earlier activation is kept.
        if (options_.globalPointFromScreen) frame_ = statusNotifierButtonFrame(x, y, options_.globalPointFromScreen);
        if (options_.activated) options_.activated();
        // After the method's reply has gone; calls queued meanwhile make one click, not one
        // panel change each.
        if (!action_ || actionPending_) return;
        actionPending_ = true;
        std::weak_ptr<DBusStatusNotifierItem> weak = weak_from_this();
        // The posted task first runs process, so Activate calls already waiting on the bus hit the
        // actionPending_ check and fold into this click. Only then is the flag cleared and the
        // action run.
        MainLoop::postToMain([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->process();
            self->actionPending_ = false;
            if (self->action_) self->action_();
        });
    }

    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        // A signal whose arguments cannot be read is ignored.
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        if (std::strcmp(name, watcherName) != 0) return 0;
        auto* self = static_cast<DBusStatusNotifierItem*>(userdata);
        // An empty new owner means the watcher released its name, so the item is hidden until the
        // next owner appears.
        const bool owned = newOwner && *newOwner;
        self->setShown(owned);
        // Each new owner, including a restarted watcher, gets a fresh registration.
        if (owned) self->registerWithWatcher();
        return 0;
    }

    static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int x = 0, y = 0;
        // Activate and SecondaryActivate both come here. Unreadable coordinates skip the click,
        // but the caller still gets its empty reply.
        if (sd_bus_message_read(m, "ii", &x, &y) >= 0) static_cast<DBusStatusNotifierItem*>(userdata)->activated(x, y);
        return sd_bus_reply_method_return(m, "");
    }
    // ContextMenu and Scroll are answered with an empty reply and do nothing else.
    static int onIgnored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

    static int appendPixmap(sd_bus_message* reply, const StatusItemIcon& icon) {
        // The property's type is an array of (width, height, bytes) structs.
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        if (r < 0) return r;
        // An icon with width 0 gives an empty array; the ToolTip's StatusItemIcon{} relies on this
        // to send no pixmap.
        if (icon.width > 0) {
            auto bytes = statusNotifierPixmapBytes(icon, lightTint);
            if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0) return r;
            if ((r = sd_bus_message_append(reply, "ii", icon.width, icon.height)) < 0) return r;
            if ((r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size())) < 0) return r;
            if ((r = sd_bus_message_close_container(reply)) < 0) return r;
        }
        return sd_bus_message_close_container(reply);
    }

    // All properties share this getter, which picks the answer by comparing the property name.
    static int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<DBusStatusNotifierItem*>(userdata);
        if (std::strcmp(property, "Category") == 0) return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (std::strcmp(property, "Id") == 0) return sd_bus_message_append(reply, "s", "velmo");
        if (std::strcmp(property, "Title") == 0) return sd_bus_message_append(reply, "s", "Velmo");
        if (std::strcmp(property, "Status") == 0) return sd_bus_message_append(reply, "s", "Active");
        if (std::strcmp(property, "IconName") == 0) return sd_bus_message_append(reply, "s", "");
        if (std::strcmp(property, "ItemIsMenu") == 0) return sd_bus_message_append(reply, "b", 0);
        if (std::strcmp(property, "IconPixmap") == 0) return appendPixmap(reply, self->icon_);
        if (std::strcmp(property, "ToolTip") == 0) {
            // The fields are icon name, pixmap array, title and description: an empty name, no
            // pixmap, toolTip_ as title and an empty description.
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r < 0) return r;
            if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
            if ((r = appendPixmap(reply, StatusItemIcon{})) < 0) return r;
            if ((r = sd_bus_message_append(reply, "ss", self->toolTip_.c_str(), "")) < 0) return r;
            return sd_bus_message_close_container(reply);
        }
        return -EINVAL;
    }

    static const sd_bus_vtable* vtable() {
        // The CONST flags tell clients that Category, Id, Title and ItemIsMenu never change. The
        // others may change, which the NewIcon and NewToolTip signals announce.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Category", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Id", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Title", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("IconName", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getProperty, 0, 0),
            SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getProperty, 0, 0),
            SD_BUS_PROPERTY("ItemIsMenu", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("Activate", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SecondaryActivate", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ContextMenu", "ii", "", onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Scroll", "is", "", onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("NewIcon", "", 0),
            SD_BUS_SIGNAL("NewToolTip", "", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    sd_bus* bus_;
    StatusNotifierItemOptions options_;
    std::string name_;
    sd_bus_slot* vtableSlot_ = nullptr;
    sd_bus_slot* matchSlot_ = nullptr;
    sd_bus_slot* registerSlot_ = nullptr;
    bool shown_ = false;
    FdWatch watch_;
    StatusItemIcon icon_;
    std::string toolTip_;
    std::function<void()> action_;
    std::optional<Rect> frame_;
    bool actionPending_ = false;
};

bool watcherIsPresent(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    // hasOwner stays 0 when the call or the read fails, so a bus error reads as no watcher.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", &error, &reply,
                           "s", watcherName) >= 0)
        sd_bus_message_read(reply, "b", &hasOwner);
    // Runs on both paths; on failure reply may still be null and error unset.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return hasOwner != 0;
}

}  // namespace

Rect statusNotifierButtonFrame(int x, int y, const std::function<Point(int x, int y)>& globalPointFromScreen) {
    // Any bus client may call with any ints; X11 coordinates are 16-bit.
    x = std::clamp(x, -32768, 32767);
    y = std::clamp(y, -32768, 32767);
    Point p = globalPointFromScreen(x, y);
    // For example, a converted point (100, 200) gives Rect{88, 188, 24, 24}.
    return Rect{p.x - buttonSide / 2, p.y - buttonSide / 2, buttonSide, buttonSide};
}

std::vector<std::uint8_t> statusNotifierPixmapBytes(const StatusItemIcon& icon, std::uint32_t rgb) {
    const StatusItemIcon shown = tintedOutlinedIcon(icon, rgb);
    std::vector<std::uint8_t> bytes;
    // Four bytes per pixel of the tinted and outlined icon, not of the input.
    bytes.reserve(shown.argb.size() * 4);
    for (std::uint32_t pixel : shown.argb) {
        // Straight alpha on the bus.
        const std::uint32_t alpha = pixel >> 24;
        auto straight = [&](int shift) {
            // Rounding can overshoot when a channel exceeds alpha, so the result is capped at 255;
            // a fully transparent pixel gives all-zero colour bytes.
            return alpha ? std::uint8_t(std::min<std::uint32_t>(255, (((pixel >> shift) & 0xFF) * 255 + alpha / 2) / alpha))
                         : std::uint8_t(0);
        };
        // The bytes are written in the order A, R, G, B, whatever the host's byte order.
        bytes.push_back(std::uint8_t(alpha));
        bytes.push_back(straight(16));
        bytes.push_back(straight(8));
        bytes.push_back(straight(0));
    }
    return bytes;
}

std::shared_ptr<StatusItem> makeStatusNotifierItem(StatusNotifierItemOptions options) {
    sd_bus* bus = nullptr;
    int r = 0;
    // An empty address means the user session bus; otherwise a client connection is started at the
    // given address.
    if (options.busAddress.empty()) {
        r = sd_bus_open_user(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0) {
        sd_bus_set_address(bus, options.busAddress.c_str());
        sd_bus_set_bus_client(bus, 1);
        r = sd_bus_start(bus);
    }
    if (r < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    // From here the item owns the bus: if start fails, dropping the item closes the bus in its
    // destructor.
    auto item = std::make_shared<DBusStatusNotifierItem>(bus, std::move(options));
    if (!item->start()) return nullptr;
    return item;
}

}  // namespace velmo
