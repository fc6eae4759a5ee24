// A small program on the terminal UI toolkit that the tests drive in a
// pseudo-terminal. The first argument chooses what it shows:
//   counter      "+" counts up; every key is printed above as "key: <name>";
//                "q" quits, "e" makes the next write fail (Run returns an error),
//                "t" sets the window title, "k" pushes a terminal mode
//   stream N     prints N lines above, then shows "done"
//   tall N       a live area of N lines; "+" changes every line; "q" quits
//   hostile      prints and shows text holding escape sequences
// Each write is also appended to the file named by TERMUI_HOST_WRITES as its
// length in decimal, a newline, and the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"
#include "platform/termui/text.h"

namespace termui = zedod::platform::termui;
using zedod::base::Error;
using zedod::base::Result;

namespace {

class HostOutput final : public termui::Output {
 public:
  HostOutput() {
    if (const char* path = std::getenv("TERMUI_HOST_WRITES")) {
      log_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
  }
  Result<void> Write(std::string_view bytes) override {
    if (fail) return std::unexpected(Error("host: write refused"));
    if (log_ >= 0) {
      const std::string head = std::to_string(bytes.size()) + "\n";
      [[maybe_unused]] ssize_t a = ::write(log_, head.data(), head.size());
      [[maybe_unused]] ssize_t b = ::write(log_, bytes.data(), bytes.size());
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(1, bytes.data(), bytes.size());
      if (n < 0) return std::unexpected(Error("host: write failed"));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  bool fail = false;

 private:
  int log_ = -1;
};

struct StreamDone {};

const char kHostile[] =
    "A\x1b[2JB\x1b]52;c;aGVsbG8=\aC\x1b]0;pwned\aD\aE\rF\xff\xfeG\x1b[31mred\x1b[0m";

class HostModel : public termui::Model {
 public:
  HostModel(std::string mode, int n, HostOutput& out) : mode_(std::move(mode)), n_(n), out_(out) {}

  termui::Cmd Init() override {
    if (mode_ == "stream") {
      std::vector<termui::Cmd> steps;
      for (int i = 0; i < n_; ++i) steps.push_back(termui::Println("stream " + std::to_string(i)));
      steps.push_back([] { return termui::Msg(StreamDone{}); });
      return termui::Sequence(std::move(steps));
    }
    if (mode_ == "hostile") return termui::Println(std::string("printed ") + kHostile);
    return nullptr;
  }

  termui::Cmd Update(const termui::Msg& msg) override {
    if (msg.Is<StreamDone>()) {
      done_ = true;
      return nullptr;
    }
    if (const auto* ws = msg.As<termui::WindowSizeMsg>()) {
      size_ = std::to_string(ws->width) + "x" + std::to_string(ws->height);
      return nullptr;
    }
    if (const auto* u = msg.As<termui::UnknownCsiMsg>()) {
      return termui::Println("csi: " + termui::Sanitize(u->bytes));
    }
    const auto* k = msg.As<termui::KeyMsg>();
    if (k == nullptr) return nullptr;
    if (k->paste) {
      last_ = "paste of " + std::to_string(k->runes.size()) + " runes";
      return termui::Println(last_);
    }
    last_ = k->String();
    if (mode_ == "tall") {
      for (char32_t r : k->runes) count_ += r == U'+';
      return k->runes.find(U'q') != std::u32string::npos ? termui::Quit() : nullptr;
    }
    termui::Cmd print = termui::Println("key: " + last_);
    const std::string text = k->Text();
    for (char c : text) count_ += c == '+';
    if (text.find('q') != std::string::npos) return termui::Sequence({print, termui::Quit()});
    if (text == "e") out_.fail = true;
    if (text == "t") return termui::SetWindowTitle("host\x1b]0;inner\a title");
    if (text == "k") return termui::PushTerminalMode("\x1b[>1u", "\x1b[<u");
    return print;
  }

  std::string View() override {
    if (mode_ == "stream") return done_ ? "done" : "streaming";
    if (mode_ == "hostile") return std::string("live ") + kHostile;
    if (mode_ == "tall") {
      std::string v;
      for (int i = 0; i < n_; ++i) {
        if (i > 0) v += '\n';
        v += "tall " + std::to_string(count_) + " " + std::to_string(i);
      }
      return v;
    }
    return "count: " + std::to_string(count_) + " last: " + last_ + " size: " + size_;
  }

 private:
  std::string mode_;
  int n_;
  HostOutput& out_;
  int count_ = 0;
  bool done_ = false;
  std::string last_;
  std::string size_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "counter";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  HostOutput out;
  HostModel model(mode, n, out);
  termui::ProgramOptions opts;
  opts.output = &out;
  termui::Program program(model, opts);
  const Result<void> r = program.Run();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().What().c_str());
    return 1;
  }
  return 0;
}
