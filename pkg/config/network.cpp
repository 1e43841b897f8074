#include "pkg/config/network.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "Quorix/model/network.pb.h"
#include "pkg/config/config.h"
#include "pkg/config/network_state.h"
#include "pkg/config/system.h"
#include "platform/file/file.h"
#include "platform/file/path.h"
#include "platform/log/log.h"
#include "platform/toml/decode.h"
#include "platform/toml/emit.h"
#include "platform/toml/loader.h"

namespace config {

namespace detail {

std::mutex gAddressMu;
ServerAddress gAddress;
ServerSettings gSettings;

}  // namespace detail

namespace errors = platform::errors;
namespace toml = platform::toml;
namespace file = platform::file;
namespace log = platform::log;
namespace fs = std::filesystem;

namespace {

using detail::gAddress;
using detail::gAddressMu;
using detail::gSettings;

// Held over the whole read-modify-write of the custom file, so that concurrent calls leave the
// file and the address agreeing on the last one.
std::mutex gSetMu;

errors::Error wrapf(const std::string& text, const errors::Error& cause) {
  return errors::WrapText(text + ": " + cause.Text(), cause);
}

// The custom file's text; nullopt when it does not exist (nor its folder).
errors::Result<std::optional<std::string>> readCustom(const std::string& file) {
  std::error_code ec;
  if (fs::status(file::PathOf(file), ec).type() == fs::file_type::not_found) return std::optional<std::string>();
  auto data = toml::ReadWholeFile(file);
  if (!data) return errors::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

// A name beside file for a copy of its broken text, unused so far.
std::string brokenName(const std::string& file) {
  std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
  std::string name = file + ".broken-" + stamp;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(file::PathOf(name), ec)); ++n) {
    name = file + ".broken-" + stamp + "-" + std::to_string(n);
  }
  return name;
}

// The keys as written in the file; turned into ServerSettings once checked.
struct serverKeys {
  std::string scheme = "http";
  std::string caFile, clientCert, clientKey;
  bool keepAlive = false;
};
void Describe(toml::Fields& f, serverKeys& k) {
  f("scheme", k.scheme)("ca_file", k.caFile)("client_cert", k.clientCert)(
      "client_key", k.clientKey)("keep_alive", k.keepAlive);
}

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// name inside folder unless it is absolute; empty stays empty.
std::string inside(const std::string& folder, const std::string& name) {
  if (name.empty() || file::PathOf(name).is_absolute() || folder.empty()) return name;
  return folder + "/" + name;
}

// Empty when file can be opened for reading.
errors::Error readable(const std::string& key, const std::string& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file::PathOf(file), ec)) {
    return errors::New(fmt::format("server.{}: \"{}\" is not a readable file", key, file));
  }
  std::ifstream f(file::PathOf(file), std::ios::binary);
  if (!f) return errors::New(fmt::format("server.{}: \"{}\" cannot be read", key, file));
  return {};
}

}  // namespace

void Describe(toml::Fields& f, ServerAddress& a) { f("Ip", a.Ip)("Port", a.Port); }

std::string EventsBase(const ServerAddress& address) {
  return fmt::format("{}://{}:{}/api/v1/events", address.Scheme.empty() ? "http" : address.Scheme,
                     address.Ip, address.Port);
}

errors::Result<ServerSettings> decodeServerSettings() {
  serverKeys keys;
  if (auto err = Settings().Decode("server", keys)) return errors::Fail(err);
  ServerSettings s;
  s.Scheme = lowered(keys.scheme);
  if (s.Scheme != "http" && s.Scheme != "https") {
    return errors::Fail(errors::New(fmt::format(
        "server.scheme: \"{}\" is not allowed, use \"http\" or \"https\"", keys.scheme)));
  }
  s.CaFile = inside(Paths().SSLCert, keys.caFile);
  s.ClientCert = inside(Paths().SSLCert, keys.clientCert);
  s.ClientKey = inside(Paths().SSLKey, keys.clientKey);
  s.KeepAlive = keys.keepAlive;
  if (s.ClientCert.empty() != s.ClientKey.empty()) {
    return errors::Fail(errors::New(s.ClientCert.empty()
                                        ? "server.client_key: given without server.client_cert"
                                        : "server.client_cert: given without server.client_key"));
  }
  if (!s.ClientCert.empty() && !pemClientCertificates()) {
    return errors::Fail(
        errors::New("server.client_cert: client certificates in PEM files are not supported on "
                    "this system (its TLS library takes no PEM certificate and key)"));
  }
  if (s.Scheme == "https") {
    for (auto [key, file] :
         {std::pair{"ca_file", &s.CaFile}, std::pair{"client_cert", &s.ClientCert},
          std::pair{"client_key", &s.ClientKey}}) {
      if (file->empty()) continue;
      if (auto err = readable(key, *file)) return errors::Fail(err);
    }
  }
  return s;
}

ServerSettings GetServerSettings() {
  std::lock_guard lk(gAddressMu);
  return gSettings;
}

ServerAddress GetServerAddress() {
  std::lock_guard lk(gAddressMu);
  return gAddress;
}

errors::Error getServer() {
  std::lock_guard lk(gAddressMu);
  // Decode works on a copy: a failure leaves the address as it was.
  if (auto err = Settings().Decode("server", gAddress))
    return wrapf("cannot unmarshal server", err);
  auto settings = decodeServerSettings();
  if (!settings) return settings.error();
  gSettings = *settings;
  gAddress.Scheme = gSettings.Scheme;
  return {};
}

errors::Error StoreServerAddress(const std::string& folder, const ServerAddress& next) {
  if (folder.empty()) {
    // Before the folders are set up the file would land in the root folder.
    return errors::New("could not update server settings: no configuration folder");
  }
  const std::string file = folder + "/app.toml";
  // A link there may have been planted to make this process overwrite another file; neither the
  // link nor the file it names is touched, and writes below replace links rather than follow them.
  std::error_code ec;
  if (fs::symlink_status(file::PathOf(file), ec).type() == fs::file_type::symlink) {
    return errors::New("could not update server settings: " + file +
                       " is a symbolic link, refusing to write through it");
  }

  auto data = readCustom(file);
  if (!data) return wrapf("could not read server settings", data.error());
  toml::Table tree;
  // Start-up passes over a file that does not parse, so refusing here would leave no way to set
  // the address: its text is kept beside it and a new file takes its place.
  errors::Error broken;
  if (*data) {
    toml::Loader own;
    broken = own.Read(**data, file);
    if (!broken) tree = own.Tree();
  }

  toml::Value& server = tree["server"];
  if (!server.IsTable()) server = toml::Value::OfTable({});
  server.table["ip"] = toml::Value::OfText(next.Ip);
  server.table["port"] = toml::Value::OfInt(next.Port);

  auto text = toml::Emit(tree);
  if (!text) return wrapf("could not update server settings", text.error());
  std::string kept;
  if (broken) {
    // Owner-only: the broken text may hold secrets such as the API token.
    kept = brokenName(file);
    if (auto err = file::ReplaceAtomic(kept, **data, 0600, file::Links::Replace)) {
      return wrapf("could not update server settings", err);
    }
  }
  if (auto err = file::ReplaceAtomic(file, *text, file::kNewFileMode, file::Links::Replace)) {
    std::error_code ignored;
    if (!kept.empty()) fs::remove(file::PathOf(kept), ignored);
    return wrapf("could not update server settings", err);
  }
  if (broken) {
    log::Warn()
        .Err(wrapf("could not read server settings", broken))
        .Str("file", file)
        .Str("kept", kept)
        .Msg("broken configuration file replaced, its text kept");
  }

  return {};
}

void AnnounceServerAddress(ServerAddress address) {
  {
    std::lock_guard lk(gAddressMu);
    address.Scheme = gAddress.Scheme;
    gAddress = address;
  }
  // The line is a courtesy to a console: with none left (a closed pipe) it is lost, nothing more.
  std::string line = address.Ip + " " + std::to_string(address.Port) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

errors::Error SetServer(const Quorix::model::Network* network) {
  if (!network) return errors::New("network is nil");
  ServerAddress next{network->ip(), network->port()};

  std::lock_guard serial(gSetMu);
  if (auto err = StoreServerAddress(Paths().Config, next)) return err;
  AnnounceServerAddress(std::move(next));
  return {};
}

}  // namespace config
