#include "platform/http/curl_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fakegateway/fake_gateway.h"
#include "platform/http/http.h"

namespace zedod::platform::http {
namespace {

// The first requests of a process, made by several threads at once on one
// shared client and on clients of their own, wait for one load of the HTTP
// client's module and all get their answers. CTest also runs this suite alone
// (platform_http_first_load), where these are the process's first requests.
TEST(CurlFirstLoadTest, ThreadsMakingTheFirstRequestsAtOnceAllGetAnswers) {
  fakegateway::FakeGateway gw;
  gw.SetHandler([](const fakegateway::RecordedRequest&) {
    return fakegateway::Response::Json(R"({"ok":true})");
  });
  const Client shared;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> answered = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const Client own;
        const Client& client = i % 2 == 0 ? shared : own;
        start.arrive_and_wait();
        auto resp = client.Do(base::Context::Background(),
                              Request{.url = gw.BaseUrl() + "/v1/t" + std::to_string(i)});
        if (!resp) {
          ADD_FAILURE() << resp.error().What();
          return;
        }
        if (resp->status_code == 200 && ReadAll(*resp->body).bytes == R"({"ok":true})") {
          ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kThreads);
  EXPECT_EQ(gw.Requests().size(), static_cast<size_t>(kThreads));
  ASSERT_TRUE(Curl()) << Curl().error().What();
  EXPECT_EQ((*Curl())->global_init, CURLE_OK);
}

}  // namespace
}  // namespace zedod::platform::http
