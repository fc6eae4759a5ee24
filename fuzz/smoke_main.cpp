// A driver for the fuzz targets where libFuzzer is not at hand (the g++ test
// build): it runs every seed it is given, then a fixed number of inputs
// mutated from them by a seeded generator, so a run does the same work on
// every machine and in every build.
//
//   <target> [-runs=N] [-seed=S] [-max_len=N] [-crash=PATH] FILE_OR_FOLDER...
//
// An input that makes the target fail (a sanitizer report or an abort) is
// written to PATH (default "crash-<target>" in the working folder) before the
// process dies, so `<target> PATH` replays it, here or under libFuzzer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run and where to keep it if the run dies; read by the
// death handlers, so plain storage set before each run.
std::string g_current;
std::string g_crash_path;

void SaveCurrentInput() {
  static bool saved = false;
  if (saved) return;
  saved = true;
  const int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = g_current.data();
  size_t left = g_current.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz smoke: the failing input is saved; replay it with this program\n";
  (void)!::write(STDERR_FILENO, note, sizeof note - 1);
}

void OnAbort(int sig) {
  SaveCurrentInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void Run(std::string_view input) {
  g_current.assign(input);
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(g_current.data()), g_current.size());
}

// Bytes that start or end structure in the formats the targets read.
using namespace std::literals;
constexpr std::string_view kTokens[] = {
    "{"sv,      "}"sv,       "["sv,         "]"sv,         "\""sv,
    ":"sv,      ","sv,       "\\u0000"sv,   "\\ud800"sv,   "\n"sv,
    "\r\n"sv,   "\x1b["sv,   "\x1b"sv,      "\xc3"sv,      "\xff"sv,
    "\0"sv,     "null"sv,    "true"sv,      "1e999"sv,     "-0"sv,
    "**/"sv,    "*"sv,       "?"sv,         "[!"sv,        "data:"sv,
    "event:"sv, "\n\n"sv,    "```"sv,       "|---|"sv,     "> "sv,
    "- "sv,     "&&"sv,      "||"sv,        "("sv,         ")"sv,
    "=="sv,     "matches"sv, "\x1b[200~"sv, "\x1b[201~"sv, "\x1b]"sv,
    "\x1b\\"sv, "\x07"sv,    "~"sv,         "1"sv,         "9999999999999999999"sv};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  std::string Mutate(const std::string& base, const std::vector<std::string>& pool) {
    std::string s = base;
    const int steps = 1 + static_cast<int>(Below(4));
    for (int i = 0; i < steps; ++i) Step(s, pool);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  size_t Below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void Step(std::string& s, const std::vector<std::string>& pool) {
    switch (Below(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // any byte
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
        break;
      case 2:  // insert a token
      {
        const std::string_view t = kTokens[Below(std::size(kTokens))];
        s.insert(Below(s.size() + 1), t);
        break;
      }
      case 3:  // erase a run
        if (!s.empty()) {
          const size_t at = Below(s.size());
          s.erase(at, 1 + Below(std::min<size_t>(s.size() - at, 64)));
        }
        break;
      case 4:  // repeat a run many times: long, deep and wide values
        if (!s.empty()) {
          const size_t at = Below(s.size());
          const size_t len = 1 + Below(std::min<size_t>(s.size() - at, 16));
          const std::string run = s.substr(at, len);
          const size_t times = 1 + Below(Below(2) == 0 ? 16 : 4096);
          std::string grown;
          grown.reserve(run.size() * times);
          for (size_t i = 0; i < times && grown.size() < max_len_; ++i) grown += run;
          s.insert(at, grown);
        }
        break;
      case 5:  // splice in a piece of another input
        if (!pool.empty()) {
          const std::string& other = pool[Below(pool.size())];
          if (!other.empty()) {
            const size_t at = Below(other.size());
            s.insert(Below(s.size() + 1), other.substr(at, 1 + Below(other.size() - at)));
          }
        }
        break;
      case 6:  // cut at a point
        if (!s.empty()) s.resize(Below(s.size() + 1));
        break;
      default:  // swap two bytes
        if (s.size() > 1) std::swap(s[Below(s.size())], s[Below(s.size())]);
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

bool ReadFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool Flag(std::string_view arg, std::string_view name, uint64_t& out) {
  if (!arg.starts_with(name)) return false;
  out = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 1000;
  uint64_t seed = 1;
  uint64_t max_len = 1 << 20;
  std::string name = std::filesystem::path(argv[0]).filename().string();
  g_crash_path = "crash-" + name;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (Flag(arg, "-runs=", runs) || Flag(arg, "-seed=", seed) || Flag(arg, "-max_len=", max_len)) {
      continue;
    }
    if (arg.starts_with("-crash=")) {
      g_crash_path = std::string(arg.substr(7));
      continue;
    }
    if (arg.starts_with("-")) {
      std::fprintf(stderr, "%s: unknown flag %s\n", name.c_str(), argv[i]);
      return 2;
    }
    paths.emplace_back(arg);
  }

  std::vector<std::string> seeds;
  for (const auto& p : paths) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());  // the same order on every machine
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::string bytes;
      if (!ReadFile(f, bytes)) {
        std::fprintf(stderr, "%s: cannot read %s\n", name.c_str(), f.c_str());
        return 2;
      }
      seeds.push_back(std::move(bytes));
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", name.c_str());
    return 2;
  }

#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(SaveCurrentInput);
#endif
  std::signal(SIGABRT, OnAbort);
  std::signal(SIGSEGV, OnAbort);

  for (const std::string& s : seeds) Run(s);
  Run("");

  // Mutants come from the seeds and from earlier mutants, so changes stack.
  std::vector<std::string> pool = seeds;
  Mutator mutator(seed, max_len);
  std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ull);
  for (uint64_t i = 0; i < runs; ++i) {
    const std::string& base = pool[pick() % pool.size()];
    std::string input = mutator.Mutate(base, pool);
    Run(input);
    if (pool.size() < seeds.size() + 64) {
      pool.push_back(std::move(input));
    } else if (pick() % 4 == 0) {
      pool[seeds.size() + pick() % 64] = std::move(input);
    }
  }
  std::printf("%s: %zu seeds and %llu mutated inputs passed\n", name.c_str(), seeds.size(),
              static_cast<unsigned long long>(runs));
  return 0;
}
