#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace errors = platform::errors;

namespace {

const errors::Error ErrFixed = errors::New("date out of range");

struct StatusError : errors::ErrorBase {
  int status;
  std::string msg;
  StatusError(int s, std::string m) : status(s), msg(std::move(m)) {}
  std::string Text() const override { return msg; }
};

TEST(Errors, EmptyErrorIsSuccess) {
  errors::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "<nil>");
  EXPECT_FALSE(errors::Wrap("loadConfig error", ok)) << "wrapping success must stay success";
}

TEST(Errors, WrapWritesWhatColonCause) {
  auto inner = errors::New("open /missing.toml: no such file or directory");
  auto err =
      errors::Wrap("initConfig.NewContext error",
                   errors::Wrap("loadConfig error", errors::Wrap("cannot load config", inner)));
  EXPECT_EQ(err.Text(),
            "initConfig.NewContext error: loadConfig error: cannot load config: open "
            "/missing.toml: no such file or directory");
  EXPECT_TRUE(errors::Is(err, inner));
}

TEST(Errors, FixedErrorsCompareByIdentityNotText) {
  auto sameText = errors::New("date out of range");
  EXPECT_TRUE(errors::Is(ErrFixed, ErrFixed));
  EXPECT_FALSE(errors::Is(sameText, ErrFixed));
  EXPECT_TRUE(errors::Is(errors::Wrap("check", ErrFixed), ErrFixed));
  EXPECT_FALSE(errors::Is(errors::Wrap("check", sameText), ErrFixed));
}

TEST(Errors, WrapTextKeepsCauseReachableWithOwnText) {
  auto cause = errors::New("EOF");
  auto err = errors::WrapText("request body contains badly-formed JSON", cause);
  EXPECT_EQ(err.Text(), "request body contains badly-formed JSON");
  EXPECT_TRUE(errors::Is(err, cause));
}

TEST(Errors, AsFindsTypedErrorInChain) {
  auto typed = errors::Make<StatusError>(413, "http: request body too large");
  auto err = errors::Wrap("decode", errors::Wrap("read", typed));
  const auto* found = errors::As<StatusError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 413);
  EXPECT_EQ(errors::As<StatusError>(errors::New("plain")), nullptr);
  EXPECT_EQ(errors::As<StatusError>(errors::Error()), nullptr);
}

TEST(Errors, Newf) {
  EXPECT_EQ(errors::Newf("log mode %s, does not exist", "syslog").Text(),
            "log mode syslog, does not exist");
}

}  // namespace

#include "platform/errors/result.h"

namespace {

errors::Result<int> half(int n) {
  if (n % 2 != 0) return errors::Fail(errors::New("odd"));
  return n / 2;
}

TEST(Result, ValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd");
}

}  // namespace

namespace {

TEST(SysError, NamesTheCallAndObjectWithTheSystemTextInLowerCase) {
  EXPECT_EQ(errors::SysText(ENOENT), "no such file or directory");
  EXPECT_EQ(errors::SysError("open", "/x/app.toml", EACCES).Text(),
            "open /x/app.toml: permission denied");
}

}  // namespace
