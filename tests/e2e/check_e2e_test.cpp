// `check --site` runs the checks serve runs at its start: for each thing serve refuses, check
// refuses it with the same line, and neither waits on anything (FIFOs, pass phrases).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

using e2e::host;
using e2e::lines;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The files the cases name, made once per test.
struct Fixture {
  e2e::TempDir dir;
  std::string cert, key, other_key, encrypted_key, garbage, fifo, loop;
  // Stays false unless every step of the constructor succeeds; both tests then skip instead of
  // failing on a machine that lacks the tools.
  bool made = false;

  Fixture() {
    cert = dir.file("cert.pem");
    key = dir.file("key.pem");
    other_key = dir.file("other.pem");
    encrypted_key = dir.file("encrypted.pem");
    // The file can be read but its body is no certificate, so its case meets "cannot use" where a
    // missing file meets "cannot read".
    garbage = dir.write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
    fifo = dir.file("fifo");
    loop = dir.file("loop");
    const auto pair = e2e::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                cert, "-days", "2", "-subj", "/CN=127.0.0.1"});
    // Same curve as the pair's key, so the mismatch with the certificate lies in the key itself
    // and not in its type.
    const auto other = e2e::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-out", other_key});
    const auto encrypted =
        e2e::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-aes-128-cbc", "-pass", "pass:secret", "-out",
                  encrypted_key});
    // The && chain makes the FIFO and the link only once all three openssl runs have succeeded.
    // The link's target is its own path, so following it never reaches a file.
    made = pair.exit_code == 0 && other.exit_code == 0 && encrypted.exit_code == 0 &&
           mkfifo(fifo.c_str(), 0600) == 0 && symlink(loop.c_str(), loop.c_str()) == 0;
  }

  // A site file of one simulated unit, a new one at each call; `line` and `unit` add members to
  // its line and its unit, `site` to the site.
  std::string site(const std::string& line = "", const std::string& unit = "",
                   const std::string& site = "") {
    // Each fragment is spliced in front of another member, so a non-empty one must end with its
    // own comma, as `"port": "/dev/null", ` does. The counter gives site1.json, site2.json and so
    // on: the case table makes its site files before the first run, and a reused name would
    // overwrite an earlier case's file.
    return dir.write("site" + std::to_string(++sites) + ".json",
                     R"({"name": "s", )" + site + R"("lines": [{)" + line + R"("units": [{)" + unit +
                         R"("name": "a"}]}]})");
  }
  int sites = 0;
};

struct Case {
  std::string what;
  std::string site;                // the site file
  std::vector<std::string> args;   // besides --site
  std::string says;                // part of the one line both print
};

}  // namespace

TEST(CheckAgreesWithServe, EachRefusalOfServeIsCheckedWithTheSameLine) {
  Fixture f;
  if (!f.made) GTEST_SKIP() << "openssl, mkfifo or symlink unavailable here";
  const std::string plain = f.site();
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang and show up below
  // as a timeout.
  const std::string mqtt = R"("mqtt": {"url": "mqtt://127.0.0.1:1", "user": "u", "password_file": ")" +
                           f.fifo + R"("}, )";
  // Kept in a variable because the expected line quotes the file's path.
  const std::string wrong_kind =
      f.site("", "", R"("mqtt": {"url": "mqtt://127.0.0.1:1", "document": "yes"}, )");
  // The faulty tokens, other than the 1-character one, are long enough to get past the length rule
  // and fail on their characters: 16 spaces, 8 + 1 + 8 = 17 bytes with the control character, 16 +
  // 2 = 18 bytes with the UTF-8 letter.
  const std::vector<Case> cases = {
      {"off the loopback without a token", plain, {"--listen", "0.0.0.0:0", "--insecure-http"},
       "is off the loopback: give a --token"},
      {"a 1-character token", plain, {"--token", "x"}, "shorter than 16 characters"},
      {"a token of 16 spaces", plain, {"--token", std::string(16, ' ')}, "printable"},
      {"a token with a control character", plain, {"--token", "abcdefgh\x01ijklmnop"}, "printable"},
      {"a token with a character beyond ASCII", plain, {"--token", "abcdefghijklmnop\xc3\xa9"},
       "printable"},
      {"a missing certificate", plain, {"--tls-cert", f.dir.file("none.pem"), "--tls-key", f.key},
       "cannot read the TLS certificate"},
      {"a garbage certificate", plain, {"--tls-cert", f.garbage, "--tls-key", f.key},
       "cannot use the TLS certificate"},
      {"a certificate and another's key", plain, {"--tls-cert", f.cert, "--tls-key", f.other_key},
       "does not belong to the certificate"},
      {"a key behind a pass phrase", plain, {"--tls-cert", f.cert, "--tls-key", f.encrypted_key},
       "pass phrase"},
      {"a FIFO as the certificate", plain, {"--tls-cert", f.fifo, "--tls-key", f.key},
       "is not a regular file"},
      {"a key without a certificate", plain, {"--tls-key", f.key}, "needs both"},
      {"/dev/null as the port", f.site(R"("port": "/dev/null", )"), {}, "is not a serial line"},
      {"/dev/zero as the port", f.site(R"("port": "/dev/zero", )"), {}, "is not a serial line"},
      {"a port that does not exist", f.site(R"("port": ")" + f.dir.file("ttyUSB9") + R"(", )"), {},
       "does not exist"},
      {"a history file that is a symbolic link loop", f.site("", R"("history": ")" + f.loop + R"(", )"),
       {}, "cannot be used"},
      {"a FIFO as the MQTT password file", f.site("", "", mqtt), {},
       ": mqtt.password_file: the MQTT password file"},
      // A wrong MQTT key is said as the site file's other faults are: by its path in the file.
      {"an MQTT key of the wrong kind", wrong_kind, {},
       "velmora-host: site file " + wrong_kind + ": mqtt.document: must be true or false"},
      {"a misspelt MQTT key", f.site("", "", R"("mqtt": {"url": "mqtt://127.0.0.1:1", "prefx": "p"}, )"),
       {}, ": mqtt.prefx: unknown member (misspelt?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& site = c.site;
    std::vector<std::string> check{"check", "--site", site};
    check.insert(check.end(), c.args.begin(), c.args.end());
    std::vector<std::string> serve{"serve", "--site", site, "--listen", "127.0.0.1:0"};
    serve.insert(serve.end(), c.args.begin(), c.args.end());
    const auto checked = host(check, 20);
    const auto served = host(serve, 20);
    // A run that waited on a FIFO or a pass phrase would end here. ASSERT leaves the whole test,
    // so the cases after a failing one are not run.
    ASSERT_FALSE(checked.timed_out);
    ASSERT_FALSE(served.timed_out) << served.err;
    EXPECT_EQ(checked.exit_code, 2) << checked.err;
    EXPECT_EQ(served.exit_code, 2) << served.err;
    const auto said = lines(checked.err);
    // Must hold before said[0] is read.
    ASSERT_EQ(said.size(), 1u) << checked.err;
    EXPECT_TRUE(contains(said[0], c.says)) << said[0];
    // Compares all of serve's stderr, so an extra line before or after the refusal fails too.
    EXPECT_EQ(lines(served.err), said);
  }
}

// What serve takes, check takes too: a TLS pair that belongs together and a fair token.
TEST(CheckAgreesWithServe, ASoundSiteAndPageHaveNothingToMend) {
  Fixture f;
  if (!f.made) GTEST_SKIP() << "openssl, mkfifo or symlink unavailable here";
  // Listening off the loopback needs the token here. It has 18 characters, and its last two, ~ and
  // !, are the highest and lowest printable ASCII characters apart from the space.
  const auto r = host({"check", "--site", f.site(), "--listen", "0.0.0.0:0", "--tls-cert", f.cert,
                       "--tls-key", f.key, "--token", "0123456789abcdef~!"},
                      20);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The good news is looked for on stderr, where the refusals go as well.
  EXPECT_TRUE(contains(r.err, "nothing to mend")) << r.err;
}
