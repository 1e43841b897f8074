// Standard output closed by its reader: a POSIX pipe and its signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/client/requests.h"
#include "pkg/client/requests_test.h"
#include "platform/service/service.h"
#include "tests/support/http_server.h"

namespace client {
namespace {

using testing::fastClient;
using testing::Requests;
using testsupport::HttpServer;
using testsupport::Request;
using testsupport::Response;

TEST_F(Requests, ClosedStandardOutputFailsNothing) {
  HttpServer srv([](const Request&) { return Response{200, ""}; });
  point(srv);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);                     // nobody reads: writes fail with EPIPE and raise SIGPIPE
  platform::service::IgnoreClosedPipes();  // as the program does first thing
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  ::close(pipeFds[1]);
  auto got = RequestStatus(fastClient());
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
}  // namespace client
