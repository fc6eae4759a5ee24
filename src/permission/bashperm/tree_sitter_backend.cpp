#include "permission/bashperm/tree_sitter_backend.h"

#include <tree_sitter/api.h>

#include <chrono>
#include <memory>

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace zedod::permission::bashperm {
namespace {

constexpr int kDefaultMaxLength = 10000;
constexpr int kDefaultMaxNodes = 50000;
constexpr int kDefaultTimeoutMillis = 50;

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The parse's deadline, checked by tree-sitter's progress callback.
struct Deadline {
  const base::Clock* clock;
  std::chrono::steady_clock::time_point at;
  bool expired = false;
};

bool PastDeadline(TSParseState* state) {
  auto* d = static_cast<Deadline*>(state->payload);
  if (d->clock->SteadyNow() > d->at) d->expired = true;
  return d->expired;
}

// Copies the tree depth first, parent before children, children of one node
// kept contiguous. One counter runs through the whole copy and the copy stops
// as soon as it passes `max_nodes`. No recursion: a deeply nested line cannot
// exhaust the stack.
std::optional<std::vector<ASTNode>> CloneTree(TSNode root, size_t max_nodes) {
  std::vector<ASTNode> nodes;
  std::vector<std::pair<TSNode, uint32_t>> pending;  // node and its slot in `nodes`
  std::vector<TSNode> children;
  size_t counted = 1;
  if (counted > max_nodes) return std::nullopt;
  nodes.push_back({});
  pending.emplace_back(root, 0);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  struct CursorDeleter {
    TSTreeCursor* c;
    ~CursorDeleter() { ts_tree_cursor_delete(c); }
  } cursor_deleter{&cursor};
  while (!pending.empty()) {
    auto [ts, slot] = pending.back();
    pending.pop_back();
    children.clear();
    ts_tree_cursor_reset(&cursor, ts);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&cursor);
        if (ts_node_is_null(child)) continue;  // a child that cannot be obtained is skipped
        if (++counted > max_nodes) return std::nullopt;
        children.push_back(child);
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    const auto first = static_cast<uint32_t>(nodes.size());
    ASTNode& node = nodes[slot];
    node.kind = ts_node_type(ts);
    node.start_byte = ts_node_start_byte(ts);
    node.end_byte = ts_node_end_byte(ts);
    node.has_error = ts_node_has_error(ts);
    node.first_child = first;
    node.child_count = static_cast<uint32_t>(children.size());
    nodes.resize(nodes.size() + children.size());
    // Pushed in reverse so that the copy runs through the children in source order.
    for (size_t i = children.size(); i-- > 0;) {
      pending.emplace_back(children[i], first + static_cast<uint32_t>(i));
    }
  }
  return nodes;
}

}  // namespace

RawParseResult TreeSitterBackend::ParseRaw(std::string_view command,
                                           const ParseBudget& budget) const {
  const int max_length =
      budget.max_command_length > 0 ? budget.max_command_length : kDefaultMaxLength;
  const int max_nodes = budget.max_nodes > 0 ? budget.max_nodes : kDefaultMaxNodes;
  const int timeout = budget.timeout_millis > 0 ? budget.timeout_millis : kDefaultTimeoutMillis;
  if (command.size() > static_cast<size_t>(max_length)) {
    return {.status = RawParseStatus::kAborted, .reason = std::string(kReasonTooLong)};
  }

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_bash())) {
    return {.status = RawParseStatus::kUnavailable, .reason = "tree-sitter language unavailable"};
  }
  Deadline deadline{.clock = clock_,
                    .at = clock_->SteadyNow() + std::chrono::milliseconds(timeout)};
  struct Buffer {
    std::string_view text;
  } buffer{command};
  TSInput input{
      .payload = &buffer,
      .read = [](void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) -> const char* {
        const std::string_view text = static_cast<Buffer*>(payload)->text;
        if (byte >= text.size()) {
          *bytes_read = 0;
          return "";
        }
        *bytes_read = static_cast<uint32_t>(text.size() - byte);
        return text.data() + byte;
      },
      .encoding = TSInputEncodingUTF8,
      .decode = nullptr,
  };
  TSParseOptions options{.payload = &deadline, .progress_callback = PastDeadline};
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  if (deadline.expired) {
    return {.status = RawParseStatus::kAborted, .reason = std::string(kReasonTooSlow)};
  }
  if (!tree) return {.status = RawParseStatus::kError, .reason = "tree-sitter parse returned nil"};
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_is_null(root)) {
    return {.status = RawParseStatus::kError, .reason = "tree-sitter returned nil root"};
  }
  auto nodes = CloneTree(root, static_cast<size_t>(max_nodes));
  if (!nodes) {
    return {.status = RawParseStatus::kAborted, .reason = std::string(kReasonTooManyNodes)};
  }
  return {.status = RawParseStatus::kOk,
          .tree = SyntaxTree(std::string(command), std::move(*nodes))};
}

}  // namespace zedod::permission::bashperm
