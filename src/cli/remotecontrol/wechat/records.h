// The records of the WeChat bot service's HTTP JSON API, with their JSON
// forms: requests written in declared key order, answers read field by field
// (keys matched exactly, then ignoring case). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::cli::remotecontrol::wechat {

inline constexpr std::string_view kChannelVersion = "0.1.0";

inline constexpr int64_t kMessageFromUser = 1;
inline constexpr int64_t kItemText = 1;
inline constexpr int64_t kItemImage = 2;
inline constexpr int64_t kItemVoice = 3;
inline constexpr int64_t kItemFile = 4;
inline constexpr int64_t kItemVideo = 5;

struct Item {
  int64_t type = 0;
  std::optional<std::string> text;        // text_item.text
  std::optional<std::string> voice_text;  // voice_item.text: the service's transcription
  std::optional<std::string> file_name;   // file_item.file_name
  bool has_text_item = false;
  bool has_voice_item = false;
  bool has_file_item = false;
};

struct InboundMessage {
  int64_t message_type = 0;
  std::string from_user_id;
  std::string context_token;
  int64_t create_time_ms = 0;
  std::vector<Item> item_list;
};

struct UpdatesResponse {
  int64_t ret = 0;
  std::string errmsg;
  std::vector<InboundMessage> msgs;
  std::string get_updates_buf;
};

struct QRCodeResponse {
  std::string qrcode;
  std::string qrcode_img_content;
};

struct QRStatusResponse {
  std::string status;
  std::string bot_token;
  std::string baseurl;
  std::string ilink_bot_id;
  std::string ilink_user_id;
};

// {"get_updates_buf":..,"base_info":{"channel_version":"0.1.0"}}
std::string EncodeGetUpdates(std::string_view cursor);
// {"msg":{"from_user_id":"","to_user_id":..,"client_id":..,"message_type":2,
// "message_state":2,"item_list":[{"type":1,"text_item":{"text":..}}],
// "context_token":..},"base_info":{..}}
std::string EncodeSendMessage(std::string_view to_user, std::string_view client_id,
                              std::string_view text, std::string_view context_token);

base::Result<UpdatesResponse> DecodeUpdates(std::string_view body);
base::Result<QRCodeResponse> DecodeQRCode(std::string_view body);
base::Result<QRStatusResponse> DecodeQRStatus(std::string_view body);

}  // namespace zedod::cli::remotecontrol::wechat
