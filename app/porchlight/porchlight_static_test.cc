#include "app/porchlight/porchlight_static.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/porchlight/porchlight_test_support.h"

namespace tby::porchlight {
namespace {

namespace fs = std::filesystem;

// A frontend tree in a fresh temporary directory, installed as the static
// directories for the test's lifetime.
class StaticTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tby-static-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    saved_ = static_dirs();
    for (const char* file : {"dist/index.html", "dist/favicon.ico", "dist/css/site.css",
                             "dist/assets/logo.PNG", "dist/static/notes",
                             "dist/static/archive.tar.gz", "dist/static/.hidden",
                             "dist/static/..odd", "dist/images/a.b/pic.webp", "js/app.js",
                             "dist/js/shadow.js", "outside.txt"}) {
      write(file, std::string("content of ") + file);
    }
    fs::create_directories(root_ / "dist/css/dir");
    fs::create_symlink(root_ / "outside.txt", root_ / "dist/static/link.txt");
    set_static_dirs({root_.string(), (root_ / "dist").string(), (root_ / "js").string()});
  }
  void TearDown() override {
    set_static_dirs(saved_);
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
  StaticDirs saved_;
};

TEST_F(StaticTree, PathsToFiles) {
  struct Case {
    const char* raw;
    const char* norm;
    std::optional<std::string> file;  // relative to the tree; nullopt: not served
  };
  const std::vector<Case> cases = {
      {"/", "/", "dist/index.html"},
      {"/index.html", "/index.html", "dist/index.html"},
      {"/favicon.ico", "/favicon.ico", "dist/favicon.ico"},
      {"/css/site.css", "/css/site.css", "dist/css/site.css"},
      {"/assets/logo.PNG", "/assets/logo.PNG", "dist/assets/logo.PNG"},
      {"/images/a.b/pic.webp", "/images/a.b/pic.webp", "dist/images/a.b/pic.webp"},
      {"/js/app.js", "/js/app.js", "js/app.js"},
      {"/js/shadow.js", "/js/shadow.js", std::nullopt},
      {"/static/link.txt", "/static/link.txt", "outside.txt"},
      {"/INDEX.HTML", "/INDEX.HTML", std::nullopt},
      {"/robots.txt", "/robots.txt", std::nullopt},
      {"/css", "/css", std::nullopt},
      {"/css/dir", "/css/dir", std::nullopt},
      {"/css/missing.css", "/css/missing.css", std::nullopt},
      {"/app/settings", "/app/settings", std::nullopt},
      {"/dist/index.html", "/dist/index.html", std::nullopt},
      {"/css/site%2Ecss", "/css/site.css", "dist/css/site.css"},
      {"/css%2Fsite.css", "/css/site.css", std::nullopt},
      {"/css%2fsite.css", "/css/site.css", std::nullopt},
      {"/css%5Csite.css", "/css/site.css", std::nullopt},
      {"/css\\site.css", "/css/site.css", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::optional<std::string> got = resolve_static_file(c.raw, c.norm);
    if (c.file) {
      ASSERT_TRUE(got.has_value());
      if (std::string(c.raw) == "/static/link.txt") {
        // Links are followed; the served name stays the link's.
        EXPECT_EQ(*got, at("dist/static/link.txt"));
      } else {
        EXPECT_EQ(*got, at(*c.file));
      }
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST_F(StaticTree, MissingDirSettingFallsBackToFrontendSubdirectory) {
  set_static_dirs({root_.string(), at("nowhere/dist"), at("nowhere/js")});
  auto [dist, js] = static_roots();
  EXPECT_EQ(dist, at("dist"));
  EXPECT_EQ(js, at("js"));
  EXPECT_EQ(resolve_static_file("/", "/"), at("dist/index.html"));

  fs::remove_all(root_ / "js");
  auto [dist2, js2] = static_roots();
  EXPECT_EQ(js2, at("nowhere/js"));
  EXPECT_FALSE(resolve_static_file("/js/app.js", "/js/app.js").has_value());
}

TEST_F(StaticTree, ServedOverHttp) {
  testing::TestServer server(testing::TestServerOptions{.nimbrel = false});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", "content of dist/index.html"},
      {"GET", "/index.html?x=1", 200, "text/html; charset=utf-8", "content of dist/index.html"},
      {"GET", "/js/app.js", 200, "application/javascript; charset=utf-8", "content of js/app.js"},
      {"GET", "/assets/logo.PNG", 200, "image/png", "content of dist/assets/logo.PNG"},
      {"GET", "/static/archive.tar.gz", 200, "application/octet-stream",
       "content of dist/static/archive.tar.gz"},
      {"HEAD", "/favicon.ico", 200, "image/x-icon", ""},
      {"GET", "/css/dir", 404, "application/json; charset=utf-8", ""},
      {"GET", "/css%2Fsite.css", 404, "application/json; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    testing::HttpReply r = testing::request(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    EXPECT_EQ(*r.header("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(r.json()["code"], "not_found");
    } else if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(*r.header("Content-Length"),
                std::to_string(fs::file_size(root_ / "dist/favicon.ico")));
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Last-Modified"), nullptr);
      EXPECT_EQ(r.header("ETag"), nullptr);
    }
  }
}

TEST_F(StaticTree, UnreadableFileIsAServerError) {
  // A mode of none stops everyone but root; a link to this process's own
  // memory file is a regular file whose first read fails for root too.
  if (::geteuid() == 0) {
    fs::remove(root_ / "dist/css/site.css");
    fs::create_symlink("/proc/self/mem", root_ / "dist/css/site.css");
  } else {
    fs::permissions(root_ / "dist/css/site.css", fs::perms::none);
  }
  testing::TestServer server(testing::TestServerOptions{.nimbrel = false});
  testing::HttpReply r = testing::request(server.port(), "GET", "/css/site.css");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["code"], "internal_error");
}

TEST(StaticRoots, RelativeSettingsAreMadeAbsoluteByText) {
  StaticDirs saved = static_dirs();
  set_static_dirs({"/none", "rel/./a//b/../dist", "/x/y/../js"});
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto [dist, js] = static_roots();
  EXPECT_EQ(dist, std::string(cwd) + "/rel/a/dist");
  EXPECT_EQ(js, "/x/js");
  set_static_dirs(saved);
}

TEST(StaticRoots, DefaultIsTheCheckoutFrontend) {
  // The test binary sits in <build>/bin below the checkout; an explicit
  // TBY_FRONTEND_DIR wins over that.
  const char* env = std::getenv("TBY_FRONTEND_DIR");
  fs::path dir = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(TBY_SOURCE_DIR) / "frontend";
  std::string expected = fs::canonical(dir).string();
  EXPECT_EQ(static_dirs().frontend, expected);
  EXPECT_EQ(static_dirs().dist, expected + "/dist");
  EXPECT_EQ(static_dirs().js, expected + "/js");
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/a/index.html", "text/html; charset=utf-8"},
      {"/a/site.css", "text/css; charset=utf-8"},
      {"/a/app.js", "application/javascript; charset=utf-8"},
      {"/a/data.json", "application/json; charset=utf-8"},
      {"/a/logo.PNG", "image/png"},
      {"/a/p.jpg", "image/jpeg"},
      {"/a/p.JPEG", "image/jpeg"},
      {"/a/p.gif", "image/gif"},
      {"/a/p.webp", "image/webp"},
      {"/a/p.svg", "image/svg+xml"},
      {"/a/favicon.ico", "image/x-icon"},
      {"/a/notes", "application/octet-stream"},
      {"/a/archive.tar.gz", "application/octet-stream"},
      {"/a/.html", "application/octet-stream"},
      {"/a/..html", "application/octet-stream"},
      {"/a.html/notes", "application/octet-stream"},
      {"/a/x.htm", "application/octet-stream"},
      {"/a/x.", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

}  // namespace
}  // namespace tby::porchlight
