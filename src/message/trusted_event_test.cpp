/*
 * Writes events to JSON and reads them back, checking that the two writers agree on the value, and
 * that input of the wrong shape fails with an exact error text that includes the path to the
 * faulty value.
 */
#include "message/trusted_event.h"

#include <gtest/gtest.h>

namespace zedod::message {
namespace {

namespace json = base::json;

TEST(TrustedUserEvents, RoundTripThroughToolMetadata) {
  // Fields are given by position, in the order kind, tool_use_id, question_answers, plan_path,
  // text. Each event leaves some fields empty, so the test also covers fields that are left out.
  const std::vector<TrustedUserEvent> events = {
      {std::string(kTrustedAskUserQuestionAnswer),
       "call_1",
       {{"Which database?", "Postgres", "user's <note>"}, {"Port?", "5432", ""}},
       "",
       ""},
      {std::string(kTrustedPlanApproved), "call_2", {}, "/home/u/.zedod/plans/p.md", ""},
      {std::string(kTrustedUserText), "", {}, "", "go ahead"},
  };
  const json::Json value = TrustedUserEventsToJson(events);
  // The same value as the message meta writes for them (a dynamic value
  // sorts its keys, the record keeps its own order).
  json::Writer w;
  w.BeginArray();
  for (const auto& e : events) WriteJSON(w, e);
  w.EndArray();
  EXPECT_EQ(value, json::Parse(std::move(w).Finish().value()).value());

  auto back = TrustedUserEventsFromJson(value);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, events);
  // A default Json is null, which reads as no events.
  EXPECT_TRUE(TrustedUserEventsFromJson(json::Json())->empty());
}

TEST(TrustedUserEvents, WrongShapesNameTheirPlace) {
  struct Case {
    const char* in;
    const char* error;
  };
  // In the second row element 0 is valid, yet the whole read fails on element 1.
  const Case cases[] = {
      {R"({"kind":"x"})",
       R"(json: cannot unmarshal object into field "trusted_user_events" of type array)"},
      {R"([{"kind":"x"},"s"])",
       R"(json: expected object for field "trusted_user_events[1]", got string)"},
      {R"([{"kind":7}])",
       R"(json: cannot unmarshal number into field "trusted_user_events[0].kind" of type string)"},
      {R"([{"kind":"x","question_answers":[{"answer":false}]}])",
       R"(json: cannot unmarshal bool into field "trusted_user_events[0].question_answers[0].answer" of type string)"},
  };
  for (const auto& c : cases) {
    auto value = json::Parse(c.in);
    ASSERT_TRUE(value);
    auto events = TrustedUserEventsFromJson(*value);
    ASSERT_FALSE(events) << c.in;
    EXPECT_EQ(events.error().What(), c.error);
  }
}

}  // namespace
}  // namespace zedod::message
