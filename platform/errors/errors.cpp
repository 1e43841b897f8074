#include "platform/errors/errors.h"

#include <cctype>
#include <system_error>

namespace platform::errors {
namespace {

class textError final : public ErrorBase {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public ErrorBase {
 public:
  wrapError(std::string text, Error cause, bool appendCause)
      : text_(std::move(text)), cause_(std::move(cause)), appendCause_(appendCause) {}
  std::string Text() const override {
    if (!appendCause_) return text_;
    std::string out = text_;
    out += ": ";
    out += cause_.Text();
    return out;
  }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
  bool appendCause_;
};

}  // namespace

std::string SysText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SysText(err);
  return New(std::move(text));
}

Error SysError(std::string_view op, std::string_view path, const std::error_code& ec) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  std::string reason = ec.message();
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  text += reason;
  return New(std::move(text));
}

Error New(std::string text) { return Make<textError>(std::move(text)); }

Error Wrap(std::string_view what, Error cause) {
  if (!cause) return {};
  return Make<wrapError>(std::string(what), std::move(cause), true);
}

Error WrapText(std::string text, Error cause) {
  if (!cause) return New(std::move(text));
  return Make<wrapError>(std::move(text), std::move(cause), false);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.get()->Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace platform::errors
