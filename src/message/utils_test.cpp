/*
 * Exercises the message helpers on small hand-built conversations: cleaning a user message,
 * filtering reasoning blocks by provider or model, estimating tokens and normalising tool-call
 * ids. The tests share no state; they build their own messages and compare whole content vectors
 * or exact numbers. The two token tests complement each other: one checks the arithmetic against
 * literal figures, the other demands that the provider variant agree with filtering first and
 * estimating afterwards.
 */
#include "message/utils.h"

#include <gtest/gtest.h>

namespace zedod::message {
namespace {

// Both names may be empty, for tests where just the blocks matter.
Message From(std::string provider, std::string model, std::vector<ContentBlock> blocks) {
  return Message{.role = "assistant",
                 .content = std::move(blocks),
                 .meta = MessageMeta{.provider = std::move(provider), .model = std::move(model)}};
}

TEST(CleanUserMessage, KeepsWhatTheUserTyped) {
  struct Case {
    const char* name;
    std::vector<ContentBlock> in;
    std::vector<ContentBlock> want;
  };
  const TextBlock reminder{.text = "<system-reminder>x</system-reminder>", .reminder_source = "r"};
  const ImageBlock image{.media_type = "image/png", .data = "AA"};
  const Case cases[] = {
      {"only a reminder: unchanged", {reminder}, {reminder}},
      {"reminder dropped", {reminder, TextBlock{.text = "hi"}}, {TextBlock{.text = "hi"}}},
      {"command prefix stripped",
       {TextBlock{.text = "<command>init</command>\n\nDo it", .cache = true}},
       {TextBlock{.text = "Do it", .cache = true}}},
      {"command without close: unchanged",
       {TextBlock{.text = "<command>init and more"}},
       {TextBlock{.text = "<command>init and more"}}},
      {"command with nothing after, beside an image",
       {TextBlock{.text = "<command>x</command>\n"}, image},
       {image}},
      {"everything would go: unchanged",
       {TextBlock{.text = "<command>x</command>"}, reminder},
       {TextBlock{.text = "<command>x</command>"}, reminder}},
  };
  for (const auto& c : cases) {
    Message in = NewUserMessageWithBlocks(c.in);
    // The uuid is set on the input to show that fields outside the content survive, on the changed
    // and on the unchanged path alike.
    in.uuid = "keep";
    Message out = CleanUserMessage(in);
    EXPECT_EQ(out.content, c.want) << c.name;
    EXPECT_EQ(out.uuid, "keep") << c.name;
  }
}

TEST(ReasoningFilters, KeepReasoningOnlyWhereItBelongs) {
  const ThinkingBlock think{.thinking = "t", .signature = "s"};
  const RedactedThinkingBlock redacted{.data = "d"};
  const TextBlock text{.text = "answer"};
  // Index 3 holds nothing but reasoning and index 4 names no provider or model, so they show
  // whether a filter drops a message it empties and how it treats an unknown origin.
  const std::vector<Message> in = {
      NewUserMessage("q"),
      From("anthropic", "anthropic/a", {think, text}),
      From("openai", "openai/o", {think, redacted, text}),
      From("openai", "openai/o", {redacted}),
      Message{.role = "assistant", .content = {think}},
  };

  // Five messages become three: indices 3 and 4 lose their single block and vanish, the latter
  // because a message without a provider counts as foreign.
  auto for_anthropic = FilterReasoningForProvider(in, "anthropic");
  ASSERT_EQ(for_anthropic.size(), 3u);
  EXPECT_EQ(for_anthropic[1].content, (std::vector<ContentBlock>{think, text}));
  EXPECT_EQ(for_anthropic[2].content, (std::vector<ContentBlock>{text}));

  // Index 3 now belongs to the named model and stays, so just the last message is dropped and the
  // other indices still line up with the input.
  auto for_model = StripReasoningFromOtherModels(in, "openai/o");
  ASSERT_EQ(for_model.size(), 4u);
  EXPECT_EQ(for_model[1].content, (std::vector<ContentBlock>{text}));
  EXPECT_EQ(for_model[3].content, (std::vector<ContentBlock>{redacted}));

  // The last message has no provider, yet the empty name must not match it.
  EXPECT_EQ(StripReasoningFromProvider(in, ""), in);
  // Emptied messages are kept here, so the size and all indices equal those of the input.
  auto stripped = StripReasoningFromProvider(in, "openai");
  ASSERT_EQ(stripped.size(), in.size());
  EXPECT_EQ(stripped[1], in[1]);
  EXPECT_EQ(stripped[2].content, (std::vector<ContentBlock>{text}));
  EXPECT_TRUE(stripped[3].content.empty());
  EXPECT_EQ(stripped[4], in[4]);
}

TEST(TokenEstimates, CountBytesOverThree) {
  auto image = [](std::size_t n) {
    return NewUserMessageWithBlocks(
        {ImageBlock{.media_type = "image/png", .data = std::string(n, 'A')}});
  };
  // 400000 characters of image data count as 400, a thousandth; 3000 characters fall below the
  // floor and are lifted to 85.
  EXPECT_EQ(EstimateSingleMessage(image(3000)), 85);
  EXPECT_EQ(EstimateSingleMessage(image(400000)), 400);
  EXPECT_EQ(EstimateSingleMessage(Message{.role = "user"}), 1);
  Message mixed =
      From("", "",
           {TextBlock{.text = std::string(30, 'x')},
            ToolUseBlock{.name = "Read", .input = {std::string(5, '1')}},
            ToolResultBlock{.content = std::string(9, 'r')},
            ThinkingBlock{.thinking = std::string(6, 't'), .signature = "long"},
            RedactedThinkingBlock{.data = std::string(8, 'd')}, CommandBlock{.name = "init"}});
  // Division is per block and rounds down: 30/3, then "Read" plus 5 input bytes as 9/3, 9/3, 6/3
  // and 8/3. The signature is not counted and the command block adds nothing.
  EXPECT_EQ(EstimateSingleMessage(mixed), 10 + 3 + 3 + 2 + 2);

  Message reported = From("", "", {TextBlock{.text = "ignored"}});
  reported.usage = TokenUsage{.input_tokens = 1000, .output_tokens = 200};
  const std::vector<Message> list = {NewUserMessage(std::string(300, 'q')), reported,
                                     NewUserMessage(std::string(30, 'x'))};
  // The reported 1000 + 200 replaces the estimate of the first two messages; the last one adds
  // 30/3. Without a report the list gives 100 + 10.
  EXPECT_EQ(EstimateMessageTokens(list), 1210);
  EXPECT_EQ(EstimateMessageTokens({list[0], list[2]}), 110);
  EXPECT_EQ(LastUsageTotalAll(list), 1200);
  EXPECT_EQ(LastUsageTotalAll({list[0]}), 0);
}

TEST(EstimateMessageTokens, ForAProviderAsIfFilteredFirst) {
  auto with_usage = [](Message m, int64_t input) {
    m.usage = TokenUsage{.input_tokens = input};
    return m;
  };
  const Message thought_only = From("openai", "", {ThinkingBlock{.thinking = std::string(300, 't')}});
  const Message thought_and_text =
      From("openai", "", {ThinkingBlock{.thinking = std::string(300, 't')},
                          TextBlock{.text = std::string(60, 'a')}});
  const Message own = From("anthropic", "", {ThinkingBlock{.thinking = std::string(90, 't')}});
  const Message user = NewUserMessage(std::string(30, 'q'));
  // For "anthropic" the fifth list gives 700 reported, 60/3 for the text left of the foreign
  // message, 90/3 for own reasoning and 30/3 for the user: 760.
  const std::vector<std::vector<Message>> cases = {
      {},
      {user},
      {user, thought_only, user},
      {user, with_usage(thought_only, 5000), user},  // the reported usage goes with the message
      {with_usage(user, 700), thought_and_text, own, user},
      {user, with_usage(thought_and_text, 900), own},
      {with_usage(own, 40), with_usage(thought_only, 80)},
  };
  for (const auto& list : cases) {
    for (std::string_view provider : {"anthropic", "openai", ""}) {
      EXPECT_EQ(EstimateMessageTokensForProvider(list, provider),
                EstimateMessageTokens(FilterReasoningForProvider(list, provider)))
          << list.size() << " " << provider;
    }
  }
}

TEST(NormalizeToolUseID, AcceptsValidIdsAndSanitisesTheRest) {
  EXPECT_EQ(NormalizeToolUseID(""), "");
  EXPECT_EQ(NormalizeToolUseID("toolu_01-AbC"), "toolu_01-AbC");

  EXPECT_EQ(NormalizeToolUseID("call:1"), "call_1_0af63155");

  // 247 kept bytes, the underscore and 8 hex digits make exactly 256.
  const std::string long_id(300, 'a');
  const std::string out = NormalizeToolUseID(long_id);
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(out, long_id.substr(0, 247) + "_9835fa6b");

  // One underscore per character, also for multi-byte and invalid bytes;
  // ids that sanitise alike still differ.
  const std::string a = NormalizeToolUseID(
      "a\xc3\xa9"
      "b");
  const std::string b = NormalizeToolUseID(
      "a\xffz"
      "b");
  // The two bytes of the accented letter become one underscore; the second underscore starts the
  // hash suffix. The literals are split because a hex escape would also take the following "b" as
  // a digit.
  EXPECT_EQ(a.substr(0, 4), "a_b_");
  EXPECT_EQ(NormalizeToolUseID("a.b").substr(0, 4), "a_b_");
  EXPECT_NE(NormalizeToolUseID("a.b"), NormalizeToolUseID("a:b"));
  EXPECT_EQ(b.substr(0, 5), "a_zb_");
}

}  // namespace
}  // namespace zedod::message
