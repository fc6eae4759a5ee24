// Helpers shared by the cron tests: a scope that sets the process's local
// zone, and instants written as RFC 3339 text.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace zedod::cron {

// The instant as Unix milliseconds; the text must be valid RFC 3339.
inline int64_t Ms(std::string_view rfc3339) {
  return base::UnixMilli(base::ParseRFC3339(rfc3339).value());
}

// Runs a test body with the local zone set to a named zone (TZ plus tzset),
// restoring the previous zone afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zedod::cron
