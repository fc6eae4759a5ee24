#include "tool/coretool/web_fetch_tool.h"

#include <optional>

#include "base/crypto.h"
#include "base/strconv.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"
#include "tool/coretool/html_markdown.h"

namespace zedod::tool::coretool {
namespace {

constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr std::string_view kShortAgent = "Mozilla/5.0";

struct WebFetchInput {
  std::string url;
  std::string prompt;
};

base::Result<WebFetchInput> DecodeWebFetchInput(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  WebFetchInput in;
  auto st = base::json::RecordReader(*value).Str("url", in.url).Str("prompt", in.prompt).Done();
  if (!st) return base::Fail(st.error());
  return in;
}

const std::string& WebFetchSchema() {
  static const std::string schema =
      R"js({"$schema":")js" + std::string(kSchemaDraft) +
      R"js(","type":"object","required":["url","prompt"],"additionalProperties":false,)js"
      R"js("properties":{"url":{"type":"string","format":"uri",)js"
      R"js("description":"The URL to fetch content from"},)js"
      R"js("prompt":{"type":"string","description":"The prompt to run on the fetched content"}}})js";
  return schema;
}

// A URL split as far as this tool needs: the scheme (lower case, "" when
// none) and the rest after its ":"; the host of an authority, when present.
struct FetchUrlParts {
  std::string scheme;
  std::string rest;
  std::optional<std::string> host;  // without port or brackets
};

base::Result<FetchUrlParts> ParseFetchUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Error("parse " + base::Quote(url) + ": " + std::string(why)));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  FetchUrlParts out;
  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = base::ToLowerASCII(url.substr(0, i));
      rest = url.substr(i + 1);
    }
    break;
  }
  out.rest = std::string(rest);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
      const size_t end = host.find(']');
      if (end == std::string_view::npos) return fail("missing ']' in host");
      host = host.substr(1, end - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    out.host = std::string(host);
  }
  return out;
}

}  // namespace

std::string TruncateWebContent(std::string text) {
  if (text.size() <= kWebFetchMaxText) return text;
  text.resize(kWebFetchMaxText);
  text += "\n\n[Content truncated due to length]";
  return text;
}

tool::Definition WebFetchTool::Definition() const {
  return tool::Definition{
      .name = std::string(kWebFetchToolName),
      .description = prompt::Text(prompt::kToolWebFetch),
      .input_schema = {WebFetchSchema()},
      .supports_parallel = true,
  };
}

base::Result<tool::ToolResult> WebFetchTool::Execute(const base::Context& ctx,
                                                     std::string_view input) {
  auto in = DecodeWebFetchInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->url.empty()) return base::Fail(base::Error("url is required"));
  if (in->prompt.empty()) return base::Fail(base::Error("prompt is required"));
  auto parsed = ParseFetchUrl(in->url);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid URL"));
  std::string url = in->url;
  if (!parsed->scheme.empty()) {
    url = (parsed->scheme == "http" ? std::string("https") : parsed->scheme) + ":" + parsed->rest;
  }

  auto response = fetcher_->Fetch(ctx, url, {{"User-Agent", std::string(kBrowserAgent)}});
  if (!response) return base::Fail(response.error());
  if (response->status_code == 403) {
    auto it = response->headers.find("Cf-Mitigated");
    if (it != response->headers.end() && it->second == "challenge") {
      if (auto retry = fetcher_->Fetch(ctx, url, {{"User-Agent", std::string(kShortAgent)}})) {
        response = std::move(retry);
      }
    }
  }
  if (response->status_code != 200) {
    return base::Fail(base::Errorf("HTTP error: {}", response->status_code));
  }
  if (response->content_type.starts_with("image/")) {
    return tool::ImageResult(response->content_type, base::Base64Encode(response->body));
  }
  std::string text = response->content_type.find("text/html") != std::string::npos
                         ? HtmlToMarkdown(response->body)
                         : std::move(response->body);
  return tool::TextResult("URL: " + url + "\n\nContent:\n" + TruncateWebContent(std::move(text)) +
                          "\n\nPrompt: " + in->prompt);
}

base::Result<tool::PermissionRequest> WebFetchTool::PermissionRequest(
    std::string_view input) const {
  auto params = tool::ParsePermissionParams(input);
  if (!params) return base::Fail(params.error());
  auto url = params->find("url");
  if (url != params->end() && url->second.is_string()) {
    auto parsed = ParseFetchUrl(url->second.get<std::string>());
    if (parsed && parsed->host && !parsed->host->empty()) (*params)["domain"] = *parsed->host;
  }
  std::string description = tool::BuildPermissionDescription(kWebFetchToolName, *params);
  return tool::PermissionRequest{.tool_name = std::string(kWebFetchToolName),
                                 .description = std::move(description),
                                 .params = std::move(*params),
                                 .passthrough = true};
}

base::Result<base::json::Json> WebFetchTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeWebFetchInput(input);
  if (!in) return base::Fail(in.error());
  if (base::TrimSpace(in->prompt).empty()) return base::json::Json(in->url);
  return base::json::Json(in->url + ": " + in->prompt);
}

}  // namespace zedod::tool::coretool
