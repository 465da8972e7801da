/*
 * Checks how an agent's port is taken from a grant URL and which trusted roots a TLS context ends
 * up with. The port cases pass through parseGrant first, so each URL has met the grant rules
 * before agentPort sees it. The roots cases share certificates that the openssl command makes once
 * for the suite. Each case sets the library's environment variables, loads roots into a fresh
 * context and then tries both server certificates against it. The variables must be in place
 * before the roots are loaded, and scope guards restore them afterwards.
 */
#include "internal/dial/agent.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/dial/grant.h"

namespace zc::dial {
namespace {

// These 24 characters come from the token alphabet and lie within the 16 to 128 that parseGrant
// accepts.
const std::string kToken = "Console_token-0123456789";

TEST(AgentPortTest, TheUrlsPortOrTheSchemesDefaultFrom1To65535) {
  // Leading zeros are harmless, so "0080" gives 80, while 0 and 65536 fall just outside the range.
  // The long number is 10000 times 2^64 plus 443: arithmetic that wrapped at 64 bits would turn it
  // into a plausible 443, so it shows that overflow is refused.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"https://agent.example/console/", 443},
      {"http://127.0.0.1/console/", 80},
      {"http://127.0.0.1:8080/console/", 8080},
      {"https://agent.example:65535/console/", 65535},
      {"https://agent.example:0080/console/", 80},
      {"https://agent.example:0/console/", std::nullopt},
      {"https://agent.example:65536/console/", std::nullopt},
      {"https://agent.example:184467440737095516160443/console/", std::nullopt},
  };
  for (const auto& [prefix, port] : cases) {
    SCOPED_TRACE(prefix);
    const auto url = parseGrant(prefix + kToken);
    // URLs with a port out of range still parse, so refusing the port is agentPort's work. The
    // assertion also guards value() below.
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(agentPort(url.value()), port);
  }
}

// Two throwaway CAs, "a" and "b", each with a server certificate; each CA as a bundle and as a
// directory of its hash link; "plain.d" holds a CA without its link; an empty bundle and folder.
class TrustedRootsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = (std::filesystem::temp_directory_path() / "zc-roots-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string. dir_ is set only after
    // success, so a failure here leaves the tear-down nothing to remove.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                            " -days 2";
    // For each CA the second command signs the server certificate with the CA's key, and "openssl
    // rehash" then adds the hash link to that CA's directory. plain.d is filled after the loop and
    // is not rehashed, so it holds a certificate that a lookup by hash cannot find.
    const std::string script =
        "cd '" + dir_ + "' && mkdir a.d b.d plain.d empty.d && : >empty.pem && " +
        "for ca in a b; do " + req + " -subj /CN=zc-test-ca-$ca -keyout $ca.key -out $ca.pem && " +
        req + " -addext basicConstraints=CA:FALSE -CA $ca.pem -CAkey $ca.key -subj /CN=localhost" +
        " -keyout $ca-leaf.key -out $ca-leaf.pem && cp $ca.pem $ca.d && openssl rehash $ca.d" +
        " || exit 1; done && cp a.pem plain.d";
    // The parentheses keep "exit 1" inside a subshell and send the output of the whole script, not
    // just its last command, to /dev/null.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  static std::string at(const std::string& name) { return dir_ + "/" + name; }

  // Whether the context's store takes `leaf` to a trusted root, as a TLS handshake would.
  static bool verifies(SSL_CTX* tls, const std::string& leaf) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(leaf.c_str(), "r"), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(
        X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // A file that cannot be read gives a null certificate; this reports it, and the same test
    // below keeps null away from the verification.
    EXPECT_TRUE(cert && check);
    const bool ok =
        cert && check &&
        X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(tls), cert.get(), nullptr) == 1 &&
        X509_verify_cert(check.get()) == 1;
    // A refused certificate leaves errors in the thread's queue. They are dropped so that the next
    // case's check of the queue sees only what loading the roots left.
    ERR_clear_error();
    return ok;
  }

  static inline std::string dir_;
};

// Sets or unsets a variable of the environment for a scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      // The value is copied at once, because the pointer from getenv may not survive the setenv
      // that follows.
      old_ = old;
    }
    set(value);
  }
  // An empty old_ means the variable was unset before, so it is unset again.
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

  // Only the pointer is kept, so the name must outlive the object; the tests pass the library's
  // own static strings.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(TrustedRootsTest, TheFallbackOnlyWhenTheDefaultsHoldNoneAndWereNotChosen) {
  struct Case {
    std::string name;
    // The library's default file and directory, given through the environment; nullopt
    // leaves the variable unset.
    std::optional<std::string> defaultFile;
    // May list several directories separated by ":", as the second case does.
    std::optional<std::string> defaultDir;
    // Whether systemTrustedRootSources() judges if the environment chose the defaults;
    // otherwise they count as the library's own.
    bool bySystem;
    std::string fallbackFile;
    std::string fallbackDir;
    // "a", "b" or "": the CA whose server certificate verifies afterwards.
    std::string trusted;
  };
  const auto a = at("a.pem");
  const auto b = at("b.pem");
  const auto aDir = at("a.d");
  const auto bDir = at("b.d");
  const auto empty = at("empty.pem");
  const auto emptyDir = at("empty.d");
  const auto none = at("missing");
  // Where defaults hold a root it is CA "a", and the fallbacks hold only "b", so the server
  // certificate that verifies tells which source was used. With SSL_CERT_FILE naming the empty
  // bundle, neither verifies although b.pem is there as a fallback: a choice made through the
  // environment stands even when it yields no roots.
  const std::vector<Case> cases = {
      {"the default file holds roots", a, emptyDir, false, b, bDir, "a"},
      {"a default directory holds a hash link", empty, emptyDir + ":" + aDir, false, b, bDir, "a"},
      {"the defaults hold none: the fallback file", empty, emptyDir, false, b, none, "b"},
      {"the defaults hold none: the fallback directory", empty, emptyDir, false, none, bDir, "b"},
      {"a directory without hash links holds none", empty, at("plain.d"), false, b, none, "b"},
      {"a fallback file without certificates", empty, emptyDir, false, at("b.key"), bDir, "b"},
      {"no fallback exists", empty, emptyDir, false, none, none, ""},
      {"SSL_CERT_FILE chose the defaults", empty, std::nullopt, true, b, bDir, ""},
      {"SSL_CERT_DIR chose the defaults", std::nullopt, aDir, true, b, bDir, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv file(X509_get_default_cert_file_env(), c.defaultFile);
    const ScopedEnv dir(X509_get_default_cert_dir_env(), c.defaultDir);
    // The variables set above would count as a choice, so false is given directly to make them
    // pass for the library's own defaults.
    TrustedRootSources sources{false, c.defaultDir.value_or(""), c.fallbackFile, c.fallbackDir};
    if (c.bySystem) {
      sources.defaultsChosen = systemTrustedRootSources().defaultsChosen;
      EXPECT_TRUE(sources.defaultsChosen);
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                                SSL_CTX_free);
    ASSERT_TRUE(tls);
    // Success is expected even when no source has a root; the context then simply trusts neither
    // certificate.
    EXPECT_TRUE(loadTrustedRoots(tls.get(), sources));
    // Checked before verifies(), which clears the queue. A stale entry could make a later
    // SSL_get_error misreport an unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u) << "errors left queued";
    EXPECT_EQ(verifies(tls.get(), at("a-leaf.pem")), c.trusted == "a");
    EXPECT_EQ(verifies(tls.get(), at("b-leaf.pem")), c.trusted == "b");
  }
}

TEST_F(TrustedRootsTest, WithNeitherVariableTheLibrarysOwnDefaultsAreJudged) {
  const ScopedEnv file(X509_get_default_cert_file_env(), std::nullopt);
  const ScopedEnv dir(X509_get_default_cert_dir_env(), std::nullopt);
  const auto system = systemTrustedRootSources();
  EXPECT_FALSE(system.defaultsChosen);
  EXPECT_EQ(system.defaultDir, X509_get_default_cert_dir());
}

}  // namespace
}  // namespace zc::dial
