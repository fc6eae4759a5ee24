/*
 * Turns a chat call into a streaming POST to the gateway and makes shortened copies of Gemini JSON
 * for the trace. ChatStream builds the body, captures it, opens the stream on the model's URL and
 * leaves the reading to RunGeminiStream; Chat folds the events of such a stream. The preview
 * functions nest from arrays through contents and parts down to single fields, and the inner ones
 * report whether they changed anything, so untouched JSON is not encoded again. JSON of an
 * unexpected shape is left alone or gives an empty result, and does not fail the call.
 */
#include "cli/llm/gemini.h"

#include <utility>

#include "cli/llm/gemini_request.h"
#include "provider/aggregate.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

namespace json = base::json;
namespace http = platform::http;
using middleware::Preview;
using middleware::RawObject;

// A path byte Go's URL escaping keeps as it is.
bool PathSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    // The slash stays, so a model id that contains one spans several path segments.
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: with a negative char, c >> 4 would be a negative index into kHex.
  for (unsigned char c : path) {
    if (PathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // The high half comes first, so a space (0x20) becomes %20. A UTF-8 character is escaped
      // byte by byte, and a percent sign is escaped as well, so text that is already escaped would
      // be escaped twice.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes the member as JSON, walks it with `leaf` and stores it back when
// that changed something.
bool WalkMember(RawObject& object, std::string_view key, middleware::LeafRule leaf) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto value = json::Parse(it->second);
  // The walk edits the decoded value in place. If it reports no change, the member keeps its
  // original text, spelling and all.
  if (!value || !middleware::WalkJSONValue(*value, leaf)) return false;
  auto text = json::Write(*value);
  if (!text) return false;
  it->second = std::move(*text);
  return true;
}

// The same for the member `inner` of the object in member `key`.
bool WalkNestedMember(RawObject& object, std::string_view key, std::string_view inner,
                      middleware::LeafRule leaf) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto nested = middleware::DecodeRawObject(it->second);
  // The nested object is a decoded copy, so a change in it is lost unless it is encoded back into
  // the member.
  if (!nested || !WalkMember(*nested, inner, leaf)) return false;
  it->second = middleware::EncodeRawObject(*nested);
  return true;
}

const middleware::RequestCapture& GeminiRequestCapture() {
  // Built on first use and then shared; C++ guards the initialisation of a local static, so calls
  // on several threads may get here at once. Both keys must match the member names that
  // BuildGeminiRequest writes.
  static const middleware::RequestCapture spec{
      .messages_key = "contents",
      .system_key = "systemInstruction",
      .messages_previewer = PreviewGeminiContents,
      .system_extractor = ExtractGeminiSystem,
      .tool_summarizer = middleware::EmitToolSummary(GeminiToolNames),
  };
  return spec;
}

}  // namespace

bool PreviewGeminiPartFields(RawObject& part) {
  bool changed = middleware::PreviewStringField(part, "text", middleware::PreviewStringLeaf);
  // The |= operator evaluates its right side every time; with || the later fields would stay
  // unshortened once an earlier one had changed.
  changed |= WalkMember(part, "inlineData", middleware::SanitizeStringLeaf);
  changed |= WalkNestedMember(part, "functionCall", "args", middleware::PreviewStringLeaf);
  changed |= WalkNestedMember(part, "functionResponse", "response", middleware::PreviewStringLeaf);
  return changed;
}

bool PreviewGeminiContentFields(RawObject& content) {
  auto it = content.find("parts");
  if (it == content.end()) return false;
  Preview p = middleware::RewriteJSONArray(it->second, PreviewGeminiPartFields);
  if (!p.changed) return false;
  it->second = std::move(p.text);
  return true;
}

std::string PreviewGeminiContents(std::string_view contents) {
  return middleware::RewriteJSONArray(contents, PreviewGeminiContentFields).text;
}

Preview PreviewGeminiCandidates(std::string_view candidates) {
  // A candidate holds its content one level deeper than a request does, so that member is decoded
  // first, shortened by the same function as the request side, and encoded back.
  return middleware::RewriteJSONArray(candidates, [](RawObject& candidate) {
    auto it = candidate.find("content");
    if (it == candidate.end()) return false;
    auto content = middleware::DecodeRawObject(it->second);
    if (!content || !PreviewGeminiContentFields(*content)) return false;
    it->second = middleware::EncodeRawObject(*content);
    return true;
  });
}

std::string ExtractGeminiSystem(std::string_view system_instruction) {
  auto value = json::Parse(system_instruction);
  if (!value || !value->is_object()) return {};
  const json::Json* parts = json::Field(*value, "parts");
  if (parts == nullptr || parts->is_null()) return {};
  if (!parts->is_array()) return {};
  std::string out;
  for (const json::Json& part : *parts) {
    std::string text;
    // A null part counts as an empty text. A part the reader rejects discards the whole result,
    // including the texts gathered so far.
    if (!part.is_null() && !json::RecordReader(part).Str("text", text).Done()) return {};
    if (text.empty()) continue;
    // The separator goes in only between texts: "a", "" and "b" give a and b with one blank line
    // between them.
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::vector<std::string> GeminiToolNames(std::string_view tools) {
  auto value = json::Parse(tools);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> names;
  for (const json::Json& t : *value) {
    // Null tools and tools without declarations are skipped, while a value of the wrong type
    // empties the whole list.
    if (t.is_null()) continue;
    if (!t.is_object()) return {};
    const json::Json* decls = json::Field(t, "functionDeclarations");
    if (decls == nullptr || decls->is_null()) continue;
    if (!decls->is_array()) return {};
    for (const json::Json& d : *decls) {
      std::string name;
      if (!d.is_null() && !json::RecordReader(d).Str("name", name).Done()) return {};
      // A null declaration adds an empty name, so the list keeps one entry for each declaration.
      names.push_back(std::move(name));
    }
  }
  return names;
}

Gemini::Gemini(std::string_view base_url, TokenSource token_source, GeminiOptions options)
    : GatewayClient(base_url, std::move(token_source), options) {}

std::shared_ptr<Gemini> NewDefaultGemini(std::string_view base_url, TokenSource token_source) {
  return std::make_shared<Gemini>(base_url, std::move(token_source));
}

std::string Gemini::ModelEndpoint(std::string_view model) const {
  // Removes the 7 characters of "google/" once: "google/m-1" leads to
  // /v1beta/models/m-1:streamGenerateContent. An id without the prefix is used as it is.
  if (model.size() > 6 && model.starts_with("google/")) model.remove_prefix(7);
  std::string path = "/v1beta/models/";
  path += model;
  path += ":streamGenerateContent";
  // The query is added after the escaping, which would turn its question mark into %3F.
  return base_url() + EscapePath(path) + "?alt=sse";
}

base::Result<provider::ChatResponse> Gemini::Chat(const base::Context& ctx,
                                                  const provider::ChatParams& params) {
  return provider::ChatAggregated(ctx, *this, params);
}

base::Result<provider::EventStream> Gemini::ChatStream(const base::Context& ctx,
                                                       const provider::ChatParams& params) {
  auto body = BuildGeminiRequest(params);
  if (!body) return base::Fail(body.error());
  // Must come before NewPostTo, which moves the body away.
  middleware::CaptureRequest(ctx, *body, GeminiRequestCapture());
  auto req = NewPostTo(ModelEndpoint(params.model), std::move(*body), "text/event-stream");
  if (!req) return base::Fail(req.error());
  return OpenStream(
      ctx, *req, Dump::kYes,
      [](const http::Response& head, std::string_view bytes) {
        // The response bytes go into the message because WrapContextLengthError judges by the
        // text; this is how a prompt that is too long can be told from other failures.
        return WrapContextLengthError(provider::NewAPIError(
            head.status_code, base::Errorf("gemini stream: {}: {}", head.status, bytes)));
      },
      RunGeminiStream);
}

}  // namespace zedod::cli::llm
