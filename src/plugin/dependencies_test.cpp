/*
 * Checks the install closure and the load-time dependency check. Closure tests run on small graphs
 * through a lookup that logs each id it is asked for, so they pin both the returned order and
 * which plugins are looked up. Check tests compare the returned ids, and in the table also the
 * enabled flags left on the plugins. Generated inputs cover shuffled lists and chains of 20,000
 * plugins.
 */
#include "plugin/dependencies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "plugin/errors.h"

namespace zedod::plugin {
namespace {

using Graph = std::map<std::string, std::vector<std::string>>;

// A lookup over a fixed graph that records what it was asked.
struct GraphLookup {
  Graph graph;
  std::vector<std::string> asked;
  DependencyLookup Fn() {
    // The function keeps a pointer to this object, so the GraphLookup must stay alive and in place
    // while it is used. An id outside the graph is an error, which also exposes lookups a test did
    // not plan for.
    return [this](const std::string& id) -> base::Result<std::vector<std::string>> {
      asked.push_back(id);
      auto it = graph.find(id);
      if (it == graph.end()) return base::Fail(base::Errorf("plugin {} not found", id));
      return it->second;
    };
  }
};

using Ids = std::vector<std::string>;

TEST(DependencyClosureTest, OrdersAndQualifies) {
  struct Case {
    const char* what;
    Graph graph;
    const char* root;
    Ids want;
    Ids asked;
  };
  // `asked` lists ids as they are entered, `want` as they are finished. In the diamond, A enters B
  // and B enters D; D finishes, then B, and C finds D already done, so D appears once in both
  // lists. In the second case E is named by D@x and so becomes E@x, not E@m.
  const Case cases[] = {
      {"diamond gives D once",
       {{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}, {"D", {}}},
       "A",
       {"D", "B", "C", "A"},
       {"A", "B", "D", "C"}},
      {"bare dependencies inherit the marketplace",
       {{"A@m", {"B"}}, {"B@m", {"C"}}, {"C@m", {"D@x"}}, {"D@x", {"E"}}, {"E@x", {}}},
       "A@m",
       {"E@x", "D@x", "C@m", "B@m", "A@m"},
       {"A@m", "B@m", "C@m", "D@x", "E@x"}},
      {"root without marketplace keeps bare names",
       {{"A", {"B"}}, {"B", {}}},
       "A",
       {"B", "A"},
       {"A", "B"}},
  };
  for (const Case& c : cases) {
    GraphLookup lookup{c.graph, {}};
    auto got = ResolveDependencyClosure(c.root, lookup.Fn());
    ASSERT_TRUE(got) << c.what << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_EQ(lookup.asked, c.asked) << c.what;
  }
}

TEST(DependencyClosureTest, InstalledAreSkippedButNotTheRoot) {
  // B@m is installed, so the walk stops there: C@m is not looked up, although it is not in the
  // installed set itself.
  GraphLookup lookup{{{"A@m", {"B"}}, {"B@m", {"C"}}, {"C@m", {}}}, {}};
  const std::unordered_set<std::string> installed{"B@m"};
  auto got = ResolveDependencyClosure("A@m", lookup.Fn(), &installed);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Ids{"A@m"});
  EXPECT_EQ(lookup.asked, Ids{"A@m"});

  // The root is looked up and returned although it is installed. C@m has no entry in the second
  // graph, so looking it up would fail the test.
  const std::unordered_set<std::string> root_installed{"A@m", "C@m"};
  GraphLookup again{{{"A@m", {"B"}}, {"B@m", {"C"}}}, {}};
  auto root = ResolveDependencyClosure("A@m", again.Fn(), &root_installed);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (Ids{"B@m", "A@m"}));
}

TEST(DependencyClosureTest, CyclesAndLookupFailures) {
  struct Case {
    const char* what;
    Graph graph;
    const char* cycle_id;  // empty: a lookup failure is expected
  };
  // In "self bare", A takes the marketplace m and meets A@m on the path. In the deep case the path
  // is A, B, C, D, and D's B becomes B@m, so the error names the id met twice, not the root.
  const Case cases[] = {
      {"self", {{"A@m", {"A@m"}}}, "A@m"},
      {"self bare", {{"A@m", {"A"}}}, "A@m"},
      {"deep below the root",
       {{"A@m", {"B"}}, {"B@m", {"C"}}, {"C@m", {"D"}}, {"D@m", {"B"}}},
       "B@m"},
      {"missing", {{"A@m", {"B"}}}, ""},
  };
  for (const Case& c : cases) {
    GraphLookup lookup{c.graph, {}};
    auto got = ResolveDependencyClosure("A@m", lookup.Fn());
    ASSERT_FALSE(got) << c.what;
    // A lookup error comes back unchanged and has no PluginError in it, so the cast gives null in
    // the "missing" case.
    const PluginError* pe = base::As<PluginError>(got.error());
    if (c.cycle_id[0] == '\0') {
      EXPECT_EQ(pe, nullptr) << c.what;
      EXPECT_EQ(got.error().What(), "plugin B@m not found");
      continue;
    }
    ASSERT_NE(pe, nullptr) << c.what;
    EXPECT_EQ(*pe, (PluginError{"dependency-cycle", c.cycle_id, "circular dependency detected"}));
    EXPECT_EQ(got.error().What(), std::string("plugin ") + c.cycle_id +
                                      ": dependency-cycle: circular dependency "
                                      "detected");
  }
}

TEST(DependencyClosureTest, LongChainWithoutRecursion) {
  // Deep enough that a walk using one or more call frames per plugin would risk running out of
  // stack.
  constexpr int kDepth = 20000;
  auto lookup = [](const std::string& id) -> base::Result<std::vector<std::string>> {
    // For "p12@m" the name is "p12", and dropping the "p" leaves 12. The lookup answers with bare
    // names, so the marketplace has to be passed down at every step.
    const int n = std::stoi(ParseIdentifier(id).name.substr(1));
    if (n + 1 == kDepth) return Ids{};
    return Ids{"p" + std::to_string(n + 1)};
  };
  auto got = ResolveDependencyClosure("p0@m", lookup);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(got->front(), "p19999@m");
  EXPECT_EQ(got->back(), "p0@m");

  auto cyclic = [](const std::string& id) -> base::Result<std::vector<std::string>> {
    const int n = std::stoi(ParseIdentifier(id).name.substr(1));
    // The last plugin points back to p1, not to the root, so the whole chain is walked before the
    // cycle shows up at p1@m.
    return Ids{n + 1 == kDepth ? "p1" : "p" + std::to_string(n + 1)};
  };
  auto cycle = ResolveDependencyClosure("p0@m", cyclic);
  ASSERT_FALSE(cycle);
  ASSERT_NE(base::As<PluginError>(cycle.error()), nullptr);
  EXPECT_EQ(base::As<PluginError>(cycle.error())->plugin_id, "p1@m");
}

LoadedPlugin Plugin(std::string id, Ids deps, bool enabled = true) {
  LoadedPlugin p;
  // `source` holds the full id that the check matches on; the manifest name is only its first
  // part.
  p.source = std::move(id);
  p.manifest.name = ParseIdentifier(p.source).name;
  p.manifest.dependencies = std::move(deps);
  p.enabled = enabled;
  return p;
}

using Disabled = std::set<std::string>;

TEST(VerifyDependenciesTest, Table) {
  struct Case {
    const char* what;
    std::vector<LoadedPlugin> plugins;
    Disabled want;
  };
  // In the "first B disabled" case, B@one goes off because Z@m is missing. A bare B stands for the
  // first plugin of that name, which is B@one, so B@two staying enabled does not help A@m.
  const Case cases[] = {
      {"met exactly", {Plugin("A@x", {"B@m"}), Plugin("B@m", {})}, {}},
      {"met by the first of the name", {Plugin("A@x", {"B@m"}), Plugin("B@other", {})}, {}},
      {"bare dependency met by name", {Plugin("A@x", {"B"}), Plugin("B@m", {})}, {}},
      {"chain to a missing plugin",
       {Plugin("A@m", {"B@m"}), Plugin("B@m", {"C@m"})},
       {"A@m", "B@m"}},
      {"not enabled counts as missing",
       {Plugin("A@m", {"B@m"}), Plugin("B@m", {}, false)},
       {"A@m"}},
      {"first B disabled, second stays, bare B unmet",
       {Plugin("B@one", {"Z@m"}), Plugin("B@two", {}), Plugin("A@m", {"B"})},
       {"B@one", "A@m"}},
      {"cycle among enabled plugins is kept", {Plugin("A@m", {"B@m"}), Plugin("B@m", {"A@m"})}, {}},
      {"numbers as names are only text", {Plugin("1@m", {"2"}), Plugin("2@m", {"1@m"})}, {}},
  };
  for (const Case& c : cases) {
    // The check clears flags in the list it is given, so it works on a copy and the case keeps the
    // original flags for comparison.
    std::vector<LoadedPlugin> plugins = c.plugins;
    EXPECT_EQ(VerifyDependencies(plugins), c.want) << c.what;
    for (const LoadedPlugin& p : plugins) {
      // The search always finds an entry, since the check leaves the ids alone. The original flag
      // is needed because a plugin that was off from the start stays off without being in `want`,
      // like B@m in the "not enabled" case.
      const bool was_enabled =
          std::find_if(c.plugins.begin(), c.plugins.end(), [&](const LoadedPlugin& q) {
            return q.source == p.source;
          })->enabled;
      EXPECT_EQ(p.enabled, was_enabled && !c.want.contains(p.source)) << c.what << " " << p.source;
    }
  }
}

TEST(VerifyDependenciesTest, SameResultForEveryVisitingOrder) {
  // Distinct names, so the first-of-a-name map does not depend on the order.
  std::vector<LoadedPlugin> base_list;
  for (int i = 0; i < 60; ++i) {
    Ids deps;
    // Links the plugins across the list: n2 needs n13, as 2 * 5 + 3 = 13. Since n13 needs the
    // missing gone@m, both go off. The next line adds bare names, so matching by name is covered
    // too.
    if (i % 7 != 6) deps.push_back("n" + std::to_string((i * 5 + 3) % 60) + "@m");
    if (i % 5 == 0) deps.push_back("n" + std::to_string((i + 11) % 60));
    if (i == 13) deps.push_back("gone@m");
    base_list.push_back(Plugin("n" + std::to_string(i) + "@m", deps, i != 40));
  }
  std::vector<LoadedPlugin> first = base_list;
  const Disabled want = VerifyDependencies(first);
  // Guards against a graph where nothing is disabled, which would make the comparisons below prove
  // little.
  EXPECT_FALSE(want.empty());
  // A fixed seed repeats the same random sequence, so a failing run can be reproduced.
  std::mt19937 rng(7);
  for (int run = 0; run < 50; ++run) {
    std::vector<LoadedPlugin> shuffled = base_list;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(VerifyDependencies(shuffled), want) << "run " << run;
  }
}

TEST(VerifyDependenciesTest, LongChainOneAtATime) {
  std::vector<LoadedPlugin> plugins;
  for (int i = 0; i < 20000; ++i) {
    // Only p19999 lacks its dependency, as p20000@m does not exist. Switching it off affects
    // p19998, and so on down to p0, so passes over the list from the front would disable one
    // plugin each.
    plugins.push_back(Plugin("p" + std::to_string(i) + "@m", {"p" + std::to_string(i + 1) + "@m"}));
  }
  EXPECT_EQ(VerifyDependencies(plugins).size(), 20000u);
  EXPECT_TRUE(std::none_of(plugins.begin(), plugins.end(),
                           [](const LoadedPlugin& p) { return p.enabled; }));
}

}  // namespace
}  // namespace zedod::plugin
