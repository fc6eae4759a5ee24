// configure: a plugin's userConfig values, from key=value arguments or asked
// one field at a time on standard input (a sensitive one without echo when
// standard input is a terminal), saved through the option store.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/json.h"
#include "base/strconv.h"
#include "cli/plugincmd/commands.h"
#include "cli/pluginio/options.h"
#include "cli/pluginio/registry.h"
#include "plugin/manifest.h"

namespace zedod::cli::plugincmd {
namespace {

constexpr std::size_t kReadChunk = 4096;

// Lines of standard input through one buffer. A wait for input ends when the
// session's context does.
class LineReader {
 public:
  // The context is kept by reference and must outlive the reader.
  LineReader(int fd, const base::Context& ctx) : fd_(fd), ctx_(ctx) {}

  // The next line without its trailing carriage returns and line feeds; at
  // the end of input, what came before it (possibly nothing).
  base::Result<std::string> ReadLine() {
    // The buffer is searched before anything is read, since one read may bring several lines. If
    // "a\nb\n" arrives at once, the first call returns "a" and the second returns "b" without
    // touching the descriptor.
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return Trimmed(std::move(line));
      }
      // A last line without a line feed is still an answer. Later calls return an empty string,
      // which callers cannot tell from a bare Enter.
      if (eof_) return Trimmed(std::exchange(buf_, {}));
      if (auto st = Fill(); !st) return base::Fail(st.error());
    }
  }

 private:
  // Only line ends are cut: "abc \r\n" becomes "abc " with its space kept.
  static std::string Trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Makes one successful read, or marks the end of input. It polls the input together with the
  // context's cancel descriptor, so a cancelled session does not stay stuck waiting for a key.
  base::Status Fill() {
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = ctx_.CancelFd(), .events = POLLIN, .revents = 0}};
    // Without a cancel descriptor only the input is polled.
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    while (true) {
      if (auto e = ctx_.Err()) return base::Fail(*e);
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error(std::strerror(errno)));
      }
      // Cancelling wins over input that is ready at the same moment; the loop's top then returns
      // the context's error.
      if (count == 2 && fds[1].revents != 0) continue;  // Err() reports it
      char chunk[kReadChunk];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // An interrupted read, or one on a non-blocking descriptor with nothing to give, goes back
      // to the poll rather than failing.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return base::Fail(base::Error(std::strerror(errno)));
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<std::size_t>(n));
      }
      return base::Ok();
    }
  }

  int fd_;
  const base::Context& ctx_;
  std::string buf_;
  bool eof_ = false;
};

// Turns the terminal's echo off while it lives; line editing stays on.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // When the settings cannot be read or changed, restore_ stays false and the destructor leaves
    // the terminal alone.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // ECHONL is cleared too, because it would show the line feed even with ECHO off. Enter
    // therefore leaves the cursor in place, and Ask writes the line break itself.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    restore_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the terminal a second time, possibly while another object still needs it
  // quiet.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool restore_ = false;
};

// The default as plain text; nullopt when the field has none.
std::optional<std::string> DefaultText(const plugin::UserConfigField& field) {
  if (field.default_value.empty()) return std::nullopt;
  auto value = base::json::Parse(field.default_value.text);
  // A default that does not parse as JSON is taken literally instead of being an error.
  if (!value) return field.default_value.text;
  return pluginio::OptionText(*value);
}

// Asks every field in turn; nullopt after a complaint.
std::optional<pluginio::OptionValues> Ask(
    const Session& s, std::string_view id,
    const std::map<std::string, plugin::UserConfigField>& fields) {
  s.out("Configuring " + SanitizeLine(id) +
        "\n(press Enter to keep default; values are stored in ~/.zedod/settings.json or "
        "credentials.json)\n\n");
  // One reader serves all the fields: with piped input its buffer may already hold the answers to
  // later ones, and a new reader for each field would lose them.
  LineReader reader(s.in_fd, s.ctx);
  const bool terminal = ::isatty(s.in_fd) == 1;
  pluginio::OptionValues values;
  // The map yields the fields sorted by key, so piped answers must come in that order.
  for (const auto& [key, field] : fields) {
    std::string text =
        "  " + (field.title.empty() ? SanitizeLine(key)
                                    : SanitizeLine(field.title) + " (" + SanitizeLine(key) + ")");
    text += "\n";
    if (!field.description.empty()) text += "    " + SanitizeLine(field.description) + "\n";
    const auto fallback = DefaultText(field);
    base::Result<std::string> answer = std::string();
    if (field.sensitive) {
      // The prompt does not say that a default exists, though an empty answer still takes it.
      text += "    value (hidden): ";
      if (terminal) {
        {
          // Echo goes off before the prompt appears, so nothing typed in reply is shown. The inner
          // block turns it on again as soon as the line is read, or the read has failed.
          EchoOff quiet(s.in_fd);
          s.out(text);
          answer = reader.ReadLine();
        }
        s.out("\n");
      } else {
        s.out(text);
        answer = reader.ReadLine();
      }
    } else {
      text +=
          fallback ? "    value [" + SanitizeLine(*fallback) + "]: " : std::string("    value: ");
      s.out(text);
      answer = reader.ReadLine();
    }
    if (!answer) {
      s.Complain("Error reading value: " + Message(answer.error().What()) + "\n");
      return std::nullopt;
    }
    // With a default of "8080", typing "9090" stores "9090" and a bare Enter stores "8080" as an
    // explicit value. An optional field without a default is left out of the result, which can
    // therefore end up empty.
    if (!answer->empty()) {
      values[key] = std::move(*answer);
      s.out("\n");
    } else if (fallback) {
      values[key] = *fallback;
      s.out("\n");
    } else if (field.required) {
      s.Complain("Error: " + SanitizeLine(key) + " is required\n");
      return std::nullopt;
    }
  }
  return values;
}

}  // namespace

// Finds the installed plugin, loads its manifest for the declared fields, collects values and
// saves them in one call. Each failure returns 1 before that save, so a bad argument or a
// broken-off dialogue stores nothing.
int Configure(const Session& s, std::span<const std::string> args) {
  if (args.empty()) {
    return s.Complain(
        "Usage: zedod plugin configure <name[@marketplace]> [--scope user|project|local] "
        "[key=value ...]\n");
  }
  auto parsed = ParseScoped(s, args);
  if (!parsed) return 1;
  if (parsed->positional.empty()) {
    return s.Complain("Usage: zedod plugin configure <name[@marketplace]> [key=value ...]\n");
  }
  auto record = pluginio::LoadInstalledPlugins(s.store.dir);
  if (!record) return s.Fail(Message(record.error().What()));
  auto resolved = pluginio::ResolveInstalledId(*record, parsed->positional[0]);
  if (!resolved) return s.Fail(Message(resolved.error().What()));
  const std::string& id = *resolved;
  auto it = record->plugins.find(id);
  // An id with an empty list of installs counts as not installed, which also makes the front()
  // below valid.
  if (it == record->plugins.end() || it->second.empty()) {
    return s.Complain("Error: plugin " + SanitizeLine(id) + " is not installed\n");
  }
  auto manifest = plugin::LoadManifest(*s.store.env.fs, it->second.front().install_path,
                                       plugin::ParseIdentifier(id).name);
  if (!manifest) {
    return s.Fail("load manifest for " + SanitizeLine(id) + ": " +
                  Message(manifest.error().What()));
  }
  const auto& fields = manifest->user_config;
  if (fields.empty()) {
    s.out("Plugin " + SanitizeLine(id) + " declares no userConfig \u2014 nothing to configure.\n");
    return 0;
  }

  pluginio::OptionValues values;
  // Any argument after the plugin's name turns the questions off; fields not named there are not
  // asked for.
  if (parsed->positional.size() > 1) {
    for (std::size_t i = 1; i < parsed->positional.size(); ++i) {
      const std::string& pair = parsed->positional[i];
      // Split at the first equals sign: "filter=a=b" gives key "filter" and value "a=b", and
      // "filter=" gives an empty value. "=b" is refused for want of a key. When a key is repeated,
      // the last value wins.
      const auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) {
        return s.Fail("expected key=value, got " + SanitizeLine(base::Quote(pair)));
      }
      std::string key = pair.substr(0, eq);
      if (!fields.contains(key)) {
        return s.Fail(SanitizeLine(base::Quote(key)) + " is not a userConfig field of " +
                      SanitizeLine(id));
      }
      values[std::move(key)] = pair.substr(eq + 1);
    }
  } else {
    auto asked = Ask(s, id, fields);
    if (!asked) return 1;
    values = std::move(*asked);
  }
  // Reached only after the questions, since each accepted pair leaves a value.
  if (values.empty()) {
    s.out("No values entered \u2014 leaving existing configuration untouched.\n");
    return 0;
  }
  if (auto st = pluginio::SavePluginOptions(s.store.env, s.store.dir, id, values, fields); !st) {
    return s.Complain("Error saving plugin options: " + Message(st.error().What()) + "\n");
  }
  // The count is of distinct keys: "a=1 a=2" reports one field.
  s.out("Configured " + SanitizeLine(id) + " (" + std::to_string(values.size()) +
        " field(s)).\nRun /reload-plugins (or restart zedod) for changes to take effect.\n");
  return 0;
}

}  // namespace zedod::cli::plugincmd
