// Generated worktree names and the check of given ones.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/crypto.h"
#include "base/strconv.h"
#include "cli/worktree/worktree.h"

namespace zedod::cli::worktree {
namespace {

constexpr std::string_view kAdjectives[] = {
    "handsome",    "beautiful",     "gorgeous",      "stunning",    "radiant",      "glowing",
    "elegant",     "graceful",      "charming",      "magnetic",    "captivating",  "striking",
    "dazzling",    "luminous",      "kind",          "warm",        "gentle",       "caring",
    "thoughtful",  "generous",      "honest",        "loyal",       "genuine",      "sincere",
    "humble",      "patient",       "compassionate", "supportive",  "reliable",     "trustworthy",
    "brilliant",   "clever",        "sharp",         "witty",       "talented",     "gifted",
    "creative",    "insightful",    "perceptive",    "resourceful", "versatile",    "innovative",
    "vibrant",     "lively",        "cheerful",      "sunny",       "enthusiastic", "passionate",
    "spirited",    "dynamic",       "bold",          "fierce",      "fearless",     "brave",
    "courageous",  "resilient",     "tenacious",     "wonderful",   "remarkable",   "outstanding",
    "exceptional", "extraordinary", "admirable",     "magnificent", "legendary",    "iconic",
    "golden",      "majestic",
};
// The three counts multiply to the number of possible names, 68 * 16 * 40 = 43,520, so a changed
// list also changes how likely a collision is.
static_assert(std::size(kAdjectives) == 68);

constexpr std::string_view kPersonalityTypes[] = {
    "INTJ", "INTP", "ENTJ", "ENTP", "INFJ", "INFP", "ENFJ", "ENFP",
    "ISTJ", "ISFJ", "ESTJ", "ESFJ", "ISTP", "ISFP", "ESTP", "ESFP",
};
static_assert(std::size(kPersonalityTypes) == 16);

constexpr std::string_view kNouns[] = {
    "Capybara", "Panda",       "Koala",     "Bunny",   "Kitty",   "Puppy",    "Penguin",
    "Dolphin",  "Fox",         "Deer",      "Owl",     "Otter",   "Seal",     "Duckling",
    "Lamb",     "Piglet",      "Chick",     "Fawn",    "Swan",    "Bee",      "Squirrel",
    "Hedgehog", "Pony",        "Butterfly", "Ladybug", "Firefly", "Starfish", "Seahorse",
    "Goldfish", "Hummingbird", "Cat",       "Turtle",  "Whale",   "Tiger",    "Lion",
    "Bear",     "Monkey",      "Pug",       "Pikachu", "Totoro",
};
static_assert(std::size(kNouns) == 40);

// A whole number drawn uniformly from 0 to n - 1; 0 when the random source
// fails. Draws above the largest multiple of n are drawn again, so no value
// is favoured.
size_t RandInt(size_t n) {
  // This also keeps a zero bound out of the remainder below.
  if (n <= 1) return 0;
  const uint32_t bound = static_cast<uint32_t>(n);
  // For n = 40 the remainder is 15, so the limit is 4294967280 and the 16 draws from there up are
  // repeated.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    auto bytes = base::RandomBytes(sizeof(uint32_t));
    // If every draw fails, each list gives its first word and the name is "handsome-INTJ-Capybara"
    // each time, so Setup's second try would meet the same name again.
    if (!bytes) return 0;
    uint32_t v = 0;
    std::memcpy(&v, bytes->data(), sizeof v);
    // The comparison is strict because the limit is itself a multiple of the bound: the values
    // below it hold each remainder equally often.
    if (v < limit) return v % bound;
  }
}

// The list must not be empty, since the index is 0 even for a size of 0.
std::string_view RandItem(std::span<const std::string_view> items) {
  return items[RandInt(items.size())];
}

}  // namespace

std::string GenerateName() {
  const std::string_view noun = RandItem(kNouns);
  const std::string_view type = RandItem(kPersonalityTypes);
  const std::string_view adjective = RandItem(kAdjectives);
  std::string out;
  // The 2 is for the two hyphens.
  out.reserve(adjective.size() + type.size() + noun.size() + 2);
  out.append(adjective).append("-").append(type).append("-").append(noun);
  return out;
}

// Walks the name one slash-separated component at a time and stops at the first one it refuses. An
// empty name is refused too, so Setup calls this only for a name that was given or generated.
base::Status CheckName(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return base::Fail(base::Errorf("invalid worktree name {}: {}", base::Quote(name), why));
  };
  // Paths go to the system as C strings, which would end at the NUL and so name a different folder
  // than the one checked.
  if (name.find('\0') != std::string_view::npos) return refuse("it holds a NUL byte");
  if (name.starts_with('/')) return refuse("it must stay inside the worktrees folder");
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only whole components are compared, so "a..b" passes while "a/../b" does not.
    if (part.empty() || part == "." || part == "..") {
      return refuse("it must stay inside the worktrees folder");
    }
    // Every component is checked, not just the start of the name, because the last one becomes the
    // branch name: "a/-x" would hand git a branch called "-x".
    if (part.starts_with('-')) return refuse("a part of it begins with \"-\"");
    if (slash == std::string_view::npos) break;
    // After a trailing slash this equals the size of the name, which find and substr both accept.
    // The next round then sees an empty component and refuses "a/".
    start = slash + 1;
  }
  return base::Ok();
}

}  // namespace zedod::cli::worktree
