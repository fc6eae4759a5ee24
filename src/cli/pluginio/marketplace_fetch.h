// Marketplaces added by the URL of their marketplace.json file: the file is
// fetched over HTTP(S) and kept as the marketplace folder's
// .zedod-plugin/marketplace.json.
//
// Every connection, redirects included, goes only to public addresses: the
// URL may come from a project's settings, so a fetch must not reach the
// machine itself or its private networks. Only in a test build, the process
// environment variable ZEDOD_TEST_PLUGIN_FETCH_LOOPBACK=1 (set by the test
// suites, which serve files on 127.0.0.1) lets loopback addresses through.
//
// Called by marketplaces.cpp on the caller's thread, which the transfer
// blocks until it ends or `ctx` does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::pluginio {

// The largest marketplace file taken.
inline constexpr std::size_t kMarketplaceFileLimit = 10 << 20;

// Whether the text is an http or https URL whose path ends in ".json" (any
// case; the query and fragment aside): a marketplace file rather than a
// repository.
bool IsMarketplaceFileURL(std::string_view text);

// Fetches the file at `url` into `<dir>/.zedod-plugin/marketplace.json`
// (folders made 0755, the file 0644). Messages: the transfer's ("Get
// \"<url>\": …", address refusals "… resolves to loopback address …"), "GET
// <url>: <status>" for any answer but 200, and "marketplace file is larger
// than 10 MiB".
base::Status FetchMarketplaceFile(const base::Context& ctx, std::string_view url,
                                  const std::string& dir);

}  // namespace zedod::cli::pluginio
