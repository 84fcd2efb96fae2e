// Whole-program HTTPS runs against the scripted server: kestrova-testca trusts the test CA and
// nothing untrustworthy; the shipped kestrova trusts only the public roots built into it.
#include "process.hpp"
#include "scripted_server.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrova::test {
namespace {

// Runs one get-item command per table row against a fresh HTTPS server that presents the row's
// certificate. A row fixes the binary, the certificate file, extra environment variables and the
// expected verdict, and that verdict alone picks which expectations apply. A refused certificate
// has to show on both sides: as the platform error from the program, and as an empty request list
// on the server.
struct Case {
  std::string_view name;
  std::string binary;
  std::string certificate;
  ChildEnv env;
  bool trusted;
};

TEST(TlsEndToEnd, TrustsTheBuiltInRootsOnly) {
  // OpenSSL takes its default CA file and directory from these two variables, so a shipped binary
  // that fell back on those defaults would accept server.crt in the last row.
  const ChildEnv openssl_defaults_to_test_ca{
      {{"SSL_CERT_FILE", test::TLS_DIR + "ca.crt"}, {"SSL_CERT_DIR", test::TLS_DIR}}, {}};
  const Case cases[] = {
      {"test build, certificate from the test CA", KESTROVA_TESTCA_BINARY, "server.crt", {}, true},
      {"test build, self-signed certificate", KESTROVA_TESTCA_BINARY, "self_signed.crt", {}, false},
      {"test build, expired certificate", KESTROVA_TESTCA_BINARY, "expired.crt", {}, false},
      {"test build, certificate for another host", KESTROVA_TESTCA_BINARY, "wrong_host.crt", {}, false},
      {"shipped build, certificate from the test CA", KESTROVA_BINARY, "server.crt", {}, false},
      {"shipped build, OpenSSL's variables naming the test CA", KESTROVA_BINARY, "server.crt",
       openssl_defaults_to_test_ca, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        {ScriptedAnswer::json(200, R"({"id":1,"title":"Bike"})")},
        ServerOptions{"127.0.0.1", TlsFiles{test::TLS_DIR + c.certificate, test::TLS_DIR + "server.key"}});
    const auto result = run_process(
        c.binary, {"get-item", "--item-id", "1", "--base-url", server.url() + "/api", "--token", "t"}, c.env);
    if (c.trusted) {
      EXPECT_EQ(result.out, "{\"id\":1,\"title\":\"Bike\"}\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      const auto received = server.requests();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].target, "/api/v1/items/1");
      EXPECT_EQ(received[0].header("authorization"), "Agent t");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, test::PLATFORM_ERROR);
      EXPECT_EQ(result.status, 8);
      // The TLS handshake precedes the HTTP request, so a request recorded here would mean the
      // program had sent its token to a server it should have refused.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
}  // namespace kestrova::test
