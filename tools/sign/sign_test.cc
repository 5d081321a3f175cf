// The signing tool as a publisher runs it: its documents pass the product's checks, and any
// byte changed in a payload or a signature is refused.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include "release/release.h"
#include "sign/seal.h"

namespace hushgate::sign {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int Status = -1;
  std::string Out;  // standard output and error together
};

class SignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hushgate-sign-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ToolRun run(const std::string& args) const {
    const std::string cmd =
        "cd '" + dir_.string() + "' && '" HUSHGATE_SIGN_TOOL "' " + args + " 2>&1";
    ToolRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      return r;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      r.Out.append(buf, n);
    }
    const int st = ::pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A fresh key under number 2: its public half as the keys to check with.
  release::Keys keygen() const {
    const ToolRun r = run("keygen -secret k.sec");
    EXPECT_EQ(r.Status, 0) << r.Out;
    const auto kp = KeyPairFromSeed(read("k.sec"));
    EXPECT_TRUE(kp.has_value());
    EXPECT_NE(r.Out.find(Hex(kp->Public)), std::string::npos) << r.Out;
    return {{2, kp->Public}};
  }

  fs::path dir_;
};

// Every byte of the payload and every digit of the signature changed in turn is refused.
void expectTamperRefused(const std::string& doc, std::string_view kind, const release::Keys& keys,
                         base::Time now) {
  const auto env = nlohmann::json::parse(doc);
  const std::string payload = env["payload"];
  for (std::size_t i = 0; i < payload.size(); ++i) {
    auto e = env;
    std::string p = payload;
    p[i] = static_cast<char>(p[i] ^ 0x20);
    e["payload"] = p;
    EXPECT_FALSE(release::Open(e.dump(), kind, keys, now).has_value()) << "payload byte " << i;
  }
  const std::string sig = env["sig"];
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto e = env;
    std::string s = sig;
    s[i] = s[i] == 'f' ? '0' : 'f';
    e["sig"] = s;
    EXPECT_FALSE(release::Open(e.dump(), kind, keys, now).has_value()) << "sig digit " << i;
  }
}

TEST_F(SignTool, KeygenMakesAnOwnerOnlySecretAndNeverOverwrites) {
  keygen();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "k.sec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const std::string before = read("k.sec");
  const ToolRun again = run("keygen -secret k.sec");
  EXPECT_EQ(again.Status, 1);
  EXPECT_EQ(read("k.sec"), before);
  // A secret others can read is not used.
  ::chmod((dir_ / "k.sec").c_str(), 0644);
  write("d.txt", "a.example\n");
  const ToolRun r = run("list -secret k.sec -key-id 2 -seq 1 -expires 2099-12-31 -domains d.txt");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find("owner only"), std::string::npos) << r.Out;
}

TEST_F(SignTool, ReleaseDocumentIsAcceptedAndTamperingRefused) {
  const auto keys = keygen();
  write("HushgateService.exe", std::string(1000, 'x'));
  write("Hushgate.exe", "window");
  const std::string base = release::AllowedPrefixes().at(1) + "v0.9.0";
  const ToolRun r =
      run("release -secret k.sec -key-id 2 -seq 9 -expires 2099-12-31 -version 0.9.0 "
          "-kind feature -rollout 20 -notes 'new things' -base " +
          base + " -out release.json HushgateService.exe Hushgate.exe");
  ASSERT_EQ(r.Status, 0) << r.Out;
  const std::string doc = read("release.json");
  const base::Time now = base::Now();
  const auto m = release::ParseManifest(doc, keys, now);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Seq, 9);
  EXPECT_EQ(m->Version, "0.9.0");
  EXPECT_EQ(m->Kind, "feature");
  EXPECT_EQ(m->Rollout, 20);
  EXPECT_EQ(m->Notes, "new things");
  ASSERT_EQ(m->Files.size(), 2U);
  EXPECT_EQ(m->Files[0].Name, "HushgateService.exe");
  EXPECT_EQ(m->Files[0].Size, 1000);
  EXPECT_EQ(m->Files[0].URL, base + "/HushgateService.exe");
  // SHA-256 of 1000 bytes of "x".
  EXPECT_EQ(m->Files[0].SHA256, "44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f");
  EXPECT_EQ(m->Files[1].Name, "Hushgate.exe");
  EXPECT_EQ(m->Files[1].Size, 6);
  expectTamperRefused(doc, release::KindRelease, keys, now);

  const ToolRun v = run("verify -kind release -keys 2:" + Hex(keys.at(2)) + " release.json");
  EXPECT_EQ(v.Status, 0) << v.Out;
  EXPECT_NE(v.Out.find("\"version\":\"0.9.0\""), std::string::npos) << v.Out;
  // Without the key the tool's own build does not know number 2.
  EXPECT_EQ(run("verify -kind release release.json").Status, 1);
  EXPECT_EQ(run("verify -kind list -keys 2:" + Hex(keys.at(2)) + " release.json").Status, 1);
}

TEST_F(SignTool, ReleaseRefusesWhatTheProductWouldRefuse) {
  keygen();
  write("HushgateService.exe", "x");
  write("evil.dll", "x");
  const std::string ok = release::AllowedPrefixes().at(1) + "v1";
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"-base https://elsewhere.example/v1 HushgateService.exe", "download must come from"},
      {"-base " + ok + " evil.dll", "is not one the update may replace"},
      {"-base " + ok + " -version 1.2.3.4.5 HushgateService.exe", "bad version"},
      {"-base " + ok + " -rollout 0 HushgateService.exe", "rollout must be 1-100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r =
        run("release -secret k.sec -key-id 2 -seq 1 -expires 2099-12-31 -version 1.0 -out r.json " +
            c.args);
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_NE(r.Out.find(c.want), std::string::npos) << r.Out;
    EXPECT_FALSE(fs::exists(dir_ / "r.json"));
  }
}

TEST_F(SignTool, ListNamesTheBadLineAndSignsTheRest) {
  const auto keys = keygen();
  write("bad.txt", "# added this week\nb.example\n\n192.168.1.1\n");
  const ToolRun bad =
      run("list -secret k.sec -key-id 2 -seq 4 -expires 2099-12-31 -domains bad.txt "
          "-out list.json");
  EXPECT_EQ(bad.Status, 1);
  EXPECT_NE(bad.Out.find("bad.txt line 4: bad domain \"192.168.1.1\""), std::string::npos)
      << bad.Out;
  EXPECT_FALSE(fs::exists(dir_ / "list.json"));

  write("good.txt", "# added this week\nb.example\r\n a.example\nb.example\n");
  const ToolRun r =
      run("list -secret k.sec -key-id 2 -seq 4 -expires 2099-12-31 -date 2026-12-01 "
          "-domains good.txt -out list.json");
  ASSERT_EQ(r.Status, 0) << r.Out;
  const std::string doc = read("list.json");
  const auto l = release::ParseList(doc, keys, base::Now());
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->Seq, 4);
  EXPECT_EQ(l->Date, "2026-12-01");
  EXPECT_EQ(l->Add, (std::vector<std::string>{"a.example", "b.example"}));
  expectTamperRefused(doc, release::KindList, keys, base::Now());
  // An expired date is refused by the product, so the tool does not write it.
  EXPECT_EQ(run("list -secret k.sec -key-id 2 -seq 5 -expires 2020-01-01 -domains good.txt").Status,
            1);
}

}  // namespace
}  // namespace hushgate::sign
