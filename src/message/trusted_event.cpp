/*
 * Turns trusted user events into JSON in two ways, through a streaming writer and as a dynamic
 * value, and reads the dynamic form back. Both writers emit kind and leave out other fields that
 * are empty, and the reader takes null as no events. Reading is all or nothing: the first wrong
 * shape returns an error that carries its path, and the events read so far are dropped.
 */
#include "message/trusted_event.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace zedod::message {
namespace json = base::json;

// The order of these calls is the order of the keys in the text. An empty kind is still written,
// unlike the other fields.
void WriteJSON(json::Writer& w, const TrustedUserEvent& e) {
  w.BeginObject().Key("kind").String(e.kind).StringIfNotEmpty("tool_use_id", e.tool_use_id);
  if (!e.question_answers.empty()) {
    w.Key("question_answers").BeginArray();
    for (const auto& qa : e.question_answers) {
      w.BeginObject()
          .StringIfNotEmpty("question", qa.question)
          .StringIfNotEmpty("answer", qa.answer)
          .StringIfNotEmpty("notes", qa.notes)
          .EndObject();
    }
    w.EndArray();
  }
  w.StringIfNotEmpty("plan_path", e.plan_path).StringIfNotEmpty("text", e.text).EndObject();
}

json::Json TrustedUserEventsToJson(const std::vector<TrustedUserEvent>& events) {
  // Starting from array() makes zero events come out as [] and not null.
  json::Json out = json::Json::array();
  for (const auto& e : events) {
    json::Json item = {{"kind", e.kind}};
    if (!e.tool_use_id.empty()) item["tool_use_id"] = e.tool_use_id;
    if (!e.question_answers.empty()) {
      json::Json answers = json::Json::array();
      for (const auto& qa : e.question_answers) {
        // Made an object up front, so an answer with three empty fields still becomes {} and keeps
        // its place in the list.
        json::Json a = json::Json::object();
        if (!qa.question.empty()) a["question"] = qa.question;
        if (!qa.answer.empty()) a["answer"] = qa.answer;
        if (!qa.notes.empty()) a["notes"] = qa.notes;
        answers.push_back(std::move(a));
      }
      item["question_answers"] = std::move(answers);
    }
    if (!e.plan_path.empty()) item["plan_path"] = e.plan_path;
    if (!e.text.empty()) item["text"] = e.text;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

base::Status ExpectArray(const json::Json& v, std::string_view path) {
  if (v.is_array()) return base::Ok();
  return base::Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type array",
                                 v.type_name(), path));
}

}  // namespace

base::Result<std::vector<TrustedUserEvent>> TrustedUserEventsFromJson(const json::Json& value) {
  std::vector<TrustedUserEvent> events;
  if (value.is_null()) return events;
  if (auto st = ExpectArray(value, "trusted_user_events"); !st) return base::Fail(st.error());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string path = fmt::format("trusted_user_events[{}]", i);
    TrustedUserEvent e;
    // The reader fills e by reference and Done gives the outcome, so e counts only once st has
    // been checked.
    auto st = json::RecordReader(value[i], path)
                  .Str("kind", e.kind)
                  .Str("tool_use_id", e.tool_use_id)
                  .Str("plan_path", e.plan_path)
                  .Str("text", e.text)
                  .Member("question_answers",
                          [&](const json::Json& answers, const std::string& at) -> base::Status {
                            if (auto s = ExpectArray(answers, at); !s) return s;
                            for (std::size_t k = 0; k < answers.size(); ++k) {
                              TrustedUserQuestionAnswer qa;
                              // The path grows on each level: at holds
                              // trusted_user_events[0].question_answers, and k = 0 makes it
                              // trusted_user_events[0].question_answers[0], to which the reader
                              // adds the field's name.
                              auto s = json::RecordReader(answers[k], fmt::format("{}[{}]", at, k))
                                           .Str("question", qa.question)
                                           .Str("answer", qa.answer)
                                           .Str("notes", qa.notes)
                                           .Done();
                              // Ends the callback, and the outer reader's Done then returns this
                              // error.
                              if (!s) return s;
                              e.question_answers.push_back(std::move(qa));
                            }
                            return base::Ok();
                          })
                  .Done();
    if (!st) return base::Fail(st.error());
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace zedod::message
