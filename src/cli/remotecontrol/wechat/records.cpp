/*
 * Builds the JSON bodies of two requests and turns three kinds of answer body into plain records.
 * The encoders write key by key into one Writer, end with base_info and hand the text out through
 * Finish. The decoders go through DecodeObject, which parses the body and lets a reader fill a
 * fresh record; a failure at any depth travels up as a status, so the caller gets a filled record
 * or an error. Nothing is shared between calls, and they need no order.
 */
#include "cli/remotecontrol/wechat/records.h"

#include "base/json.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

namespace json = base::json;

// Needs the top-level object open and "msg" already closed, or base_info would land inside the
// message.
void WriteBaseInfo(json::Writer& w) {
  w.Key("base_info").BeginObject().Key("channel_version").String(kChannelVersion).EndObject();
}

std::string Finish(json::Writer&& w) {
  // Strings and integers only: the writer cannot fail.
  return std::move(w).Finish().value_or("{}");
}

// Reads the optional object `key` holding one string field `field`.
json::RecordReader& OptionalTextObject(json::RecordReader& r, std::string_view key,
                                       std::string_view field, bool& present,
                                       std::optional<std::string>& out) {
  // `field` is a by-value parameter captured by reference, so Member has to run this callback
  // before the function returns.
  return r.Member(key, [&](const json::Json& v, const std::string& path) -> base::Status {
    // Set before the field is read, so an object that lacks the field still counts as present
    // while `out` stays unset.
    present = true;
    std::string text;
    bool has = false;
    auto st = json::RecordReader(v, path)
                  .Member(field,
                          [&](const json::Json& s, const std::string& p) -> base::Status {
                            has = true;
                            return json::detail::ReadStringAt(&s, p, text);
                          })
                  .Done();
    // An empty string is a value too: {"text":""} sets `out` to "", whereas {} leaves it unset.
    if (st && has) out = std::move(text);
    return st;
  });
}

// Reads all three objects whatever `type` says; the two are not checked against each other. A
// failure inside a nested object surfaces through Done.
base::Status ReadItem(const json::Json& v, const std::string& path, Item& item) {
  json::RecordReader r(v, path);
  r.Int("type", item.type);
  OptionalTextObject(r, "text_item", "text", item.has_text_item, item.text);
  OptionalTextObject(r, "voice_item", "text", item.has_voice_item, item.voice_text);
  OptionalTextObject(r, "file_item", "file_name", item.has_file_item, item.file_name);
  return r.Done();
}

base::Status ReadMessage(const json::Json& v, const std::string& path, InboundMessage& m) {
  return json::RecordReader(v, path)
      .Int("message_type", m.message_type)
      .Str("from_user_id", m.from_user_id)
      .Str("context_token", m.context_token)
      .Int("create_time_ms", m.create_time_ms)
      .Member("item_list",
              [&](const json::Json& list, const std::string& p) -> base::Status {
                if (!list.is_array()) {
                  return base::Fail(base::Errorf("json: field \"{}\" is not an array", p));
                }
                for (const auto& element : list) {
                  Item item;
                  // A null element still becomes an item: [null,{"type":1}] gives two, the first
                  // with type 0, so positions match the received list.
                  if (!element.is_null()) {
                    if (auto st = ReadItem(element, p, item); !st) return st;
                  }
                  m.item_list.push_back(std::move(item));
                }
                return base::Ok();
              })
      .Done();
}

template <class T, class F>
base::Result<T> DecodeObject(std::string_view body, F&& read) {
  auto parsed = json::Parse(body);
  if (!parsed) return base::Fail(parsed.error());
  T out;
  // A body of plain `null` succeeds and yields the record's defaults.
  if (parsed->is_null()) return out;
  if (auto st = read(*parsed, out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace

std::string EncodeGetUpdates(std::string_view cursor) {
  json::Writer w;
  w.BeginObject();
  w.Key("get_updates_buf").String(cursor);
  WriteBaseInfo(w);
  w.EndObject();
  return Finish(std::move(w));
}

// Carries exactly one text item per message; ReplyTool cuts a longer reply with Chunk first and
// sends several messages.
std::string EncodeSendMessage(std::string_view to_user, std::string_view client_id,
                              std::string_view text, std::string_view context_token) {
  json::Writer w;
  w.BeginObject();
  w.Key("msg").BeginObject();
  w.Key("from_user_id").String("");
  w.Key("to_user_id").String(to_user);
  w.Key("client_id").String(client_id);
  w.Key("message_type").Int(2);
  w.Key("message_state").Int(2);
  w.Key("item_list").BeginArray();
  w.BeginObject().Key("type").Int(kItemText);
  w.Key("text_item").BeginObject().Key("text").String(text).EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("context_token").String(context_token);
  w.EndObject();
  WriteBaseInfo(w);
  w.EndObject();
  return Finish(std::move(w));
}

// A non-zero `ret` is not a failure here: it is copied along with errmsg, and the caller has to
// look at it.
base::Result<UpdatesResponse> DecodeUpdates(std::string_view body) {
  return DecodeObject<UpdatesResponse>(body, [](const json::Json& v, UpdatesResponse& out) {
    return json::RecordReader(v)
        .Int("ret", out.ret)
        .Str("errmsg", out.errmsg)
        .Member("msgs",
                [&](const json::Json& list, const std::string& p) -> base::Status {
                  if (!list.is_array()) {
                    return base::Fail(base::Errorf("json: field \"{}\" is not an array", p));
                  }
                  for (const auto& element : list) {
                    InboundMessage m;
                    if (!element.is_null()) {
                      // One bad message fails the whole batch, and get_updates_buf with it, so no
                      // new cursor is handed out for messages that were not delivered.
                      if (auto st = ReadMessage(element, p, m); !st) return st;
                    }
                    out.msgs.push_back(std::move(m));
                  }
                  return base::Ok();
                })
        .Str("get_updates_buf", out.get_updates_buf)
        .Done();
  });
}

base::Result<QRCodeResponse> DecodeQRCode(std::string_view body) {
  return DecodeObject<QRCodeResponse>(body, [](const json::Json& v, QRCodeResponse& out) {
    return json::RecordReader(v)
        .Str("qrcode", out.qrcode)
        .Str("qrcode_img_content", out.qrcode_img_content)
        .Done();
  });
}

// `status` is passed on as text, not checked against known values; a field the answer lacks stays
// empty.
base::Result<QRStatusResponse> DecodeQRStatus(std::string_view body) {
  return DecodeObject<QRStatusResponse>(body, [](const json::Json& v, QRStatusResponse& out) {
    return json::RecordReader(v)
        .Str("status", out.status)
        .Str("bot_token", out.bot_token)
        .Str("baseurl", out.baseurl)
        .Str("ilink_bot_id", out.ilink_bot_id)
        .Str("ilink_user_id", out.ilink_user_id)
        .Done();
  });
}

}  // namespace zedod::cli::remotecontrol::wechat
