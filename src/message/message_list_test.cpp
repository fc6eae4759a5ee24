/*
 * Checks sharing and copying through addresses: two lists that show the same element or vector
 * address share storage, and different addresses prove a copy. The cases cover a change to a
 * shared list, reading through the vector interface, Take, and a reader thread that drops its
 * share while the owner appends.
 */
#include "message/message_list.h"

#include <gtest/gtest.h>

#include <thread>

namespace zedod::message {
namespace {

Message Text(std::string role, std::string text) {
  return Message{.role = std::move(role), .content = {TextBlock{.text = std::move(text)}}};
}

TEST(MessageList, CopiesShareTheMessagesUntilOneChanges) {
  MessageList a{Text("user", "one"), Text("assistant", "two")};
  const Message* first = &a[0];
  MessageList b = a;
  EXPECT_EQ(&b[0], first);  // shared, not copied
  EXPECT_TRUE(a.shared());

  b.push_back(Text("user", "three"));  // b copies before it changes
  EXPECT_EQ(&a[0], first);
  EXPECT_NE(&b[0], first);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.back(), Text("user", "three"));
  EXPECT_FALSE(a.shared());

  // The vector object's address is compared, not an element's: appending may reallocate the
  // elements, while a copy made by Mutable would give a new vector.
  const std::vector<Message>* held = &a.vec();
  a.push_back(Text("user", "four"));  // alone again: appended in place
  EXPECT_EQ(&a.vec(), held);
  EXPECT_EQ(a.back(), Text("user", "four"));
}

TEST(MessageList, ReadsAsTheVectorItStandsFor) {
  std::vector<Message> v = {Text("user", "a"), Text("assistant", "b")};
  MessageList list = v;
  const std::vector<Message>& view = list;
  EXPECT_EQ(view, v);
  EXPECT_TRUE(list == v);
  std::vector<std::string> roles;
  for (const Message& m : list) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant"}));

  MessageList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_TRUE(empty.vec().empty());
  EXPECT_THROW((void)empty.at(0), std::out_of_range);
  EXPECT_EQ(empty, MessageList(std::vector<Message>{}));
}

TEST(MessageList, TakeMovesWhenAloneAndCopiesWhenShared) {
  MessageList a{Text("user", std::string(1000, 'x'))};
  // Moving a vector hands over its buffer, so the text keeps this address through a move, while a
  // copy puts its characters elsewhere.
  const char* bytes = std::get<TextBlock>(a[0].content[0]).text.data();
  MessageList b = a;
  std::vector<Message> copied = b.Take();
  EXPECT_TRUE(b.empty());
  EXPECT_NE(std::get<TextBlock>(copied[0].content[0]).text.data(), bytes);
  ASSERT_EQ(a.size(), 1u);  // a is untouched

  std::vector<Message> moved = a.Take();
  EXPECT_EQ(std::get<TextBlock>(moved[0].content[0]).text.data(), bytes);
  EXPECT_TRUE(a.empty());
}

// A reader on another thread holds a share and lets go while the owner keeps
// appending: the reader always sees the list as it was when it took it.
TEST(MessageList, AReaderOnAnotherThreadKeepsItsSnapshot) {
  MessageList owner;
  for (int i = 0; i < 200; ++i) {
    MessageList snapshot = owner;
    const std::size_t n = snapshot.size();
    // The share moves into the thread, so whether the append below finds the list shared or alone
    // can depend on timing, and both paths must leave the snapshot at n messages.
    std::thread reader([snapshot = std::move(snapshot), n] {
      ASSERT_EQ(snapshot.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        // Round i appends the text of i, so message k reads as k.
        ASSERT_EQ(std::get<TextBlock>(snapshot[k].content[0]).text, std::to_string(k));
      }
    });
    owner.push_back(Text("user", std::to_string(i)));
    reader.join();
  }
  EXPECT_EQ(owner.size(), 200u);
}

}  // namespace
}  // namespace zedod::message
