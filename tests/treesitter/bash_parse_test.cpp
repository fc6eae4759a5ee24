// The pinned tree-sitter runtime and bash grammar build and parse a command.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

// Runs a command that mixes a list, a here-document and a pipe through the grammar and searches
// the printed tree for the node names that prove both constructs were recognised.
extern "C" const TSLanguage* tree_sitter_bash(void);

TEST(TreeSitterBash, ParsesAPipelineWithAHereDocument) {
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_bash()));
  const std::string src = "git status && cat <<EOF | grep -v x\nhello\nEOF\n";
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), src.size());
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree);
  EXPECT_STREQ(ts_node_type(root), "program");
  EXPECT_FALSE(ts_node_has_error(root));
  char* sexp = ts_node_string(root);
  EXPECT_NE(std::strstr(sexp, "heredoc_redirect"), nullptr) << sexp;
  EXPECT_NE(std::strstr(sexp, "pipeline"), nullptr) << sexp;
  // ts_node_string hands the caller a malloc'ed buffer, so it needs std::free.
  std::free(sexp);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}
