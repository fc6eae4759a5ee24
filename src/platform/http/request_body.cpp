// RequestBody: a held buffer or a source read on demand.

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/http.h"

namespace zedod::platform::http {

std::size_t RequestBody::size() const {
  if (source_) return source_->size();
  return bytes_ ? bytes_->size() : 0;
}

base::Result<std::shared_ptr<const std::string>> RequestBody::Whole() const {
  // No copy here: the caller shares the held buffer, and the pointer is null when none is held.
  if (!source_) return bytes_;
  auto text = std::make_shared<std::string>();
  text->reserve(source_->size());
  std::unique_ptr<BodyReader> reader = source_->Open();
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = reader->Read(buf);
    if (!n) return base::Fail(base::Wrap(n.error(), "read request body"));
    if (*n == 0) break;
    text->append(buf.data(), *n);
  }
  // The size announced by the source must match what it produced: 90 bytes read where 100 were
  // announced is an error, as is 110.
  if (text->size() != source_->size()) {
    return base::Fail(base::Error("read request body: " + std::to_string(text->size()) +
                                  " bytes made where " + std::to_string(source_->size()) +
                                  " were announced"));
  }
  return std::shared_ptr<const std::string>(std::move(text));
}

bool operator==(const RequestBody& a, const std::optional<std::string>& b) {
  // With either side absent, they are equal only if both are.
  if (!a || !b) return a.has_value() == b.has_value();
  auto whole = a.Whole();
  // A body that cannot be read whole compares unequal instead of reporting its error.
  return whole && **whole == *b;
}

}  // namespace zedod::platform::http
