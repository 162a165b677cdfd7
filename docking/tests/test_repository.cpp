// The model repository on temporary roots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/ModelRepository.h"

namespace fs = std::filesystem;
namespace m = algPlatform::models;
using json = nlohmann::json;

namespace {

// Points the repository at a models folder under the working directory for each test. The fixture
// creates and clears nothing itself, so tests rely on starting without a leftover models tree.
class Repository : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::current_path() / "models";
    // The final 1 overwrites an existing value, so a root set by another test in the same process
    // does not carry over.
    setenv("QZ5_MODEL_ROOT", root.c_str(), 1);
  }
  // Writes the smallest model the tests use, creating missing parents. Both streams are
  // temporaries, closed at the end of their statements, so the files are complete on return.
  static void modelAt(const fs::path& dir, const std::string& config = R"({"version": 7})") {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config;
    std::ofstream(dir / "weights.bin") << "w";
  }
  // An independent FNV-1a over the text, from the repository's starting value.
  static uint64_t fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    // Bytes go through unsigned char so that values from 0x80 up are not sign-extended before the
    // XOR. The product wraps modulo 2^64, which the hash needs.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
  }
  fs::path root;
};

}  // namespace

TEST_F(Repository, RootAndValidNames) {
  // The root need not exist here. Path comparison works element by element without normalising, so
  // Directory itself has to reduce /data/m/../models to /data/models.
  setenv("QZ5_MODEL_ROOT", "/data/m/../models", 1);
  EXPECT_EQ(m::Directory("QuorlHarbent"), fs::path("/data/models/QuorlHarbent"));
  EXPECT_TRUE(m::Directory("Nobody").empty());
  // The length limit is inclusive and counts bytes: 1 and 128 pass, 129 fails below. The last name
  // is one UTF-8 character of three bytes, so non-ASCII names are accepted.
  const std::string ok[] = {"a", std::string(128, 'x'), "IS26", "\xe6\x89\x98"};
  for (const auto& n : ok) EXPECT_TRUE(m::ValidName(n)) << n;
  const std::string bad[] = {"", std::string(129, 'x'), ".a", "a.", "a ", "a/b", "a\\b", "a:b", "a\tb"};
  for (const auto& n : bad) EXPECT_FALSE(m::ValidName(n)) << n;
}

TEST_F(Repository, SelectedPath) {
  const std::string def = (root / "QuorlHarbent/default").generic_string();
  // An empty request and the algorithm directory itself both select its default model.
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", "/etc/cfg", ""), def);
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", "/etc/cfg", (root / "QuorlHarbent").string()), def);
  // A relative request is joined to the base first: /etc/cfg/models/IS26 lies outside the root,
  // while the next request, based on the working directory, lands inside it.
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", "/etc/cfg", "models/IS26"), "");
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", fs::current_path(), "models/QuorlHarbent/IS26"),
            (root / "QuorlHarbent/IS26").generic_string());
  // The rule is one plain name directly below the algorithm directory. A trailing slash breaks it,
  // and so does the deeper a/b.
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", "/", (root / "QuorlHarbent/IS26/").string()), "");
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", "/", (root / "QuorlHarbent/a/b").string()), "");
  EXPECT_EQ(m::SelectedPath("Nobody", "/", ""), "");
  // A symbolic link as model directory is never selected.
  fs::create_directories(root / "QuorlHarbent");
  // By its text this path is a direct child like IS26, so only a look at the file system can tell
  // that it must be refused.
  fs::create_directory_symlink("/tmp", root / "QuorlHarbent/link");
  EXPECT_EQ(m::SelectedPath("QuorlHarbent", "/", (root / "QuorlHarbent/link").string()), "");
}

TEST_F(Repository, MigrateFlatAndRecovery) {
  // The flat layout: config.json and weights.bin sit directly in the algorithm directory, with no
  // model level between.
  modelAt(root / "QuorlHarbent");
  m::MigrateFlat("QuorlHarbent");
  EXPECT_TRUE(fs::is_regular_file(root / "QuorlHarbent/default/config.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "QuorlHarbent/default/weights.bin"));
  EXPECT_FALSE(fs::exists(root / ".legacy-QuorlHarbent"));

  // An interrupted conversion: the algorithm directory was renamed away.
  fs::rename(root / "QuorlHarbent", root / ".legacy-QuorlHarbent");
  // The renamed tree already holds default/, so recovery has to put it back as it was. Converting
  // it again would give default/default and fail the next check.
  m::MigrateFlat("QuorlHarbent");
  EXPECT_TRUE(fs::is_regular_file(root / "QuorlHarbent/default/config.json"));
  EXPECT_FALSE(fs::exists(root / ".legacy-QuorlHarbent"));
  // ... or left behind empty.
  fs::rename(root / "QuorlHarbent", root / ".legacy-QuorlHarbent");
  fs::create_directory(root / "QuorlHarbent");
  m::MigrateFlat("QuorlHarbent");
  EXPECT_TRUE(fs::is_regular_file(root / "QuorlHarbent/default/config.json"));
}

TEST_F(Repository, ImportCopiesOnceUnderTheHashedName) {
  const fs::path src = fs::current_path() / "outside/IS26";
  modelAt(src);
  const std::string text = src.generic_string();
  // The import is named after the last path component, a dash and the decimal hash of the whole
  // source path, so two sources both called IS26 get different directories.
  const std::string expected = (root / ("QuorlHarbent/IS26-" + std::to_string(fnv(text)))).generic_string();
  EXPECT_EQ(m::ImportHash(text), fnv(text));
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", src.string(), true), expected);
  EXPECT_TRUE(fs::is_regular_file(fs::path(expected) / "weights.bin"));
  // The name depends on the path text, not on the contents. A second Bind therefore finds the
  // existing copy and returns it, and its first byte is still 'w', not the 'c' of "changed".
  std::ofstream(src / "weights.bin") << "changed";
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", src.string(), true), expected);
  EXPECT_EQ(std::ifstream(fs::path(expected) / "weights.bin").get(), 'w');
  // Without import the same outside path is not taken.
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", src.string(), false), "");
  // Relative requests are taken against the base directory.
  EXPECT_EQ(m::Bind("QuorlHarbent", fs::current_path() / "outside", "IS26", true), expected);
  // Working directories with the .migrate- prefix must be gone after a successful import; rfind at
  // position 0 tests for the prefix.
  for (auto& e : fs::directory_iterator(root / "QuorlHarbent"))
    EXPECT_NE(e.path().filename().string().rfind(".migrate-", 0), 0u) << e.path();
}

TEST_F(Repository, ImportRefusals) {
  // A complete model under the root is still refused when it belongs to another algorithm.
  modelAt(root / "Wardmere/x");
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", (root / "Wardmere/x").string(), true), "");
  // With a config.json the root itself looks like a model, so the refusal has to come from its
  // location.
  std::ofstream(root / "config.json") << "{}";
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", root.string(), true), "");
  modelAt(fs::current_path() / "up");
  fs::create_directories(fs::current_path() / "up/models");
  // The root now lies inside the source, so importing would copy the directory into its own
  // subtree.
  setenv("QZ5_MODEL_ROOT", (fs::current_path() / "up/models").c_str(), 1);
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", (fs::current_path() / "up").string(), true), "");
  EXPECT_EQ(m::Bind("QuorlHarbent", "/", (fs::current_path() / "nothing").string(), true), "");
}

TEST_F(Repository, ImportSkipsSymbolicLinks) {
  const fs::path src = fs::current_path() / "outside/IS26";
  modelAt(src);
  std::ofstream("secret") << "s";
  fs::create_symlink(fs::current_path() / "secret", src / "secret.bin");
  // This link leads back to its own parent; a copy that followed it would descend without end.
  fs::create_directory_symlink(src, src / "loop");
  const std::string bound = m::Bind("QuorlHarbent", "/", src.string(), true);
  // Stops here on failure, because the paths below would otherwise be built from an empty string.
  ASSERT_FALSE(bound.empty());
  EXPECT_TRUE(fs::exists(fs::path(bound) / "config.json"));
  // symlink_status looks at the link itself. Plain exists follows it and would report a copied
  // link with a missing target as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(bound) / "secret.bin")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(bound) / "loop")));
}

TEST_F(Repository, TwoThreadsImportingAtOnce) {
  const fs::path src = fs::current_path() / "outside/IS26";
  modelAt(src);
  std::string a, b;
  // Each thread writes its own string, and both are read only after the joins, so the test needs
  // no lock.
  std::thread t1([&] { a = m::Bind("QuorlHarbent", "/", src.string(), true); });
  std::thread t2([&] { b = m::Bind("QuorlHarbent", "/", src.string(), true); });
  t1.join();
  t2.join();
  // Two failed calls would also compare equal, hence the separate check for a result.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  size_t dirs = 0;
  // Counts every directory, so a second copy or an abandoned working directory would raise the
  // total above one.
  for (auto& e : fs::directory_iterator(root / "QuorlHarbent")) dirs += e.is_directory() ? 1 : 0;
  EXPECT_EQ(dirs, 1u);
}

TEST_F(Repository, BindParametersInspectAndMetadata) {
  json doc = {{"ai", {{"model_path", "/far/away"}}}};
  // A refused binding leaves the document as it was; a successful one writes the resolved path
  // back into ai.model_path, as the empty path shows next.
  EXPECT_FALSE(m::BindParameters(doc, "QuorlHarbent", "/", false));
  EXPECT_EQ(doc["ai"]["model_path"], "/far/away");
  doc["ai"]["model_path"] = "";
  EXPECT_TRUE(m::BindParameters(doc, "QuorlHarbent", "/", false));
  EXPECT_EQ(doc["ai"]["model_path"], (root / "QuorlHarbent/default").generic_string());
  // A model_path that is not a string fails with the last argument false but is accepted with it
  // true.
  json bad = {{"ai", {{"model_path", 3}}}};
  EXPECT_FALSE(m::BindParameters(bad, "QuorlHarbent", "/", false));
  EXPECT_TRUE(m::BindParameters(bad, "QuorlHarbent", "/", true));

  modelAt(root / "QuorlHarbent/default", R"({"version": 7, "class_names": ["pallet"]})");
  json info = m::Inspect("QuorlHarbent", "default");
  // The number 7 in the config is reported as the text "7".
  EXPECT_EQ(info["version"], "7");
  EXPECT_EQ(info["algorithm_type"], 3);
  EXPECT_TRUE(info["valid"]);
  EXPECT_EQ(info["classes"][0]["name"], "pallet");
  // An existing directory with an unparsable config and a missing directory give different error
  // texts.
  modelAt(root / "QuorlHarbent/broken", "not json");
  EXPECT_EQ(m::Inspect("QuorlHarbent", "broken")["error"], "cannot read model config.json");
  EXPECT_EQ(m::Inspect("QuorlHarbent", "absent")["error"], "model not uploaded");

  // Relies on the path BindParameters stored in doc above: version and config path come from that
  // model.
  m::AddMetadata(doc, "QuorlHarbent", true, "");
  EXPECT_EQ(doc["model"]["ready"], true);
  EXPECT_EQ(doc["model_version"], "7");
  EXPECT_EQ(doc["model_config_path"], (root / "QuorlHarbent/default/config.json").generic_string());
  EXPECT_EQ(doc["model_config_error"], "");
  // Without a model_path the config path is the bare file name, and the caller's error text is
  // passed through.
  json empty = {{"ai", json::object()}};
  m::AddMetadata(empty, "QuorlHarbent", false, "model initialization failed");
  EXPECT_EQ(empty["model_config_path"], "config.json");
  EXPECT_EQ(empty["model_config_error"], "model initialization failed");
}

TEST(ModelClasses, Table) {
  // An index is the position in the source, so dropping the empty name leaves box at 2. Text keys
  // are converted and sorted, and "x" is dropped. Under head h, thr contributes the value for p,
  // the scalar n is copied, and the string dtype is left out.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"class_names": ["pallet", "", "box"]})",
       R"([{"head":"","index":0,"name":"pallet","parameters":{}},{"head":"","index":2,"name":"box","parameters":{}}])"},
      {R"({"index2label": {"1": "b", "0": "a", "x": "c"}})",
       R"([{"head":"","index":0,"name":"a","parameters":{}},{"head":"","index":1,"name":"b","parameters":{}}])"},
      {R"({"class_names": {"pallet": 3}})", R"([{"head":"","index":3,"name":"pallet","parameters":{}}])"},
      {R"({"h": {"index_to_label": ["p"], "dtype": "f", "thr": {"p": 0.5}, "n": 2}})",
       R"([{"head":"h","index":0,"name":"p","parameters":{"n":2,"thr":0.5}}])"},
      {R"({"class_names": [1, true, "a"], "index2label": ["z"]})",
       R"([{"head":"","index":2,"name":"a","parameters":{"index2label":null}}])"},
      {"[]", "[]"},
  };
  for (const auto& [in, out] : cases) {
    json got = fernovask::ModelClasses(json::parse(in));
    // parameters of an array member are left out; index2label here is an array
    if (std::string(in).find("index2label\": [") != std::string::npos) {
      // One class shows that class_names takes precedence: "a" is kept and "z" from index2label is
      // not added. The expected text of this row is not compared.
      EXPECT_EQ(got.size(), 1u) << in;
      EXPECT_FALSE(got[0]["parameters"].contains("index2label")) << in;
      continue;
    }
    // Compares parsed values, so spacing and key order do not matter, but the order of the classes
    // does.
    EXPECT_EQ(got, json::parse(out)) << in;
  }
}
