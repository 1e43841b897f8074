#include "pkg/config/network.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "Quorix/model/network.pb.h"
#include "pkg/config/config.h"
#include "platform/toml/decode.h"
#include "platform/toml/emit.h"
#include "platform/toml/loader.h"

namespace config {
namespace errors = platform::errors;
namespace toml = platform::toml;

namespace {

std::mutex gAddressMu;
ServerAddress gAddress;

// Held over the whole read-modify-write of the custom file, so that concurrent calls leave the
// file and the address agreeing on the last one.
std::mutex gSetMu;

constexpr mode_t kNewFileMode = 0644;

std::string sysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

errors::Error wrapf(const std::string& text, const errors::Error& cause) {
  return errors::WrapText(text + ": " + cause.Text(), cause);
}

errors::Error sysError(std::string_view op, const std::string& path, int err) {
  return errors::New(std::string(op) + " " + path + ": " + sysText(err));
}

// The custom file's tree; a file that does not exist (nor its folder) is an empty tree.
errors::Result<toml::Table> readCustom(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return toml::Table{};
  }
  auto data = toml::ReadWholeFile(file);
  if (!data) return errors::Fail(data.error());
  toml::Loader own;
  if (auto err = own.Read(*data, file)) return errors::Fail(err);
  return own.Tree();
}

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces file with data so that a crash at any point leaves either the old or the new text:
// a temporary file beside it is written, flushed and renamed over it. An existing file keeps its
// permission bits (and owner, where allowed); a link keeps pointing at the file it names.
errors::Error replaceFile(const std::string& file, std::string_view data) {
  std::string target = file;
  mode_t mode = kNewFileMode;
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists) {
    mode = st.st_mode & 07777;
    char real[PATH_MAX];
    if (::realpath(file.c_str(), real)) target = real;
  }
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";

  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("open", file, errno);
  auto fail = [&](errors::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod", file, errno));
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: an unprivileged caller cannot give the file away, and that is no reason to
    // refuse the update.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto err = writeAll(fd, data, file)) return fail(err);
  if (::fsync(fd) != 0) return fail(sysError("sync", file, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(sysError("close", file, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(errors::New("rename " + tmp + " " + target + ": " + sysText(e)));
  }
  // The new text is in place; flushing the folder only makes the rename itself durable, and a
  // failure there must not undo an update every reader already sees.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

void Describe(toml::Fields& f, ServerAddress& a) { f("Ip", a.Ip)("Port", a.Port); }

ServerAddress GetServerAddress() {
  std::lock_guard lk(gAddressMu);
  return gAddress;
}

errors::Error getServer() {
  std::lock_guard lk(gAddressMu);
  // Decode works on a copy: a failure leaves the address as it was.
  if (auto err = Settings().Decode("server", gAddress))
    return wrapf("cannot unmarshal server", err);
  return {};
}

errors::Error SetServer(const Quorix::model::Network* network) {
  if (!network) return errors::New("network is nil");
  ServerAddress next{network->ip(), network->port()};

  std::lock_guard serial(gSetMu);
  if (Paths().Config.empty()) {
    // Before the folders are set up the file would land in the root folder.
    return errors::New("could not update server settings: no configuration folder");
  }
  const std::string file = Paths().Config + "/app.toml";

  auto tree = readCustom(file);
  if (!tree) return wrapf("could not read server settings", tree.error());

  toml::Value& server = (*tree)["server"];
  if (!server.IsTable()) server = toml::Value::OfTable({});
  server.table["ip"] = toml::Value::OfText(next.Ip);
  server.table["port"] = toml::Value::OfInt(next.Port);

  auto text = toml::Emit(*tree);
  if (!text) return wrapf("could not update server settings", text.error());
  if (auto err = replaceFile(file, *text)) return wrapf("could not update server settings", err);

  {
    std::lock_guard lk(gAddressMu);
    gAddress = next;
  }
  // The line is a courtesy to a console: with none left (a closed pipe) it is lost, nothing more.
  std::string line = next.Ip + " " + std::to_string(next.Port) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
  return {};
}

void setServerAddressForTest(ServerAddress address) {
  std::lock_guard lk(gAddressMu);
  gAddress = std::move(address);
}

}  // namespace config
