// The updater against the real minisign tool and a loopback HTTPS server with a CA of its own.
#include "app/updater/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/updater/minisign.hpp"
#include "app/updater/updater_commands.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// Gives std::system's wait status, so 0 means the command ran and succeeded. The redirection is
// appended to the text and so binds to the last command of an "&&" chain.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Encodes with the base64 tool; -w0 keeps the result on one line, as the JSON manifest needs.
// Output longer than the buffer arrives in several fgets pieces, which are joined.
std::string base64_of_file(const fs::path& p) {
  char buf[4096] = {};
  std::string out;
  std::FILE* f = ::popen(("base64 -w0 " + p.string()).c_str(), "r");
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

// Changes one character of the signature line (line 2) in the middle of the 64 signature bytes.
std::string flip_signature(std::string sig) {
  const auto line2 = sig.find('\n') + 1;
  char& c = sig[line2 + 60];
  c = c == 'A' ? 'B' : 'A';
  return sig;
}

// The trusted comment of a release signature: the fields the updater checks.
std::string release_comment(const std::string& version, const std::string& file) {
  // The timestamp is a constant, so a test can build the same comment again and compare it with
  // what verification returns.
  return "timestamp:1700000000\tfile:" + file + "\tversion:" + version;
}

TEST(SignedReleaseOf, ReadsTheVersionAndFileFields) {
  EXPECT_EQ(signed_release_of("timestamp:1\tfile:kovrin-0.7.1.tar.gz\tversion:0.7.1").version,
            "0.7.1");
  EXPECT_EQ(signed_release_of("timestamp:1\tfile:kovrin-0.7.1.tar.gz\tversion:0.7.1").file,
            "kovrin-0.7.1.tar.gz");
  // The first of each counts; other fields and words are not read.
  const SignedRelease twice = signed_release_of("version:1.0.0\tversion:9.0.0\tfile:a\tfile:b");
  EXPECT_EQ(twice.version, "1.0.0");
  EXPECT_EQ(twice.file, "a");
  // Without tabs the whole text is one field, and it starts with "kovrin"; a "file:" further
  // inside a field does not count.
  const SignedRelease loose = signed_release_of("kovrin 0.7.1 file:x");
  EXPECT_EQ(loose.version, "");
  EXPECT_EQ(loose.file, "");
}

TEST(CompareVersions, SemanticPrecedence) {
  // What the rows pin down: a pre-release orders below its release (0.7.0-594 before 0.7.0),
  // numeric identifiers compare as numbers (1000 after 999, where text order would say the
  // opposite), words order above numbers, a longer identifier list wins over its own prefix, and
  // build metadata after "+" is ignored. A leading "v" is accepted, while two-part versions and
  // leading zeros are not versions and give no order.
  const struct {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"0.7.1", "0.7.0-594", 1},
      {"0.7.0", "0.7.0-594", 1},
      {"0.7.0-594", "0.7.0-594", 0},
      {"0.7.0-595", "0.7.0-594", 1},
      {"0.7.0-1000", "0.7.0-999", 1},
      {"0.7.0-594", "0.7.0", -1},
      {"0.6.9", "0.7.0-594", -1},
      {"0.7.0-alpha", "0.7.0-594", 1},
      {"1.0.0-a.1", "1.0.0-a", 1},
      {"v0.8.0", "0.7.0", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0+b2", "1.0.0+b1", 0},
      {"0.7", "0.7.0", std::nullopt},
      {"x", "0.7.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

// Gives each test a temporary folder with two key pairs, an installed tree, a signed package of
// release 0.7.1 and an HTTPS server on a free loopback port. The server looks paths up in `files`
// at request time, so a test changes what is offered by calling serve or serve_manifest again,
// without a restart. By default /latest.json offers the package at /pkg.tar.gz.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    d = tmp.path();
    // -W makes a key without a password; otherwise the tool would ask for one here and at each
    // signing.
    ASSERT_EQ(sh("minisign -G -W -p " + (d / "k.pub").string() + " -s " + (d / "k.sec").string()),
              0)
        << "minisign could not make a key pair";
    // A second, unrelated pair, for checking that a signature by one key is refused under the
    // other.
    ASSERT_EQ(
        sh("minisign -G -W -p " + (d / "other.pub").string() + " -s " + (d / "other.sec").string()),
        0);
    // A CA of its own and the server's certificate for 127.0.0.1.
    const std::string cmd =
        "cd " + d.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=127.0.0.1"
        " -keyout srv.key -out srv.csr"
        " && printf 'subjectAltName=IP:127.0.0.1' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
        " -extfile ext -out srv.pem";
    ASSERT_EQ(sh(cmd), 0) << "openssl could not make the certificates";

    // The installed tree, and the package of the new one.
    installed = d / "install" / "kovrin";
    // The tree sits alone in "install", so a test can count that folder's entries and find 1
    // unless something was left beside the tree.
    kovrin::testing::write_file(installed / "version.txt", "old");
    kovrin::testing::write_file(d / "new" / "version.txt", "new");
    // The script records its arguments in the file the environment variable names, which lets the
    // relaunch test see what was started and with what.
    kovrin::testing::write_file(d / "new" / "bin" / "run.sh",
                                "#!/bin/sh\nprintf '%s' \"$*\" > \"$KOVRIN_RELAUNCH_MARK\"\n");
    // Packs "." from inside the folder, so version.txt and bin are the package's top-level
    // entries, the unit in which an install replaces things.
    ASSERT_EQ(sh("chmod +x " + (d / "new/bin/run.sh").string() + " && tar -C " +
                 (d / "new").string() + " -czf " + (d / "pkg.tar.gz").string() + " ."),
              0);
    package = kovrin::testing::read_file(d / "pkg.tar.gz");
    // The signed file name has to equal the last part of the address the package is served at,
    // here pkg.tar.gz.
    signature = sign(d / "pkg.tar.gz", release_comment("0.7.1", "pkg.tar.gz"));

    server = std::make_unique<httplib::SSLServer>((d / "srv.pem").c_str(), (d / "srv.key").c_str());
    // Runs on the server's threads, hence the lock. The path is recorded before the lookup, so
    // requests that end in a 404 show up in seen() too.
    server->Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      hits.push_back(req.path);
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding apart from listening yields the port number before the server thread starts, and
    // `base` is built from it.
    port = server->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), so it needs a thread of its own; the loop below waits
    // until the server accepts requests.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base = "https://127.0.0.1:" + std::to_string(port);

    settings.endpoints = {base + "/latest.json"};
    // The settings hold the whole public-key file in base64, its comment line included, not just
    // the key line.
    settings.pubkey = base64_of_file(d / "k.pub");
    settings.ca_file = (d / "ca.pem").string();
    // Needs `base`, which goes into the package address, so it cannot move above the bind.
    serve_manifest("0.7.1", signature);
    serve("/pkg.tar.gz", package);
  }
  void TearDown() override {
    server->stop();
    // The relaunch test joins the thread itself before it forks; joining a second time would
    // throw, hence the check.
    if (thread.joinable()) thread.join();
  }

  // The .minisig of `file` under the fixture's key with `comment` as its trusted comment.
  std::string sign(const fs::path& file, const std::string& comment,
                   const std::string& key = "k.sec") {
    const fs::path sig = file.string() + ".minisig";
    // Tests sign the same path repeatedly (signed_as reuses copy.tar.gz), so the previous
    // signature is removed first and cannot be read back as the new one.
    fs::remove(sig);
    // The comment travels through a file and a quoted "$(cat …)", so its tabs, which separate the
    // fields, reach minisign unchanged and as one argument.
    kovrin::testing::write_file(d / "comment.tmp", comment);
    EXPECT_EQ(sh("minisign -S -s " + (d / key).string() + " -m " + file.string() + " -x " +
                 sig.string() + " -t \"$(cat " + (d / "comment.tmp").string() + ")\""),
              0)
        << comment;
    return kovrin::testing::read_file(sig);
  }
  // The fixture's package signed as the release `version` called `file`.
  std::string signed_as(const std::string& version, const std::string& file = "pkg.tar.gz") {
    // A signature covers the bytes and the trusted comment, not the path on disk. A copy can
    // therefore be signed under another version or name and still verify against the package the
    // server hands out.
    kovrin::testing::write_file(d / "copy.tar.gz", package);
    return sign(d / "copy.tar.gz", release_comment(version, file));
  }
  void serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu);
    // Overwrites what was served at that path before, so the last call decides.
    files[path] = body;
  }
  void serve_manifest(const std::string& version, const std::string& sig,
                      const std::string& path = "/latest.json",
                      const std::string& package_path = "/pkg.tar.gz") {
    // Written out first because base64_of_file reads a file; the manifest carries the .minisig
    // text in base64.
    kovrin::testing::write_file(d / "sig.tmp", sig);
    // The texts go into the JSON unescaped, so versions and paths passed here must hold no quotes
    // or backslashes.
    serve(path, R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":{)" +
                    R"("url":")" + base + package_path + R"(","signature":")" +
                    base64_of_file(d / "sig.tmp") + R"("}}})");
  }
  std::vector<std::string> seen() {
    // Returns a copy taken under the lock, since the server's threads append to the list.
    std::lock_guard lock(mu);
    return hits;
  }

  // Declared first and so destroyed last: the folder outlasts the members that use files in it.
  kovrin::testing::TempDir tmp;
  fs::path d, installed;
  std::string package, signature, base;
  UpdaterConfig settings;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Guards `files` and `hits`, which the tests and the server's threads both use.
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<std::string> hits;
};

TEST_F(Updater, MinisignSignaturesOfTheToolVerifyAndAnyChangeIsRefused) {
  auto key = parse_minisign_public_key(kovrin::testing::read_file(d / "k.pub"));
  ASSERT_TRUE(key) << key.error();
  // Prehashed, the tool's default; the trusted comment comes back.
  EXPECT_EQ(verify_minisign(*key, signature, package), release_comment("0.7.1", "pkg.tar.gz"));
  EXPECT_EQ(minisign_trusted_comment(*key, signature), release_comment("0.7.1", "pkg.tar.gz"));
  // -l signs the data itself instead of its hash, the older form, which has to verify as well.
  ASSERT_EQ(sh("minisign -S -l -s " + (d / "k.sec").string() + " -m " +
               (d / "pkg.tar.gz").string() + " -x " + (d / "legacy.minisig").string()),
            0);
  EXPECT_TRUE(verify_minisign(*key, kovrin::testing::read_file(d / "legacy.minisig"), package));

  EXPECT_FALSE(verify_minisign(*key, flip_signature(signature), package));
  // One byte more at the end is enough to break the signature over the data.
  EXPECT_FALSE(verify_minisign(*key, signature, package + "x"));
  std::string comment = signature;
  // Both texts are 13 characters long, so the rest of the signature file stays as it was. The
  // signature over the data still holds; what fails is the second signature, which covers the
  // trusted comment.
  comment.replace(comment.find("version:0.7.1"), 13, "version:9.9.9");
  auto tampered = verify_minisign(*key, comment, package);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "可信注释的签名不符");
  EXPECT_EQ(minisign_trusted_comment(*key, comment).error(), "可信注释的签名不符");
  // The comment alone is checked without the data.
  EXPECT_FALSE(minisign_trusted_comment(*key, flip_signature(signature)));
  auto other = parse_minisign_public_key(kovrin::testing::read_file(d / "other.pub"));
  ASSERT_TRUE(other);
  // The key ID inside the signature is compared with the key's, which gives a clearer failure than
  // a plain mismatch of the signature.
  auto wrong = verify_minisign(*other, signature, package);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "签名的密钥 ID 与公钥不符");
}

TEST_F(Updater, OffersOnlyANewerVersion) {
  auto offer = check_for_update(settings, "0.7.0-594");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.7.1");
  EXPECT_EQ((*offer)->url, base + "/pkg.tar.gz");
  EXPECT_EQ((*offer)->signature, signature);
  // The same version, an earlier build number and an earlier minor release. Each is signed as what
  // it claims to be, so the manifest is accepted and the result is an empty offer, not a failure.
  for (const char* v : {"0.7.0-594", "0.7.0-593", "0.6.0"}) {
    serve_manifest(v, signed_as(v));
    auto none = check_for_update(settings, "0.7.0-594");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << v;
  }
}

TEST_F(Updater, EndpointsInOrderHttpsOnly) {
  serve_manifest("0.8.0", signed_as("0.8.0"), "/second.json");
  // Three endpoints, three outcomes: plain http is refused without a request, the missing path
  // gets a 404, and the third one decides. The recorded paths prove it: /latest.json is not among
  // them.
  settings.endpoints = {"http://127.0.0.1:" + std::to_string(port) + "/latest.json",
                        base + "/missing.json", base + "/second.json"};
  auto offer = check_for_update(settings, "0.7.0-594");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.8.0");
  EXPECT_EQ(seen(), (std::vector<std::string>{"/missing.json", "/second.json"}));

  settings.endpoints = {"http://127.0.0.1:" + std::to_string(port) + "/latest.json"};
  auto refused = check_for_update(settings, "0.7.0-594");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("只接受 https 地址"), std::string::npos) << refused.error();
  // A server whose certificate the CA did not sign is not trusted.
  settings.endpoints = {base + "/latest.json"};
  settings.ca_file = (d / "srv.pem").string() + ".none";
  EXPECT_FALSE(check_for_update(settings, "0.7.0-594"));
}

TEST_F(Updater, InstallExchangesTheTreeOnlyForAValidSignature) {
  auto offer = check_for_update(settings, "0.7.0-594");
  ASSERT_TRUE(offer && *offer);
  // Changed in a copy and passed straight to install_update, so the refusal comes from the check
  // made at install time and not from the one made when offering.
  UpdateOffer bad = **offer;
  bad.signature = flip_signature(bad.signature);
  auto refused = install_update(settings, bad, installed, "0.7.0-594");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("更新包签名校验失败：")) << refused.error();
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(installed / "bin"));
  // Counts the entries of "install": 1 means just the tree itself, with no unpacking folder or
  // package left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);

  auto installed_ok = install_update(settings, **offer, installed, "0.7.0-594");
  ASSERT_TRUE(installed_ok) << installed_ok.error();
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "new");
  EXPECT_TRUE(fs::exists(installed / "bin" / "run.sh"));
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);  // no leftovers
}

// The program may live in a folder it shares ("~/.local/bin"): an update replaces what its
// package holds and nothing else.
TEST_F(Updater, FilesBesideTheProgramSurviveAnUpdate) {
  kovrin::testing::write_file(installed / "other-tool", "someone else's");
  kovrin::testing::write_file(installed / "notes" / "keep.txt", "mine");
  // Lies inside "bin", a top-level entry the package has too. The folder is exchanged as a whole,
  // not merged, so this file has to go.
  kovrin::testing::write_file(installed / "bin" / "old-helper", "from the old release");
  // A relative link. Reading the link itself later shows that it is still a link with the same
  // target, not a copy of the file it points to.
  ASSERT_EQ(sh("ln -s other-tool " + (installed / "link-to-tool").string()), 0);
  auto offer = check_for_update(settings, "0.7.0-594");
  ASSERT_TRUE(offer && *offer);
  auto installed_ok = install_update(settings, **offer, installed, "0.7.0-594");
  ASSERT_TRUE(installed_ok) << installed_ok.error();

  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "new");
  EXPECT_TRUE(fs::exists(installed / "bin" / "run.sh"));
  EXPECT_FALSE(fs::exists(installed / "bin" / "old-helper"));  // "bin" is the package's
  EXPECT_EQ(kovrin::testing::read_file(installed / "other-tool"), "someone else's");
  EXPECT_EQ(kovrin::testing::read_file(installed / "notes" / "keep.txt"), "mine");
  EXPECT_EQ(fs::read_symlink(installed / "link-to-tool"), "other-tool");
  std::set<std::string> names;
  // directory_iterator lists hidden names as well, so an unpacking folder left in the tree would
  // make the sets differ.
  for (const auto& e : fs::directory_iterator(installed)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"bin", "link-to-tool", "notes", "other-tool",
                                          "version.txt"}));  // no hidden leftovers
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);
}

// Whoever serves the manifest cannot pass an old, genuinely signed release off as a newer one,
// nor a package under another release's name: what the signature names decides.
TEST_F(Updater, OnlyTheReleaseTheSignatureNamesAndOnlyANewerOneIsInstalled) {
  kovrin::testing::write_file(d / "old" / "version.txt", "old release");
  ASSERT_EQ(
      sh("tar -C " + (d / "old").string() + " -czf " + (d / "pkg-0.7.0.tar.gz").string() + " ."),
      0);
  const std::string old_package = kovrin::testing::read_file(d / "pkg-0.7.0.tar.gz");
  const std::string old_sig =
      sign(d / "pkg-0.7.0.tar.gz", release_comment("0.7.0", "pkg-0.7.0.tar.gz"));
  // The same old bytes under two addresses: their own name and that of a newer release. The
  // signature is genuine in both cases.
  serve("/pkg-0.7.0.tar.gz", old_package);
  serve("/pkg-0.8.0.tar.gz", old_package);
  // Signed version and manifest version agree on 0.8.0 here, so the file name is the one thing
  // left to refuse.
  const std::string renamed_sig = signed_as("0.8.0", "pkg-0.7.9.tar.gz");
  serve("/pkg-0.8.0-renamed.tar.gz", package);
  kovrin::testing::write_file(d / "plain.tar.gz", package);
  // A valid signature whose comment is free text: it verifies, yet yields neither a version nor a
  // file name.
  const std::string plain_sig = sign(d / "plain.tar.gz", "kovrin 0.8.0");

  // A null `refusal` stands for two different outcomes, a genuine release that is not newer and
  // one that is; the loop tells them apart by the version.
  struct Case {
    const char* what;
    std::string version, package_path, signature, current;
    const char* refusal;  // the start of the failure after "更新包签名校验失败：", or none
  } cases[] = {
      {"an old release under a newer version", "0.8.0", "/pkg-0.7.0.tar.gz", old_sig, "0.7.0-594",
       "更新清单的版本号 0.8.0 与签名的版本号 0.7.0 不符"},
      {"an old release renamed and under a newer version", "0.8.0", "/pkg-0.8.0.tar.gz", old_sig,
       "0.7.0-594", "更新清单的版本号 0.8.0 与签名的版本号 0.7.0 不符"},
      {"another file than the signed one", "0.8.0", "/pkg-0.8.0-renamed.tar.gz", renamed_sig,
       "0.7.0-594", "更新包的文件名 pkg-0.8.0-renamed.tar.gz 与签名的文件名 pkg-0.7.9.tar.gz 不符"},
      {"a signature that names no release", "0.8.0", "/pkg.tar.gz", plain_sig, "0.7.0-594",
       "更新签名的可信注释没有写明版本号和文件名"},
      {"the genuine release, not newer than the running one", "0.7.0", "/pkg-0.7.0.tar.gz", old_sig,
       "0.7.1", nullptr},
      {"the genuine release, newer", "0.7.1", "/pkg.tar.gz", signature, "0.7.0-594", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Put back before each case, so that "old" or "new" at the end is the work of that case alone.
    kovrin::testing::write_file(installed / "version.txt", "old");
    serve_manifest(c.version, c.signature, "/latest.json", c.package_path);
    auto offer = check_for_update(settings, c.current);
    // Built by hand from what the manifest says, because check_for_update hands out no offer in
    // the refused cases and install_update has to refuse by itself.
    const UpdateOffer as_served{c.version, base + c.package_path, c.signature, ""};
    auto result = install_update(settings, as_served, installed, c.current);
    if (c.refusal) {
      // Not even offered, and refused when asked for all the same.
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(c.refusal), std::string::npos) << offer.error();
      ASSERT_FALSE(result);
      // The comparison is exact. In the renamed case version and file name both differ from the
      // signed ones, and the version is what gets reported, so it is compared first.
      EXPECT_EQ(result.error(), std::string("更新包签名校验失败：") + c.refusal);
      EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "old");
    } else if (std::string(c.version) == "0.7.0") {
      ASSERT_TRUE(offer) << offer.error();
      // Not newer is no error for a check: the manifest is honest and there is simply nothing to
      // offer. Installing the same release anyway is a failure, with a text of its own.
      EXPECT_FALSE(*offer);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "更新包签名的版本 0.7.0 不比当前版本 0.7.1 新，已拒绝安装");
      EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "old");
    } else {
      ASSERT_TRUE(offer && *offer) << (offer ? "" : offer.error());
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "new");
    }
  }
}

// A server's texts reach the interface through the updater's failures: whatever is shaped like
// a secret is taken out of them.
TEST_F(Updater, ServerTextsShapedLikeSecretsLeaveTheFailures) {
  // The manifest's version differs from the signed 0.7.1, so the refusal quotes it, and that quote
  // is where the server's text would get through. The signed version beside it stays readable.
  serve_manifest("sk-live-0123456789abcdef", signature);
  auto refused = check_for_update(settings, "0.7.0-594");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "检查更新失败：更新清单的版本号 [REDACTED] 与签名的版本号 0.7.1 不符");
}

TEST_F(Updater, APackageThatIsNotATarballLeavesTheTreeAlone) {
  kovrin::testing::write_file(d / "junk", "not a tarball");
  // Signed with the right key, version and file name, so all signature checks pass and the failure
  // has to come from unpacking.
  const std::string junk_sig = sign(d / "junk", release_comment("0.7.1", "pkg.tar.gz"));
  serve("/pkg.tar.gz", kovrin::testing::read_file(d / "junk"));
  UpdateOffer offer{"0.7.1", base + "/pkg.tar.gz", junk_sig, ""};
  auto refused = install_update(settings, offer, installed, "0.7.0-594");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("更新包不是 tar.gz")) << refused.error();
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);
}

TEST_F(Updater, APackageWithAPathOutsideIsRefusedWhole) {
  kovrin::testing::write_file(d / "evil.txt", "x");
  // Python's tarfile stores the names as given, "../" included. The harmless version.txt comes
  // first on purpose: it must not be installed although the bad entry follows later.
  const std::string make =
      "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz'); "
      "t.add(sys.argv[2], arcname='version.txt'); t.add(sys.argv[2], arcname='../escaped.txt'); "
      "t.close()\" " +
      (d / "evil.tar.gz").string() + " " + (d / "evil.txt").string();
  ASSERT_EQ(sh(make), 0);
  const std::string evil_sig = sign(d / "evil.tar.gz", release_comment("0.7.1", "pkg.tar.gz"));
  serve("/pkg.tar.gz", kovrin::testing::read_file(d / "evil.tar.gz"));
  UpdateOffer offer{"0.7.1", base + "/pkg.tar.gz", evil_sig, ""};
  auto refused = install_update(settings, offer, installed, "0.7.0-594");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("更新包含有目录之外的路径：")) << refused.error();
  // Still "old": one path outside refuses the whole package, including the entries before it.
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(installed.parent_path() / "escaped.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);
}

TEST_F(Updater, FoundVerifiedInstalledAndRelaunchedInto) {
  const fs::path mark = d / "relaunched";
  ::setenv("KOVRIN_RELAUNCH_MARK", mark.c_str(), 1);
  auto offer = check_for_update(settings, "0.7.0-594");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  auto installed_ok = install_update(settings, **offer, installed, "0.7.0-594");
  ASSERT_TRUE(installed_ok) << installed_ok.error();
  // Only the relaunch runs in a child: a child of this many-threaded process (the server's
  // threads, the sanitizer's) may find a lock held by a thread that does not exist in it, so it
  // does nothing but replace itself.
  server->stop();
  thread.join();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // On success this does not return, as the script takes over the child. Coming back means
    // failure, and the exit code 5 below makes the parent's status check fail; _exit skips the
    // cleanup that belongs to the parent.
    relaunch(installed / "bin" / "run.sh", {"run.sh", "--after-update"});
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // "$*" leaves out the program name, so of the two arguments passed just the second one is in the
  // file.
  EXPECT_EQ(kovrin::testing::read_file(mark), "--after-update");
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "new");
}

// One answer of a command, waited for.
class WaitedResponder final : public Responder {
 public:
  void resolve(json::Value v) override { done({true, std::move(v)}); }
  // The updater's commands answer with JSON, so an answer in bytes is reported as a failure.
  void resolve_bytes(std::string) override { done({false, json::Value("bytes")}); }
  void reject(json::Value v) override { done({false, std::move(v)}); }
  std::pair<bool, json::Value> get() {
    // A promise gives out its future once, so get() may be called a single time per responder.
    auto f = promise_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

 private:
  // set_value throws on a second call, so a command that answers twice does not go unnoticed.
  void done(std::pair<bool, json::Value> a) { promise_.set_value(std::move(a)); }
  std::promise<std::pair<bool, json::Value>> promise_;
};

std::pair<bool, json::Value> ask(UpdaterCommands& c, std::string_view cmd, json::Value args) {
  auto r = std::make_shared<WaitedResponder>();
  c.handle(cmd, args, r);
  return r->get();
}

TEST_F(Updater, InterfaceCommandsCheckDownloadInstall) {
  // Has to be a shared_ptr: handle calls shared_from_this, which throws for an object that no
  // shared_ptr owns.
  auto commands = std::make_shared<UpdaterCommands>(settings, installed, "0.7.0-594");
  auto [ok, offer] = ask(*commands, "check", json::Object{});
  ASSERT_TRUE(ok) << offer.as_string();
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer.find("version")->as_string(), "0.7.1");
  EXPECT_EQ(offer.find("currentVersion")->as_string(), "0.7.0-594");
  const json::Value rid = *offer.find("rid");
  // The rid is known but nothing has been downloaded under it. The refusal leaves the offer in
  // place, and the same rid works further down.
  auto early = ask(*commands, "install", json::Object{{"rid", rid}});
  EXPECT_EQ(early, (std::pair<bool, json::Value>{false, json::Value("更新包尚未下载")}));
  // An unsigned literal, because handle takes no other kind of number as a rid; the refusal is
  // then about the unknown id and not about its type.
  auto unknown = ask(*commands, "download", json::Object{{"rid", 99u}});
  EXPECT_FALSE(unknown.first);
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "old");
  auto done = ask(*commands, "download_and_install", json::Object{{"rid", rid}});
  EXPECT_TRUE(done.first) << (done.second.is_string() ? done.second.as_string() : "");
  EXPECT_EQ(kovrin::testing::read_file(installed / "version.txt"), "new");

  // Now the server offers the running version itself. The check succeeds with null, which is how
  // the interface tells "up to date" from a failure.
  serve_manifest("0.7.0-594", signed_as("0.7.0-594"));
  EXPECT_EQ(ask(*commands, "check", json::Object{}),
            (std::pair<bool, json::Value>{true, json::Value(nullptr)}));
}

TEST(UpdaterConfigs, NoneShippedEnvironmentOverFile) {
  kovrin::testing::TempDir tmp;
  // Stands in for the process environment, so variables set on the machine cannot change the
  // result.
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(load_updater_settings(tmp.path(), none).configured());
  EXPECT_FALSE(load_updater_settings(std::nullopt, none).configured());
  kovrin::testing::write_file(tmp.path() / "updater-settings.json",
                              R"({"endpoints":["https://a/x.json"],"pubkey":"K"})");
  UpdaterConfig s = load_updater_settings(tmp.path(), none);
  EXPECT_TRUE(s.configured());
  EXPECT_EQ(s.endpoints, std::vector<std::string>{"https://a/x.json"});
  auto env = [](std::string_view n) -> std::optional<std::string> {
    // The space after the comma is there to be trimmed: the second address must come out without
    // it.
    if (n == "KOVRIN_UPDATER_ENDPOINTS") return std::string("https://b/1.json, https://c/2.json");
    if (n == "KOVRIN_UPDATER_PUBKEY") return std::string("");
    return std::nullopt;
  };
  s = load_updater_settings(tmp.path(), env);
  EXPECT_EQ(s.endpoints, (std::vector<std::string>{"https://b/1.json", "https://c/2.json"}));
  EXPECT_EQ(s.pubkey, "K");  // an empty variable does not count
}

}  // namespace
}  // namespace kovrin::app
