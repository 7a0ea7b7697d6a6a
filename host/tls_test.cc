// SPDX-License-Identifier: Apache-2.0
// The host over TLS, probed by openssl s_client: the versions and cipher suites it
// offers (and that --tls-priority changes them), HSTS on its answers, a bad priority
// string refused at start, and the key and certificate of --tls-self-signed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "test_support.h"

namespace {

using kolvtest::HostProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOpenssl = "/usr/bin/openssl";

// A self-signed certificate for 127.0.0.1 with an RSA key: RSA key exchange can be
// offered with it, so that refusing it is the host's doing.
bool MakeRsaCertificate(const std::string& dir) {
  std::string out, err;
  const int rc = kolvtest::Run({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days",
                                "2", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                               &out, &err);
  if (rc != 0) ADD_FAILURE() << err;
  return rc == 0;
}

struct Handshake {
  bool ok = false;
  std::string protocol, cipher;  // as s_client names them
};

// One handshake with s_client's `args`; no request is sent.
Handshake Probe(unsigned port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kOpenssl, "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  Handshake h;
  h.ok = kolvtest::Run(argv, &out, &err) == 0;
  std::smatch m;
  const std::string all = out + err;
  if (std::regex_search(all, m, std::regex("New, ([^,]+), Cipher is (\\S+)"))) {
    h.protocol = m[1];
    h.cipher = m[2];
  }
  return h;
}

// `request` over TLS on a connection of its own; what came back.
std::string OverTls(unsigned port, const std::string& request) {
  std::string out, err;
  if (kolvtest::Run({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                     "-quiet", "-ign_eof"},
                    &out, &err, &request) != 0)
    ADD_FAILURE() << err;
  return out;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeRsaCertificate(dir_.path())); }
  std::vector<std::string> TlsArgs() const {
    return {"--modules", KOLV_TEST_MODULE_DIR,    "--tls-cert", dir_.path() + "/cert.pem",
            "--tls-key", dir_.path() + "/key.pem"};
  }
  kolvtest::TempDir dir_;
};

// Each probe once against the default and once against a host told to offer the old
// versions and suites too: there each one gets through, so a refusal by default is the
// host's choice and not the probe's own limit.
TEST_F(TlsTest, OffersOnlyTls12And13WithAeadSuitesAndForwardSecrecy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool by_default;
  };
  const std::vector<Case> cases = {
      {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {"RSA key exchange, CBC, SHA-1", {"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {"ECDHE, CBC, SHA-1", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
      {"RSA key exchange, GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
      {"TLS 1.2, what a client offers", {"-tls1_2"}, true},
      {"TLS 1.3", {"-tls1_3"}, true},
  };
  std::vector<std::string> wide = TlsArgs();
  wide.insert(wide.end(),
              {"--tls-priority", "NORMAL:+VERS-TLS1.0:+VERS-TLS1.1:+RSA:+SHA1:+AES-128-CBC"});
  for (const bool by_default : {true, false}) {
    HostProcess host;
    ASSERT_TRUE(host.Start(by_default ? TlsArgs() : wide)) << host.log();
    for (const Case& c : cases) {
      const Handshake h = Probe(host.port(), c.args);
      EXPECT_EQ(h.ok, by_default ? c.by_default : true)
          << c.name << (by_default ? " (default)" : " (wide)") << ": " << h.protocol << " "
          << h.cipher;
      if (by_default && h.ok) {
        EXPECT_THAT(h.protocol, ::testing::AnyOf("TLSv1.2", "TLSv1.3")) << c.name;
        EXPECT_THAT(h.cipher, ::testing::ContainsRegex("GCM|CHACHA20|CCM")) << c.name;
        if (h.protocol == "TLSv1.2") {
          EXPECT_THAT(h.cipher, ::testing::StartsWith("ECDHE-")) << c.name;
        }
      }
    }
    EXPECT_EQ(host.Stop(), 0) << host.log();
  }
}

TEST_F(TlsTest, EveryAnswerOverTlsCarriesHsts) {
  HostProcess host;
  ASSERT_TRUE(host.Start(TlsArgs())) << host.log();
  const std::string h = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
  const std::string post = kolvtest::PostRequest(host.port(), kolvtest::TestHostCall("echo"),
                                                 "application/json", "Connection: close\r\n");
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"a call", post, 200},
           {"a static file that is not there",
            "GET /x HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n", 404},
           {"a refusal", "PUT /webapi/entry HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n", 405},
           {"a login",
            kolvtest::PostTo(host.port(), "/webapi/login", "{}", "Connection: close\r\n"), 200},
       }) {
    const std::string out = OverTls(host.port(), c.request);
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status))) << c.name;
    EXPECT_THAT(out, HasSubstr("\r\nStrict-Transport-Security: max-age=31536000\r\n")) << c.name;
  }
  EXPECT_EQ(host.Stop(), 0) << host.log();

  // Plain HTTP has none: HSTS over it means nothing and would be wrong.
  HostProcess plain;
  ASSERT_TRUE(plain.Start({"--modules", KOLV_TEST_MODULE_DIR})) << plain.log();
  EXPECT_EQ(kolvtest::Post(plain.port(), kolvtest::TestHostCall("echo"))
                .headers.count("strict-transport-security"),
            0u);
  EXPECT_EQ(plain.Stop(), 0);
}

TEST_F(TlsTest, ABadPriorityStringRefusesToStartWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<std::string> bad = TlsArgs();
  bad.insert(bad.end(), {"--tls-priority", "NORMAL:+BOGUS:-RSA"});
  for (const Case& c : std::vector<Case>{
           {bad, "--tls-priority: bad TLS priority string: GnuTLS fails at \"+BOGUS\""},
           {{"--tls-priority", "NORMAL"}, "--tls-priority needs --tls-cert and --tls-key"},
       }) {
    std::vector<std::string> argv = {KOLV_WEBAPID, "--port", "0", "--no-auth"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(kolvtest::Run(argv, &out, &err), 2) << err;
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, HasSubstr(c.error));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr("listening")));
  }
}

// What openssl says of a PEM file (`what`: x509 or pkey) with `args`.
std::string Openssl(const std::string& what, const std::string& file,
                    const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kOpenssl, what, "-in", file, "-noout"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  if (kolvtest::Run(argv, &out, &err) != 0) ADD_FAILURE() << file << ": " << err;
  return out;
}

std::vector<std::string> SelfSignedArgs(const std::string& state) {
  return {"--modules",  KOLV_TEST_MODULE_DIR, "--state-dir", state,     "--tls-self-signed",
          "--tls-name", "router.lan",         "--tls-name",  "10.9.8.7"};
}

// Each state folder gets a key of its own (P-256, 0600) and a certificate for the
// listen address, localhost, the host name and the --tls-name names, which a client
// that trusts it verifies; later starts keep both; a removed certificate is made again
// for the same key.
TEST(TlsSelfSignedTest, EachStateFolderGetsItsOwnKeyKeptOverRestarts) {
  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  kolvtest::TempDir a, b;
  std::vector<std::string> keys;
  for (const auto* dir : {&a, &b}) {
    const std::string state = dir->path() + "/state", key = state + "/tls-key.pem",
                      cert = state + "/tls-cert.pem";
    HostProcess host;
    ASSERT_TRUE(host.Start(SelfSignedArgs(state))) << host.log();
    EXPECT_THAT(host.url(), ::testing::StartsWith("https://127.0.0.1:"));
    EXPECT_THAT(host.log(), HasSubstr("made a new TLS key (ECDSA P-256) in " + key));
    struct stat st {};
    ASSERT_EQ(lstat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(Openssl("pkey", key, {"-text"}), HasSubstr("prime256v1"));
    const std::string names = Openssl("x509", cert, {"-ext", "subjectAltName"});
    for (const std::string& n : std::vector<std::string>{"IP Address:127.0.0.1", "DNS:localhost",
                                                         "DNS:" + std::string(hostname),
                                                         "DNS:router.lan", "IP Address:10.9.8.7"})
      EXPECT_THAT(names, HasSubstr(n));
    std::string out, err;
    EXPECT_EQ(
        kolvtest::Run({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(host.port()),
                       "-CAfile", cert, "-verify_return_error", "-verify_ip", "127.0.0.1"},
                      &out, &err),
        0)
        << out << err;
    EXPECT_THAT(out, HasSubstr("Verify return code: 0 (ok)"));
    EXPECT_EQ(host.Stop(), 0) << host.log();
    const std::string key_pem = kolvtest::ReadFile(key), cert_pem = kolvtest::ReadFile(cert);
    keys.push_back(key_pem);

    HostProcess again;
    ASSERT_TRUE(again.Start(SelfSignedArgs(state))) << again.log();
    EXPECT_THAT(again.log(), Not(HasSubstr("made a new")));
    EXPECT_EQ(again.Stop(), 0) << again.log();
    EXPECT_EQ(kolvtest::ReadFile(key), key_pem);
    EXPECT_EQ(kolvtest::ReadFile(cert), cert_pem);

    const std::string pubkey = Openssl("x509", cert, {"-pubkey"});
    ASSERT_EQ(unlink(cert.c_str()), 0);
    HostProcess renewed;
    ASSERT_TRUE(renewed.Start(SelfSignedArgs(state))) << renewed.log();
    EXPECT_THAT(renewed.log(), HasSubstr("a new self-signed certificate in " + cert));
    EXPECT_THAT(renewed.log(), Not(HasSubstr("new TLS key")));
    EXPECT_EQ(renewed.Stop(), 0) << renewed.log();
    EXPECT_EQ(kolvtest::ReadFile(key), key_pem);
    EXPECT_EQ(Openssl("x509", cert, {"-pubkey"}), pubkey);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

// A key file that cannot be trusted as this host's own refuses the start with one line
// that names it, and stays as it was; so do options that do not fit together.
TEST(TlsSelfSignedTest, AKeyThatCannotBeTrustedRefusesTheStartWithOneLine) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [](const std::string& key) {
         ASSERT_EQ(rename(key.c_str(), (key + ".real").c_str()), 0);
         ASSERT_EQ(symlink((key + ".real").c_str(), key.c_str()), 0);
       },
       "tls-key.pem: a symbolic link"},
      {"readable by others", [](const std::string& key) { ASSERT_EQ(chmod(key.c_str(), 0644), 0); },
       "tls-key.pem: mode 0644, not 0600"},
      {"garbled",
       [](const std::string& key) {
         std::string text = kolvtest::ReadFile(key);
         text[40] = text[40] == 'A' ? 'B' : 'A';
         text.erase(60, 20);
         FILE* f = std::fopen(key.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fputs(text.c_str(), f);
         std::fclose(f);
       },
       "tls-key.pem: not a PEM private key"},
      {"a folder",
       [](const std::string& key) {
         ASSERT_EQ(unlink(key.c_str()), 0);
         ASSERT_EQ(mkdir(key.c_str(), 0700), 0);
       },
       "tls-key.pem: not a regular file"},
  };
  for (const Case& c : cases) {
    kolvtest::TempDir dir;
    const std::string state = dir.path() + "/state", key = state + "/tls-key.pem";
    {
      HostProcess first;
      ASSERT_TRUE(first.Start(SelfSignedArgs(state))) << first.log();
      EXPECT_EQ(first.Stop(), 0) << first.log();
    }
    c.spoil(key);
    struct stat before {};
    ASSERT_EQ(lstat(key.c_str(), &before), 0);
    std::vector<std::string> argv = {KOLV_WEBAPID, "--port", "0", "--no-auth"};
    const auto args = SelfSignedArgs(state);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    EXPECT_EQ(kolvtest::Run(argv, &out, &err), 1) << c.name << ": " << err;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_THAT(err, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    struct stat after {};
    ASSERT_EQ(lstat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
  }

  kolvtest::TempDir dir;
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--tls-self-signed"}, "--tls-self-signed needs --state-dir DIR"},
           {{"--state-dir", dir.path(), "--tls-self-signed", "--tls-cert", "c", "--tls-key", "k"},
            "--tls-self-signed and --tls-cert exclude each other"},
           {{"--state-dir", dir.path(), "--tls-name", "router.lan"},
            "--tls-name needs --tls-self-signed"},
           {{"--state-dir", dir.path(), "--tls-self-signed", "--tls-name", "a b"},
            "--tls-name takes a DNS name or an IP address: a b"},
       }) {
    std::vector<std::string> argv = {KOLV_WEBAPID, "--port", "0", "--no-auth"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    EXPECT_EQ(kolvtest::Run(argv, &out, &err), 2) << err;
    EXPECT_THAT(err, HasSubstr(error));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(access((dir.path() + "/tls-key.pem").c_str(), F_OK), -1);
}

}  // namespace
