// Compiled without the precompiled header: simdjson's large header stays in
// this file.
#include "cli/llm/stream_payloads.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "cli/llm/simdjson_fields.h"

namespace zedod::cli::llm {
namespace {

using namespace jsonread;

// ---- OpenAI Responses ----

Status ReadContent(dom::element v, ResponsesContent& c) {
  // The position of a name here is the number the switch below receives, so the list and the cases
  // must change together. The default case stands for the last name.
  static constexpr std::array<std::string_view, 3> kNames = {"type", "text", "image_url"};
  return Fields(v, "content", kNames, [&](int f, dom::element e) {
    switch (f) {
      case 0:
        return Str(e, "content.type", c.type);
      case 1:
        return Str(e, "content.text", c.text);
      default:
        return Str(e, "content.image_url", c.image_url);
    }
  });
}

Status ReadSummary(dom::element v, ReasoningSummary& s) {
  static constexpr std::array<std::string_view, 2> kNames = {"type", "text"};
  return Fields(v, "summary", kNames, [&](int f, dom::element e) {
    return f == 0 ? Str(e, "summary.type", s.type) : Str(e, "summary.text", s.text);
  });
}

// Fills the item in place, member by member. On failure the members read before it stay set, so
// callers drop the item when the status is an error.
Status ReadItem(dom::element v, ResponsesItem& item) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "type",    "role", "content",   "summary", "encrypted_content",
      "call_id", "name", "arguments", "output"};
  return Fields(v, "item", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "item.type", item.type);
      case 1:
        return Str(e, "item.role", item.role);
      case 2:
        // List clears the vector first, so a repeated "content" replaces the earlier list instead
        // of adding to it.
        return List(
            e, "item.content", item.content,
            [](dom::element c, std::size_t, ResponsesContent& out) { return ReadContent(c, out); });
      case 3: {
        // Null and an empty list are kept apart: null leaves the summary without a value, while []
        // gives a summary that is present and has no entries. List alone would make both an empty
        // vector.
        if (IsNull(e)) {
          item.summary.reset();
          return {};
        }
        item.summary.emplace();
        return List(
            e, "item.summary", *item.summary,
            [](dom::element s, std::size_t, ReasoningSummary& out) { return ReadSummary(s, out); });
      }
      case 4:
        return Str(e, "item.encrypted_content", item.encrypted_content);
      case 5:
        return Str(e, "item.call_id", item.call_id);
      case 6:
        return Str(e, "item.name", item.name);
      case 7:
        return Str(e, "item.arguments", item.arguments);
      default:
        return Str(e, "item.output", item.output);
    }
  });
}

// Flattens the nested details into one record:
// {"input_tokens":10,"input_tokens_details":{"cached_tokens":4}} sets input_tokens to 10 and
// cached_tokens to 4. Counts that are absent or null keep the value they had.
Status ReadUsage(dom::element v, ResponsesUsage& u) {
  static constexpr std::array<std::string_view, 3> kNames = {"input_tokens", "output_tokens",
                                                             "input_tokens_details"};
  static constexpr std::array<std::string_view, 1> kDetails = {"cached_tokens"};
  return Fields(v, "usage", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Int(e, "usage.input_tokens", u.input_tokens);
      case 1:
        return Int(e, "usage.output_tokens", u.output_tokens);
      default:
        // The inner list has a single name, so the index the callback gets is ignored.
        return Fields(e, "usage.input_tokens_details", kDetails, [&](int, dom::element d) {
          return Int(d, "usage.input_tokens_details.cached_tokens", u.cached_tokens);
        });
    }
  });
}

Status ReadResponse(dom::element v, ResponsesResponse& r) {
  static constexpr std::array<std::string_view, 4> kNames = {"id", "output", "usage",
                                                             "incomplete_details"};
  static constexpr std::array<std::string_view, 1> kIncomplete = {"reason"};
  return Fields(v, "response", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "id", r.id);
      case 1:
        return List(e, "output", r.output, [](dom::element i, std::size_t, ResponsesItem& out) {
          return ReadItem(i, out);
        });
      case 2:
        // Null needs its own branch: ReadUsage accepts null as an empty record, which would leave
        // a usage of zeros where none was given.
        if (IsNull(e)) {
          r.usage.reset();
          return {};
        }
        // An existing record is kept, so repeated members merge: a first "usage" with input_tokens
        // 3 and a second with output_tokens 4 give 3 and 4 together.
        if (!r.usage) r.usage.emplace();
        return ReadUsage(e, *r.usage);
      default:
        if (IsNull(e)) {
          r.incomplete_reason.reset();
          return {};
        }
        // Created before the reason is read, so an "incomplete_details" of {} gives an empty
        // reason rather than nullopt.
        if (!r.incomplete_reason) r.incomplete_reason.emplace();
        return Fields(e, "incomplete_details", kIncomplete, [&](int, dom::element d) {
          return Str(d, "incomplete_details.reason", *r.incomplete_reason);
        });
    }
  });
}

// The string member `key` of an object, "" when absent or of another type.
std::string StringMember(std::optional<dom::element> v, std::string_view key) {
  std::string value;
  if (!v) return value;
  std::array<std::string_view, 1> names = {key};
  auto st = Fields(*v, key, names, [&](int, dom::element e) { return Str(e, key, value); });
  // A failure also drops a value read before it: with "code" given first as "a" and then as 5, the
  // result is "".
  return st ? value : std::string();
}

// The object member `key`, nullopt when absent.
std::optional<dom::element> Member(std::optional<dom::element> v, std::string_view key) {
  // Fields would take null as an empty record and fail on other types; here both simply mean that
  // there is no member.
  if (!v || v->type() != dom::element_type::OBJECT) return std::nullopt;
  std::optional<dom::element> found;
  std::array<std::string_view, 1> names = {key};
  auto st = Fields(*v, key, names, [&](int, dom::element e) -> Status {
    // Overwritten on each match, so the last one wins. The element only refers to this thread's
    // parsed document and is valid until the parser is used again. A member that is null is
    // returned as a null element, not as nullopt.
    found = e;
    return {};
  });
  if (!st) return std::nullopt;
  return found;
}

// ---- Gemini ----

// Where a part sits in its chunk, to find its function-call arguments as
// written.
struct PartSpot {
  // A view of the text given to the decoder, which must stay alive while the parts are read.
  std::string_view chunk;
  // The position in the "candidates" array, not the value of the candidate's "index" member.
  std::size_t candidate = 0;
  std::size_t part = 0;
};

// The text of member `key` of the object `text` as written (the last match,
// exact or ignoring case).
std::optional<std::string_view> MemberSpan(std::optional<std::string_view> text,
                                           std::string_view key) {
  // Taking and returning an optional lets ArgsText chain its lookups: once one step finds nothing,
  // the rest pass that on.
  if (!text) return std::nullopt;
  auto members = base::json::ObjectMembers(*text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& [k, v] : *members) {
    // There is no early exit, so the last match wins, as it does in Fields. The two must agree, or
    // the text found here could belong to a different member than the one decoded.
    if (k == key || base::json::EqualFoldKey(k, key)) found = v;
  }
  return found;
}

std::optional<std::string_view> ElementSpan(std::optional<std::string_view> text, std::size_t i) {
  if (!text) return std::nullopt;
  auto elements = base::json::ArrayElements(*text);
  // The bounds check covers positions counted in the parsed document that this separate scan of
  // the text does not have.
  if (!elements || i >= elements->size()) return std::nullopt;
  return (*elements)[i];
}

// The function-call arguments of the part as written, or the value
// re-encoded when they cannot be found.
std::string ArgsText(const PartSpot& spot, dom::element args) {
  // Walks the raw text along candidates, [candidate], content, parts, [part], functionCall, args.
  // For a call holding "args": {"n": 1e2} the result is {"n": 1e2}, spacing and number spelling
  // included. The walk starts from the whole chunk for every call.
  auto cand = ElementSpan(MemberSpan(spot.chunk, "candidates"), spot.candidate);
  auto parts = MemberSpan(MemberSpan(cand, "content"), "parts");
  auto exact = MemberSpan(MemberSpan(ElementSpan(parts, spot.part), "functionCall"), "args");
  // The fallback is reached, for example, when "functionCall" is repeated and only the first has
  // "args": the scan looks in the last one and finds none.
  return exact ? std::string(*exact) : simdjson::minify(args);
}

// The three object members share one pattern: null removes the record, anything else creates it if
// needed and reads into it, so repeated members merge. A record can thus exist with empty fields,
// as after "functionCall":{}.
Status ReadPart(dom::element v, const PartSpot& spot, GeminiPart& part) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "text", "thought", "thoughtSignature", "inlineData", "functionCall", "functionResponse"};
  static constexpr std::array<std::string_view, 2> kInline = {"mimeType", "data"};
  static constexpr std::array<std::string_view, 2> kCall = {"name", "args"};
  static constexpr std::array<std::string_view, 2> kResponse = {"name", "response"};
  return Fields(v, "parts", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "parts.text", part.text);
      case 1:
        return Bool(e, "parts.thought", part.thought);
      case 2:
        return Str(e, "parts.thoughtSignature", part.thought_signature);
      case 3:
        if (IsNull(e)) {
          part.inline_data.reset();
          return {};
        }
        if (!part.inline_data) part.inline_data.emplace();
        return Fields(e, "parts.inlineData", kInline, [&](int g, dom::element d) {
          return g == 0 ? Str(d, "parts.inlineData.mimeType", part.inline_data->mime_type)
                        : Str(d, "parts.inlineData.data", part.inline_data->data);
        });
      case 4:
        if (IsNull(e)) {
          part.function_call.reset();
          return {};
        }
        if (!part.function_call) part.function_call.emplace();
        return Fields(e, "parts.functionCall", kCall, [&](int g, dom::element d) -> Status {
          if (g == 0) return Str(d, "parts.functionCall.name", part.function_call->name);
          // Arguments of any JSON type are accepted and kept as text, so null becomes the text
          // "null". The parsed element serves only as the fallback.
          part.function_call->args = ArgsText(spot, d);
          return {};
        });
      default:
        if (IsNull(e)) {
          part.function_response.reset();
          return {};
        }
        if (!part.function_response) part.function_response.emplace();
        return Fields(e, "parts.functionResponse", kResponse, [&](int g, dom::element d) -> Status {
          if (g == 0) return Str(d, "parts.functionResponse.name", part.function_response->name);
          // Unlike the arguments, the response is always written anew in compact form: {"ok":
          // true} becomes {"ok":true}.
          part.function_response->response = simdjson::minify(d);
          return {};
        });
    }
  });
}

// The chunk text and the candidate's position are not used here; they pass through to each part so
// that ArgsText can find its place.
Status ReadCandidate(dom::element v, std::string_view chunk, std::size_t ci, GeminiCandidate& c) {
  static constexpr std::array<std::string_view, 3> kNames = {"content", "finishReason", "index"};
  static constexpr std::array<std::string_view, 2> kContent = {"role", "parts"};
  return Fields(v, "candidates", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Fields(e, "candidates.content", kContent, [&](int g, dom::element d) -> Status {
          if (g == 0) {
            // The role is read only to check its type and is then dropped. A number there still
            // fails the chunk.
            std::string role;
            return Str(d, "candidates.content.role", role);
          }
          return List(d, "candidates.content.parts", c.parts,
                      [&](dom::element p, std::size_t pi, GeminiPart& out) {
                        // The spot is built afresh for each part, from the candidate's position
                        // and the part's own.
                        return ReadPart(p, PartSpot{chunk, ci, pi}, out);
                      });
        });
      case 1:
        return Str(e, "candidates.finishReason", c.finish_reason);
      default:
        return Int(e, "candidates.index", c.index);
    }
  });
}

Status ReadGeminiUsage(dom::element v, GeminiUsage& u) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "promptTokenCount", "candidatesTokenCount", "thoughtsTokenCount", "cachedContentTokenCount",
      "totalTokenCount"};
  // These pointers must stay in the order of kNames, since the index of the matched name picks the
  // target: "thoughtsTokenCount" is 2 and so fills thoughts.
  int64_t* fields[] = {&u.prompt, &u.candidates, &u.thoughts, &u.cached, &u.total};
  return Fields(v, "usageMetadata", kNames, [&](int f, dom::element e) {
    // All five counts report errors under this one path.
    return Int(e, "usageMetadata.tokenCount", *fields[f]);
  });
}

}  // namespace

// A top-level null gives an empty response rather than an error, because Fields reads null as an
// empty record. Strings are copied out, so the result does not depend on the parser afterwards.
base::Result<ResponsesResponse> DecodeResponsesResponse(std::string_view json) {
  auto root = ParseRoot(json);
  if (!root) return base::Fail(root.error());
  ResponsesResponse out;
  if (auto st = ReadResponse(*root, out); !st) return base::Fail(st.error());
  return out;
}

std::optional<ResponsesEvent> DecodeResponsesEvent(std::string_view json) {
  auto root = ParseRoot(json);
  // The object check is needed because Fields would accept a top-level null and yield an event
  // with no type.
  if (!root || root->type() != dom::element_type::OBJECT) return std::nullopt;
  static constexpr std::array<std::string_view, 9> kNames = {
      "type",     "output_index",  "item_id", "delta", "item",
      "response", "summary_index", "message", "error"};
  ResponsesEvent ev;
  // Held undecoded until the loop ends: members may come in any order, so "item" can precede the
  // "type" that decides whether it is needed.
  std::optional<dom::element> item, response, message, error;
  // This and summary_index are not returned. Reading them still enforces their types, so a payload
  // with a string as "summary_index" gives nullopt.
  std::string item_id;
  int64_t summary_index = 0;
  auto st = Fields(*root, "", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return Str(e, "type", ev.type);
      case 1:
        return Int(e, "output_index", ev.output_index);
      case 2:
        return Str(e, "item_id", item_id);
      case 3:
        return Str(e, "delta", ev.delta);
      case 4:
        item = e;
        return {};
      case 5:
        response = e;
        return {};
      case 6:
        return Int(e, "summary_index", summary_index);
      case 7:
        // Kept as an element and not read as a string here, so a "message" of another type does
        // not cost the whole event.
        message = e;
        return {};
      default:
        error = e;
        return {};
    }
  });
  if (!st) return std::nullopt;

  const std::string& type = ev.type;
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    ResponsesItem decoded;
    // Decoding goes into a local, so a failure part way leaves ev.item empty while the event
    // itself is still returned. Null is tested first because ReadItem would accept it and produce
    // a blank item.
    if (item && !IsNull(*item) && ReadItem(*item, decoded)) ev.item = std::move(decoded);
  } else if (type == "response.completed") {
    ResponsesResponse decoded;
    if (response && !IsNull(*response) && ReadResponse(*response, decoded)) {
      ev.response = std::move(decoded);
    }
  } else if (type == "error") {
    // The status is dropped on purpose: a message of the wrong type leaves the text empty, and the
    // next line then tries the nested one. {"type":"error","message":5,"error":{"message":"busy"}}
    // gives "busy".
    if (message) (void)Str(*message, "message", ev.message);
    if (ev.message.empty()) ev.message = StringMember(error, "message");
  } else if (type == "response.failed") {
    // Each step tolerates a missing or mistyped level, so a failure event without details still
    // comes back, with both texts empty.
    auto failure = Member(response, "error");
    ev.failed_message = StringMember(failure, "message");
    ev.failed_code = StringMember(failure, "code");
  }
  return ev;
}

base::Result<GeminiChunk> DecodeGeminiChunk(std::string_view json) {
  auto root = ParseRoot(json);
  if (!root) return base::Fail(root.error());
  static constexpr std::array<std::string_view, 3> kNames = {"candidates", "usageMetadata",
                                                             "promptFeedback"};
  static constexpr std::array<std::string_view, 1> kFeedback = {"blockReason"};
  GeminiChunk chunk;
  auto st = Fields(*root, "", kNames, [&](int f, dom::element e) -> Status {
    switch (f) {
      case 0:
        return List(e, "candidates", chunk.candidates,
                    [&](dom::element c, std::size_t ci, GeminiCandidate& out) {
                      // Passes on the text as received, since ArgsText searches it for the
                      // arguments' original spelling.
                      return ReadCandidate(c, json, ci, out);
                    });
      case 1:
        if (IsNull(e)) {
          chunk.usage.reset();
          return {};
        }
        // Created only when absent, so a repeated "usageMetadata" updates the counts it names and
        // keeps the others.
        if (!chunk.usage) chunk.usage.emplace();
        return ReadGeminiUsage(e, *chunk.usage);
      default:
        // Flattened into the chunk; a null "promptFeedback" leaves the block reason as it was.
        return Fields(e, "promptFeedback", kFeedback, [&](int, dom::element d) {
          return Str(d, "promptFeedback.blockReason", chunk.block_reason);
        });
    }
  });
  // One bad member fails the whole chunk, including candidates already read.
  if (!st) return base::Fail(st.error());
  return chunk;
}

}  // namespace zedod::cli::llm
