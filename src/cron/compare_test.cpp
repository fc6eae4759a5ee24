// Next runs compared with an independent implementation (the npm package
// cron-parser, installed for tests by scripts/install-deps.sh) on a few
// hundred generated expressions in three zones with daylight saving, among
// them New York's hour, Berlin's hour and Lord Howe's half hour, with start
// times close to the changes. Where the two differ on purpose the difference
// is named and checked, never ignored.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "base/time.h"
#include "cron/expression.h"
#include "cron/test_support.h"
#include "nlohmann/json.hpp"
#include "testkit/paths/paths.h"

namespace zedod::cron {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRuns = 6;

// Runs the node helper on the cases; the answer list in case order.
json RunReference(const json& cases) {
  const fs::path modules = fs::path(zedod::testkit::SourceDir()) / "third_party/node-test/node_modules";
  const fs::path script = fs::path(zedod::testkit::SourceDir()) / "tests/node/cron_next.cjs";
  if (!fs::exists(modules / "cron-parser")) {
    ADD_FAILURE() << "cron-parser missing: run scripts/install-deps.sh";
    return json::array();
  }
  const fs::path dir = fs::temp_directory_path() / ("cron_compare_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.json") << cases.dump();
  const std::string cmd = "node '" + script.string() + "' '" + modules.string() + "' < '" +
                          (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  int rc = std::system(cmd.c_str());
  std::ifstream in(dir / "out.json");
  std::stringstream text;
  text << in.rdbuf();
  fs::remove_all(dir);
  if (rc != 0) {
    ADD_FAILURE() << "node failed: " << cmd;
    return json::array();
  }
  return json::parse(text.str());
}

// A random field: "*", "*/N", "A", "A-B", "A-B/S" or a list of two or three
// of them, within [low, high]. Hours lean towards the small hours, where the
// clocks change.
std::string RandomField(std::mt19937& rng, int low, int high, bool hour) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto value = [&] { return hour && pick(0, 1) == 0 ? pick(0, 3) : pick(low, high); };
  auto part = [&]() -> std::string {
    switch (pick(0, 4)) {
      case 0:
        return "*";
      case 1:
        return "*/" + std::to_string(pick(1, (high - low) / 2 + 1));
      case 2:
        return std::to_string(value());
      case 3: {
        int a = value(), b = pick(a, high);
        return std::to_string(a) + "-" + std::to_string(b);
      }
      default: {
        int a = value(), b = pick(a, high);
        return std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(pick(1, 5));
      }
    }
  };
  std::string out = part();
  if (out == "*" && pick(0, 2) != 0) return out;
  for (int n = pick(0, 2); n > 0; --n) out += "," + part();
  return out;
}

// Whether two parts of a list give the same value (the reference refuses
// such lists; see RepeatedValuesDifferOnPurpose).
bool HasRepeats(const std::string& field, int position) {
  std::vector<int> all;
  std::stringstream parts(field);
  std::string part;
  while (std::getline(parts, part, ',')) {
    std::string expr;
    for (int i = 0; i < 5; ++i) expr += (i == position ? part : "*") + " ";
    auto f = ParseExpression(expr);
    if (!f) return false;
    const std::vector<int>* fields[] = {&f->minute, &f->hour, &f->day_of_month, &f->month,
                                        &f->day_of_week};
    all.insert(all.end(), fields[position]->begin(), fields[position]->end());
  }
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) != all.end();
}

// An expression that both implementations read alike: a day field that
// covers every value is written "*" (the full-range rule is checked in
// FullRangeDayFieldsDifferOnPurpose), and a restricted month comes with days
// that every month has.
std::string RandomExpression(std::mt19937& rng) {
  while (true) {
    std::string minute = RandomField(rng, 0, 59, false);
    std::string hour = RandomField(rng, 0, 23, true);
    std::string month =
        std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? RandomField(rng, 1, 12, false) : "*";
    std::string dom = std::uniform_int_distribution<int>(0, 2)(rng) == 0
                          ? RandomField(rng, 1, month == "*" ? 31 : 28, false)
                          : "*";
    std::string dow =
        std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? RandomField(rng, 0, 7, false) : "*";
    std::string expr = minute + " " + hour + " " + dom + " " + month + " " + dow;
    auto fields = ParseExpression(expr);
    if (!fields || HasRepeats(minute, 0) || HasRepeats(hour, 1) || HasRepeats(dom, 2) ||
        HasRepeats(month, 3) || HasRepeats(dow, 4)) {
      continue;
    }
    if (dom != "*" && fields->day_of_month.size() == 31) continue;
    if (dow != "*" && fields->day_of_week.size() == 7) continue;
    return expr;
  }
}

struct Wall {
  int year, month, day, hour, minute;
  int64_t offset;
  bool operator==(const Wall& o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour &&
           minute == o.minute;
  }
};

Wall WallAt(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_gmtoff};
}

bool WallMatches(const Fields& f, int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  auto has = [](const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  bool dom_r = f.day_of_month.size() < 31, dow_r = f.day_of_week.size() < 7;
  bool dom = has(f.day_of_month, tm.tm_mday), dow = has(f.day_of_week, tm.tm_wday);
  bool day = dom_r && dow_r ? dom || dow : dom_r ? dom : dow_r ? dow : true;
  return day && has(f.minute, tm.tm_min) && has(f.hour, tm.tm_hour) && has(f.month, tm.tm_mon + 1);
}

// The clock read the same time shortly before `ms`: a minute of the hour a
// fall-back repeats, read for the second time.
bool RepeatedReading(int64_t ms) {
  Wall now = WallAt(ms);
  for (int64_t back : {30 * 60000, 60 * 60000}) {
    Wall earlier = WallAt(ms - back);
    if (earlier == now && earlier.offset > now.offset) return true;
  }
  return false;
}

TEST(CronCompareTest, AgreesWithAnIndependentImplementation) {
  struct Zone {
    const char* name;
    std::vector<int64_t> changes;  // the daylight-saving changes of 2026
  };
  const Zone zones[] = {
      {"America/New_York", {Ms("2026-03-08T07:00:00Z"), Ms("2026-11-01T06:00:00Z")}},
      {"Europe/Berlin", {Ms("2026-03-29T01:00:00Z"), Ms("2026-10-25T01:00:00Z")}},
      {"Australia/Lord_Howe", {Ms("2026-04-04T15:00:00Z"), Ms("2026-10-03T15:30:00Z")}},
  };
  std::mt19937 rng(20261214);
  json cases = json::array();
  std::vector<std::string> zone_of;
  for (const Zone& zone : zones) {
    for (int i = 0; i < 100; ++i) {
      int64_t anchor = i % 6 == 5
                           ? Ms("2026-01-01T00:00:00Z") +
                                 std::uniform_int_distribution<int64_t>(0, 364LL * 86400000)(rng)
                           : zone.changes[i % 2];
      int64_t from = anchor - std::uniform_int_distribution<int64_t>(0, 3LL * 86400000)(rng);
      cases.push_back(
          {{"expr", RandomExpression(rng)}, {"tz", zone.name}, {"from", from}, {"count", kRuns}});
      zone_of.push_back(zone.name);
    }
  }
  json reference = RunReference(cases);
  ASSERT_EQ(reference.size(), cases.size());

  std::map<std::string, int> explained;
  int compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expr = cases[i]["expr"];
    ZoneScope scope(zone_of[i].c_str());
    const Fields fields = ParseExpression(expr).value();
    ASSERT_TRUE(reference[i].is_array()) << expr << " refused by the reference";
    int64_t prev = cases[i]["from"];
    for (const json& theirs_json : reference[i]) {
      ASSERT_FALSE(theirs_json.is_null()) << expr << ": the reference found no run";
      const int64_t theirs = theirs_json;
      const int64_t ours = NextCronRunMs(expr, prev);
      if (ours == theirs) {
        ++compared;
        prev = ours;
        continue;
      }
      // The hour after a spring-forward gap is a real hour of the clock; the
      // reference skips it.
      if (ours < theirs && WallMatches(fields, ours) &&
          WallAt(ours - 3600000).offset < WallAt(ours).offset) {
        ++explained["the hour after a gap runs (the reference skips it)"];
        break;
      }
      // A time that a spring-forward gap skips: the reference moves it past
      // the gap, where the clock does not read it; we wait for a minute the
      // clock really reads.
      if (theirs < ours && !WallMatches(fields, theirs)) {
        ++explained["a skipped time is not moved past the gap"];
        break;
      }
      // The hour a fall-back repeats: every minute the clock reads counts,
      // so a time in it runs twice; the reference runs it once.
      if (ours < theirs && RepeatedReading(ours)) {
        ++explained["a repeated hour runs again"];
        break;
      }
      ADD_FAILURE() << zone_of[i] << " " << expr << " from "
                    << base::FormatRFC3339(base::FromUnixMilli(prev), base::Zone::kLocal)
                    << ": ours "
                    << base::FormatRFC3339(base::FromUnixMilli(ours), base::Zone::kLocal)
                    << ", reference "
                    << base::FormatRFC3339(base::FromUnixMilli(theirs), base::Zone::kLocal);
      break;
    }
  }
  EXPECT_GT(compared, 1700);  // of 1800
  std::string summary = "compared runs: " + std::to_string(compared);
  for (const auto& [why, n] : explained) summary += "; " + why + ": " + std::to_string(n);
  std::cout << summary << "\n";
}

// Where the two differ by design, each rule checked on both sides.
TEST(CronCompareTest, DeliberateDifferences) {
  const int64_t tuesday = Ms("2026-05-05T00:00:00Z");
  const int64_t before_fall_back = Ms("2026-11-01T00:00:00-04:00");
  json cases = json::array({
      {{"expr", "0 0 1-31 * 1"}, {"tz", "UTC"}, {"from", tuesday}, {"count", 1}},
      {{"expr", "0 0 13 * 0-7"}, {"tz", "UTC"}, {"from", tuesday}, {"count", 1}},
      {{"expr", "0 1,1 * * *"}, {"tz", "UTC"}, {"from", tuesday}, {"count", 1}},
      {{"expr", "30 1 * * *"},
       {"tz", "America/New_York"},
       {"from", before_fall_back},
       {"count", 2}},
  });
  json reference = RunReference(cases);
  ASSERT_EQ(reference.size(), cases.size());
  {
    // A day field whose values cover its whole range counts as unrestricted,
    // so the other day field alone decides; the reference treats any text
    // but "*" as a restriction and runs on either.
    ZoneScope scope("UTC");
    EXPECT_EQ(NextCronRunMs("0 0 1-31 * 1", tuesday), Ms("2026-05-11T00:00:00Z"));  // Monday
    EXPECT_EQ(reference[0][0].get<int64_t>(), Ms("2026-05-06T00:00:00Z"));          // any day
    EXPECT_EQ(NextCronRunMs("0 0 13 * 0-7", tuesday), Ms("2026-05-13T00:00:00Z"));  // the 13th
    EXPECT_EQ(reference[1][0].get<int64_t>(), Ms("2026-05-06T00:00:00Z"));          // any day
    // A list is a set: a value named twice counts once; the reference refuses it.
    EXPECT_EQ(NextCronRunMs("0 1,1 * * *", tuesday), Ms("2026-05-05T01:00:00Z"));
    EXPECT_EQ(reference[2], "invalid");
  }
  {
    // Every minute the clock reads counts, so a time in the hour that a
    // fall-back repeats runs at both readings; the reference runs it once.
    ZoneScope scope("America/New_York");
    int64_t first = NextCronRunMs("30 1 * * *", before_fall_back);
    EXPECT_EQ(first, Ms("2026-11-01T01:30:00-04:00"));
    EXPECT_EQ(NextCronRunMs("30 1 * * *", first), Ms("2026-11-01T01:30:00-05:00"));
    EXPECT_EQ(reference[3], json::array({first, Ms("2026-11-02T01:30:00-05:00")}));
  }
}

}  // namespace
}  // namespace zedod::cron
