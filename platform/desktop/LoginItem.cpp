/*
 * Keeps the program starting at login by writing an XDG autostart desktop entry and reading back
 * whether it is there and turned on. forCurrentExecutable takes the entry's folder, the running
 * binary and the bundle path from the environment. status scans the entry line by line.
 * registerApp first calls status and refuses to touch an entry the user turned off. Otherwise it
 * builds the entry text around execLine and writes it to a temporary file that is renamed over the
 * entry.
 */
#include "platform/desktop/LoginItem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/Error.h"

namespace velmo {

namespace {

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise HOME plus "/.config" is used,
// or "/tmp/.config" when HOME is unset or empty.
std::string configHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.config";
}

std::string currentExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, the bare name "velmo" is written instead of a path.
    return ec ? std::string("velmo") : path.string();
}

// One argument of an Exec line: quoted when it holds a reserved character, with the quoting's
// own escapes, then the escapes every string value of a desktop entry takes.
std::string execArgument(const std::string& argument) {
    std::string quoted = argument;
    // Quoting applies only when a reserved character is present, so "/opt/My App" becomes
    // "\"/opt/My App\"", while a plain path passes unchanged.
    if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos) {
        quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += "\"";
    }
    std::string out;
    // This second pass escapes the already quoted text, so a backslash added by quoting doubles
    // again: a$b becomes "a\$b" after quoting, then "a\\$b" here.
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '%')
            out += "%%";  // not a field code
        else
            out += c;
    }
    return out;
}

Error loginItemError(const std::string& message) { return Error("LoginItem", 1, message); }
}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string autostartDirectory, std::string entryName, std::string executablePath,
                                             std::string bundlePath)
    : directory_(std::move(autostartDirectory)),
      entryPath_(directory_ + "/" + entryName + ".desktop"),
      executablePath_(std::move(executablePath)),
      bundlePath_(std::move(bundlePath)) {}

std::string XdgAutostartLoginItem::execLine() const {
    // Each argument is escaped on its own, so a bundle path with spaces stays one argument to env.
    if (bundlePath_.empty()) return execArgument(executablePath_);
    return "env " + execArgument("VELMO_BUNDLE=" + bundlePath_) + " " + execArgument(executablePath_);
}

std::shared_ptr<XdgAutostartLoginItem> XdgAutostartLoginItem::forCurrentExecutable() {
    // The login session starts elsewhere, so a relative bundle path is made absolute now.
    std::string bundle;
    // An empty VELMO_BUNDLE is treated as unset, which leaves the bundle empty and the Exec line
    // without env.
    if (const char* path = std::getenv("VELMO_BUNDLE"); path && *path) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(path, ec);
        // If the path cannot be made absolute, it is kept as given.
        bundle = ec ? std::string(path) : absolute.lexically_normal().string();
    }
    return std::make_shared<XdgAutostartLoginItem>(configHome() + "/autostart", "velmo", currentExecutable(), bundle);
}

LoginItemStatus XdgAutostartLoginItem::status() {
    std::ifstream in(entryPath_);
    // A missing or unreadable entry reads as not registered.
    if (!in) return LoginItemStatus::notRegistered;
    std::string line;
    bool hasExec = false;
    while (std::getline(in, line)) {
        // Stripping a trailing carriage return lets entries with CRLF line ends match the exact
        // comparisons below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Either line returns at once, even if an Exec line came earlier.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return LoginItemStatus::requiresApproval;
        if (line.rfind("Exec=", 0) == 0) hasExec = true;
    }
    // A file without any Exec line counts as not registered.
    return hasExec ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void XdgAutostartLoginItem::registerApp() {
    if (status() == LoginItemStatus::requiresApproval)
        throw loginItemError("The login item " + entryPath_ + " was turned off by the user; it is left as it is");
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (ec) throw loginItemError("The autostart folder " + directory_ + " could not be created: " + ec.message());
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Velmo\n"
          << "Comment=Voice-driven desktop assistant\n"
          << "Exec=" << execLine() << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    const std::string text = entry.str();
    // Written beside the entry and renamed over it, so a crash never leaves half an entry.
    const std::string temporary = entryPath_ + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw loginItemError("The login item " + entryPath_ + " could not be written: " + std::strerror(errno));
    // A short write or a failed fsync counts as failure. close still runs, and its own failure
    // also fails the write.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(temporary.c_str(), entryPath_.c_str()) != 0) {
        // errno is captured before the cleanup so that the removal cannot replace it in the
        // message.
        int saved = errno;
        std::filesystem::remove(temporary, ec);
        throw loginItemError("The login item " + entryPath_ + " could not be written: " + std::strerror(saved));
    }
}

}  // namespace velmo
