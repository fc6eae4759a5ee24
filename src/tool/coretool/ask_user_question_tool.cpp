/*
 * Puts multiple-choice questions to the user and turns the reply into a tool result. Execute
 * decodes and checks the questions, takes a recorded answer from the context or else asks the
 * handler, and returns text, images and a trusted event. Answers, notes and images are keyed by
 * the exact question text, which is why duplicates are refused before anyone is asked. The marshal
 * and unmarshal functions carry a response as JSON, the form in which a recorded answer is read.
 */
#include "tool/coretool/ask_user_question_tool.h"

#include "base/strconv.h"
#include "base/text.h"
#include "message/trusted_event.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;

// Reads a JSON array member element by element with `read`.
template <class T, class F>
base::Status ReadQuestionArray(const json::Json& value, const std::string& path,
                               std::vector<T>& out, F read) {
  if (!value.is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type array",
                                   value.type_name(), path));
  }
  // Elements are filled on the side and moved into out only at the end, so out keeps its old value
  // when one of them fails.
  std::vector<T> items(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // The reader gets the element's indexed path, so with path "questions" the second element is
    // read as "questions[1]".
    json::RecordReader reader(value[i], fmt::format("{}[{}]", path, i));
    if (auto st = read(reader, items[i]); !st) return st;
  }
  out = std::move(items);
  return base::Ok();
}

// Works from the outside in: the object, its questions, then each question's options, with
// ReadQuestionArray serving both levels. An empty question list is not an error here; Execute
// refuses it.
base::Result<std::vector<AskUserQuestion>> DecodeQuestions(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  std::vector<AskUserQuestion> questions;
  auto read_option = [](json::RecordReader& r, AskUserOption& o) {
    return r.Str("label", o.label).Str("description", o.description).Done();
  };
  auto read_question = [&](json::RecordReader& r, AskUserQuestion& q) {
    return r.Str("question", q.question)
        .Str("header", q.header)
        .Bool("multiSelect", q.multi_select)
        .Member("options",
                [&](const json::Json& v, const std::string& path) {
                  return ReadQuestionArray(v, path, q.options, read_option);
                })
        .Done();
  };
  auto st = json::RecordReader(*value)
                .Member("questions",
                        [&](const json::Json& v, const std::string& path) {
                          return ReadQuestionArray(v, path, questions, read_question);
                        })
                .Done();
  if (!st) return base::Fail(st.error());
  return questions;
}

// Compares exact text, so two questions that differ only in case or spacing both pass. The later
// of a pair is the one reported: the same text at 0 and 2 gives an error for questions[2].
// Comparing every pair is cheap at the sizes the schema allows, at most four questions with four
// options each.
base::Status CheckQuestionUniqueness(const std::vector<AskUserQuestion>& questions) {
  for (size_t i = 0; i < questions.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (questions[j].question == questions[i].question) {
        return base::Fail(base::Errorf("questions[{}].question {} is duplicated", i,
                                       base::Quote(questions[i].question)));
      }
    }
    // Labels need to differ only within their own question; the same label may appear again under
    // another one.
    const auto& options = questions[i].options;
    for (size_t k = 0; k < options.size(); ++k) {
      for (size_t m = 0; m < k; ++m) {
        if (options[m].label == options[k].label) {
          return base::Fail(base::Errorf("questions[{}].options[{}].label {} is duplicated", i, k,
                                         base::Quote(options[k].label)));
        }
      }
    }
  }
  return base::Ok();
}

// A missing key reads as an empty string, so callers treat "no answer" and "empty answer" alike.
std::string AnswerFor(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Every question appears in the text, with an empty answer if none was given. Notes are gathered
// across the questions and follow all the pairs, without naming their question: "dark" and "wide"
// come out as " user notes: dark. wide". The closing sentence starts with the full stop that ends
// whichever part came before it.
std::string FormatAskAnswer(const std::vector<AskUserQuestion>& questions,
                            const AskUserResponse& response) {
  std::string text = "User has answered your questions: ";
  std::string notes;
  for (size_t i = 0; i < questions.size(); ++i) {
    const std::string& q = questions[i].question;
    if (i > 0) text += ", ";
    text += base::Quote(q) + "=" + base::Quote(AnswerFor(response.answers, q));
    std::string note = AnswerFor(response.notes, q);
    if (!note.empty()) {
      if (!notes.empty()) notes += ". ";
      notes += note;
    }
  }
  if (!notes.empty()) text += " user notes: " + notes;
  text += ". You can now continue with the user's answers in mind.";
  return text;
}

// Marks every question as unanswered, whatever the response holds. Execute returns this as the
// error text of a skipped call, so it also tells the model how to go on.
std::string FormatAskSkip(const std::vector<AskUserQuestion>& questions) {
  std::string text =
      "The user doesn't want to proceed with this tool use. The tool use was rejected.\n"
      "The user has indicated they have provided enough answers.\n"
      "Stop asking clarifying questions and proceed with the information you have.\n\n"
      "Questions asked and answers provided:\n";
  for (const auto& q : questions)
    text += "- " + base::Quote(q.question) + "\n  (No answer provided)\n";
  return text;
}

// Builds the trusted record of what the user said. Unlike the text result, it leaves out questions
// with neither an answer nor a note, and gives no event when nothing remains.
std::optional<message::TrustedUserEvent> AskAnswerEvent(
    const std::vector<AskUserQuestion>& questions, const AskUserResponse& response) {
  message::TrustedUserEvent event{.kind = std::string(message::kTrustedAskUserQuestionAnswer)};
  for (const auto& q : questions) {
    const std::string_view question = base::TrimSpace(q.question);
    if (question.empty()) continue;
    // Looked up by the untrimmed question, because that is the key in the response; only the
    // stored copies are trimmed.
    const std::string answer = AnswerFor(response.answers, q.question);
    const std::string note = AnswerFor(response.notes, q.question);
    // These views point into answer and note, which have to stay alive until push_back has taken
    // its copies.
    const std::string_view a = base::TrimSpace(answer);
    const std::string_view n = base::TrimSpace(note);
    if (a.empty() && n.empty()) continue;
    event.question_answers.push_back({std::string(question), std::string(a), std::string(n)});
  }
  if (event.question_answers.empty()) return std::nullopt;
  return event;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The language makes concurrent first calls wait for a single initialization.
const std::string& AskUserQuestionSchema() {
  static const std::string schema =
      R"js({"$schema":")js" + std::string(kSchemaDraft) +
      R"js(","type":"object","additionalProperties":false,"required":["questions"],)js"
      R"js("properties":{"questions":{"type":"array","minItems":1,"maxItems":4,"items":{)js"
      R"js("type":"object","additionalProperties":false,)js"
      R"js("required":["question","header","options","multiSelect"],"properties":{)js"
      R"js("question":{"type":"string","minLength":1,"description":"The question to ask the )js"
      R"js(user. Must be unique across all questions in this call."},)js"
      R"js("header":{"type":"string","minLength":1,"maxLength":12,)js"
      R"js("description":"Short label (max 12 chars)"},)js"
      R"js("options":{"type":"array","minItems":2,"maxItems":4,"items":{"type":"object",)js"
      R"js("additionalProperties":false,"required":["label","description"],"properties":{)js"
      R"js("label":{"type":"string","minLength":1,"description":"Display text for this option. )js"
      R"js(Must be unique within the question."},)js"
      R"js("description":{"type":"string","minLength":1}}}},)js"
      R"js("multiSelect":{"type":"boolean","default":false}}}}}})js";
  return schema;
}

// A missing or null value means no entries and leaves out as it was. Entries are stored as they
// are read, so a bad value can leave earlier ones in out; UnmarshalAskUserResponse then drops the
// whole response.
base::Status ReadAnswerMap(const json::Json* v, std::string_view name,
                           std::map<std::string, std::string>& out) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type map",
                                   v->type_name(), name));
  }
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string()) {
      return base::Fail(
          base::Errorf("json: cannot unmarshal {} into field \"{}.{}\" of type string",
                       value.type_name(), name, key));
    }
    out[key] = value.get<std::string>();
  }
  return base::Ok();
}

}  // namespace

// Writes skipped, answers and notes, leaving out whatever is empty. The maps are ordered by key,
// so equal responses give equal text.
std::string MarshalAskUserResponse(const AskUserResponse& response) {
  json::Writer w;
  w.BeginObject();
  w.BoolIfTrue("skipped", response.skipped);
  // The pairs hold pointers so that the maps are not copied into the list.
  for (const auto& [key, map] :
       {std::pair{"answers", &response.answers}, std::pair{"notes", &response.notes}}) {
    if (map->empty()) continue;
    w.Key(key).BeginObject();
    for (const auto& [k, v] : *map) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  // Strings only: the writer cannot fail here.
  return std::move(w).Finish().value_or("{}");
}

base::Result<AskUserResponse> UnmarshalAskUserResponse(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return base::Fail(value.error());
  AskUserResponse response;
  // The text "null" stands for an empty response and not an error, so it is handled before the
  // reader, which works on an object's members.
  if (value->is_null()) return response;
  auto st = json::RecordReader(*value)
                .Bool("skipped", response.skipped)
                .Member("answers",
                        [&](const json::Json& v, const std::string& path) {
                          return ReadAnswerMap(&v, path, response.answers);
                        })
                .Member("notes",
                        [&](const json::Json& v, const std::string& path) {
                          return ReadAnswerMap(&v, path, response.notes);
                        })
                .Done();
  if (!st) return base::Fail(st.error());
  return response;
}

tool::Definition AskUserQuestionTool::Definition() const {
  return tool::Definition{
      .name = std::string(kAskUserQuestionToolName),
      .description = prompt::Text(prompt::kToolAskUserQuestion),
      .input_schema = {AskUserQuestionSchema()},
      .supports_parallel = false,
  };
}

tool::InterruptKind AskUserQuestionTool::InputKind() const {
  return tool::InterruptKind(tool::kInterruptQuestion);
}

base::Result<tool::ToolResult> AskUserQuestionTool::Execute(const base::Context& ctx,
                                                            std::string_view input) {
  // Bad input is refused in full before the user is asked, so nobody answers questions whose reply
  // could not be used.
  auto questions = DecodeQuestions(input);
  if (!questions) return base::Fail(base::Wrap(questions.error(), "invalid input"));
  if (questions->empty()) return base::Fail(base::Error("at least one question is required"));
  if (auto st = CheckQuestionUniqueness(*questions); !st) return base::Fail(st.error());
  AskUserResponse response;
  // A recorded answer takes the place of asking, so a call run with one in its context does not
  // reach the handler. The questions are still decoded from the input, since the answers are
  // looked up by their text. The two Wrap prefixes tell a bad question list from a bad recorded
  // answer.
  if (std::optional<std::string> recorded = tool::UserInputFromContext(ctx)) {
    auto decoded = UnmarshalAskUserResponse(*recorded);
    if (!decoded) return base::Fail(base::Wrap(decoded.error(), "invalid recorded answer"));
    response = std::move(*decoded);
  } else {
    auto asked = handler_->Ask(ctx, *questions);
    if (!asked) return base::Fail(asked.error());
    response = std::move(*asked);
  }
  // Checked before any answer is used: a skipped response ends the call as an error, even if it
  // also holds answers.
  if (response.skipped) return base::Fail(base::Error(FormatAskSkip(*questions)));
  tool::ToolResult result = tool::TextResult(FormatAskAnswer(*questions, response));
  // Goes through the questions and not the image map, so images follow the text in question order,
  // and any stored under a text that was not asked are left out.
  for (const auto& q : *questions) {
    auto it = response.images.find(q.question);
    if (it == response.images.end()) continue;
    for (const auto& block : it->second) result.content.push_back(block);
  }
  // The metadata key is set only when there is an event, so a reply with only blank answers and
  // notes adds none.
  if (auto event = AskAnswerEvent(*questions, response)) {
    result.metadata[std::string(tool::kMetaTrustedUserEvents)] =
        message::TrustedUserEventsToJson({*event});
  }
  return result;
}

// Reduces the input to its question texts, trimmed and joined: " Deploy? ", " " and "Where?" give
// "Deploy? | Where?". Headers and options are left out. If every question is blank the result is
// an empty JSON string, while input that does not decode is an error.
base::Result<base::json::Json> AskUserQuestionTool::AutoClassifierInput(
    std::string_view input) const {
  auto questions = DecodeQuestions(input);
  if (!questions) return base::Fail(questions.error());
  std::string joined;
  for (const auto& q : *questions) {
    const std::string_view text = base::TrimSpace(q.question);
    if (text.empty()) continue;
    if (!joined.empty()) joined += " | ";
    joined += text;
  }
  return base::json::Json(joined);
}

}  // namespace zedod::tool::coretool
