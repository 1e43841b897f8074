// The transport keys of [server]: decoding, checks, file names, and the scheme kept across
// address changes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/config/network_test_fixture.h"
#include "pkg/config/system.h"

namespace config {
namespace {

using testing::NetworkTest;

TEST_F(NetworkTest, ServerSettingsAreCheckedAndResolved) {
  const std::string certs = Paths().SSLCert, keys = Paths().SSLKey;
  for (const char* f : {"ca.pem", "t.pem"}) std::ofstream(certs + "/" + f) << "x";
  std::ofstream(keys + "/t.key") << "x";
  const std::string absCa = certs + "/ca.pem";
  const bool pem = pemClientCertificates();

  struct Case {
    const char* name;
    std::string server;  // the [server] table's body
    ServerSettings want;
    const char* wantErr;  // part of the error; nullptr for success
  };
  const Case cases[] = {
      {"defaults", "", {}, nullptr},
      {"scheme in any case, keep_alive as text",
       "scheme = 'HTTPS'\nkeep_alive = 'true'\n",
       {"https", "", "", "", true},
       nullptr},
      {"unknown scheme", "scheme = 'ftp'\n", {}, "server.scheme: \"ftp\" is not allowed"},
      {"plain text is no fallback for a typo", "scheme = 'htps'\n", {}, "server.scheme: "},
      {"relative names inside the certificate folders",
       "scheme = 'https'\nca_file = 'ca.pem'\nclient_cert = 't.pem'\nclient_key = 't.key'\n",
       {"https", certs + "/ca.pem", certs + "/t.pem", keys + "/t.key", false},
       pem ? nullptr : "server.client_cert: client certificates in PEM files are not supported"},
      {"absolute name kept",
       "scheme = 'https'\nca_file = '" + absCa + "'\n",
       {"https", absCa, "", "", false},
       nullptr},
      {"certificate without key",
       "client_cert = 't.pem'\n",
       {},
       "server.client_cert: given without server.client_key"},
      {"key without certificate",
       "client_key = 't.key'\n",
       {},
       "server.client_key: given without server.client_cert"},
      {"missing CA file over https",
       "scheme = 'https'\nca_file = 'nowhere.pem'\n",
       {},
       "server.ca_file: "},
      {"a folder is no CA file",
       "scheme = 'https'\nca_file = '" + certs + "'\n",
       {},
       "server.ca_file: "},
      {"files unused over http are not opened",
       "ca_file = 'nowhere.pem'\n",
       {"http", certs + "/nowhere.pem", "", "", false},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(loadConfig(customConfig("[server]\n" + c.server, "server.toml")));
    auto got = decodeServerSettings();
    if (c.wantErr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(c.wantErr), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Scheme, c.want.Scheme);
    EXPECT_EQ(got->CaFile, c.want.CaFile);
    EXPECT_EQ(got->ClientCert, c.want.ClientCert);
    EXPECT_EQ(got->ClientKey, c.want.ClientKey);
    EXPECT_EQ(got->KeepAlive, c.want.KeepAlive);
  }
}

TEST_F(NetworkTest, ANewAddressKeepsTheScheme) {
  ASSERT_FALSE(loadConfig(customConfig("[server]\nscheme = 'https'\nip = 'a'\nport = 1\n")));
  ASSERT_FALSE(getServer());
  EXPECT_EQ(GetServerAddress().Scheme, "https");
  setAddress("10.0.0.9", 8443);
  // Losing it would send the codes in clear text to the new address.
  EXPECT_EQ(GetServerAddress().Scheme, "https");
  EXPECT_EQ(GetServerAddress().Ip, "10.0.0.9");
  EXPECT_TRUE(GetServerSettings().Scheme == "https");

  // A bad setting fails the start.
  auto err = NewContext(customConfig("[server]\nscheme = 'gopher'\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("getServer error: server.scheme: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace config
