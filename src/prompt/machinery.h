// The prompt library's machinery: the built-in texts and templates, the
// must-succeed parse and render steps, and the per-vendor variants.
//
// Used by the library's own render functions and its tests; other packages
// use prompt.h. Everything here is built once and then read-only.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "prompt/embedded.h"
#include "prompt/template.h"

namespace zedod::prompt {

// Parses a template; on a parse error prints the error to standard error and
// aborts.
Template MustParse(std::string name, std::string_view text);

// Renders a template; on an execution error prints
// "prompt: render <name>: <error>" to standard error and aborts.
std::string MustRender(const Template& tmpl, const Value& data);

// The built-in template of that name (parsed at first use); an unknown name
// aborts.
const Template& BuiltinTemplate(std::string_view name);

// The names of all built-in templates.
std::span<const std::string_view> TemplateNames();

// Per-vendor overrides, keyed by scheme and then by prompt name.
struct Variants {
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> texts;
  std::map<std::string, std::map<std::string, Template, std::less<>>, std::less<>> templates;

  std::optional<std::string> Text(std::string_view name, std::string_view scheme) const;
  // The scheme's variant template of that name, or `fallback`.
  const Template& TemplateOr(std::string_view name, std::string_view scheme,
                             const Template& fallback) const;
};

// Builds the overrides from files named "variants/<scheme>/<name>.md"; any
// other path is skipped. A variant of a templated name (only "tool_agent") is
// parsed with MustParse under "<scheme>/<name>".
Variants LoadVariants(std::span<const EmbeddedFile> files);

// The overrides compiled into the program, loaded once on first use.
const Variants& BuiltinVariants();

// The key of a built-in tool's description ("Read" gives "tool_read"), or
// nothing for a tool without one.
std::optional<std::string_view> ToolKey(std::string_view tool_name);

}  // namespace zedod::prompt
