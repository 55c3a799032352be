// The Debian package of this build, and of the headless-only build that
// servers install: what it lists, what it depends on, and that the program
// unpacked from it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "install_layout.h"
#include "process.h"
#include "tests/support/server_fixture.h"

namespace brantlow::test {
namespace {

namespace fs = std::filesystem;

struct Package {
  fs::path file;
  std::string listing;  // dpkg-deb -c
  std::string name;
  std::string depends;
};

// cpack of `buildDir` into `folder`, and what dpkg-deb says of the result.
void makePackage(const fs::path& buildDir, const fs::path& folder, Package& package) {
  Finished cpack = runCommand(
      {BRANTLOW_TEST_CPACK, "-G", "DEB", "--config", (buildDir / "CPackConfig.cmake").string(), "-B", folder.string()},
      300);
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".deb") package.file = entry.path();
  }
  ASSERT_FALSE(package.file.empty()) << cpack.out;
  Finished contents = runCommand({"dpkg-deb", "-c", package.file.string()});
  ASSERT_EQ(contents.status, 0) << contents.err;
  package.listing = contents.out;
  Finished name = runCommand({"dpkg-deb", "-f", package.file.string(), "Package"});
  Finished depends = runCommand({"dpkg-deb", "-f", package.file.string(), "Depends"});
  ASSERT_EQ(name.status, 0) << name.err;
  package.name = name.out.substr(0, name.out.find('\n'));
  package.depends = depends.out;
}

bool lists(const Package& package, const std::string& path) {
  return package.listing.find(" ./usr/" + path + "\n") != std::string::npos;
}

// Debian's package checker finds neither an error nor a warning.
void checkLintianIsClean(const Package& package) {
  if (!haveTool("lintian")) {
    ADD_FAILURE() << "lintian is missing (scripts/install-deps.sh test installs it)";
    return;
  }
  Finished lintian = runCommand({"lintian", "--tag-display-limit", "0", package.file.string()}, 300);
  std::vector<std::string> complaints;
  size_t start = 0;
  while (start < lintian.out.size()) {
    size_t end = lintian.out.find('\n', start);
    if (end == std::string::npos) end = lintian.out.size();
    const std::string line = lintian.out.substr(start, end - start);
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) complaints.push_back(line);
    start = end + 1;
  }
  EXPECT_TRUE(complaints.empty()) << lintian.out << lintian.err;
}

// The licence travels with the program: MIT, as the LICENSE file says.
void checkLicence(const fs::path& unpacked) {
  const std::string copyright = readFile(unpacked / "usr/share/doc/brantlow/copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", 0), 0u);
  EXPECT_NE(copyright.find("License: Expat"), std::string::npos) << copyright;
  const std::string licence = readFile(fs::path(std::getenv("BRANTLOW_SOURCE_DIR")) / "LICENSE");
  EXPECT_EQ(licence.rfind("MIT License\n", 0), 0u);
  // The same permission, word for word, in both.
  const std::string permission = "Permission is hereby granted, free of charge";
  EXPECT_NE(licence.find(permission), std::string::npos);
  EXPECT_NE(copyright.find(permission), std::string::npos);
}

// Unpacks the package and runs the program from there.
void checkUnpackedProgramRuns(const Package& package, const fs::path& folder) {
  Finished unpack = runCommand({"dpkg", "-x", package.file.string(), folder.string()});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  Finished version = runCommand({(folder / "usr/bin/brantlow").string(), "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("brantlow ") + BRANTLOW_TEST_VERSION + "\n");

  std::string unit = readFile(folder / "usr/lib/systemd/system/brantlow.service");
  EXPECT_EQ(keyValue(unit, "ExecStart").rfind("/usr/bin/brantlow --headless ", 0), 0u) << unit;

  // The maintainer scripts are plain sh; a syntax error would fail every install.
  Finished control = runCommand({"dpkg-deb", "-e", package.file.string(), (folder / "DEBIAN").string()});
  ASSERT_EQ(control.status, 0) << control.err;
  for (const char* script : {"postinst", "postrm"}) {
    SCOPED_TRACE(script);
    Finished syntax = runCommand({"sh", "-n", (folder / "DEBIAN" / script).string()});
    EXPECT_EQ(syntax.status, 0) << syntax.err;
  }
}

TEST(PackageTest, PackageOfThisBuildListsItsFilesAndItsProgramRuns) {
  if (!haveTool("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is missing";
  TempDir scratch;
  Package package;
  ASSERT_NO_FATAL_FAILURE(makePackage(BRANTLOW_TEST_BUILD_DIR, scratch.path() / "package", package));

  EXPECT_EQ(package.name, kBuildHasWindow ? "brantlow" : "brantlow-headless");
  for (const std::string& path : installedFiles()) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(lists(package, path)) << package.listing;
  }
  for (const std::string& path : installedFiles(false)) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(lists(package, path));
  }
  if (kBuildHasWindow) {
    for (const char* library : {"libqt6widgets6", "libqt6gui6", "libqt6core6"}) {
      EXPECT_NE(package.depends.find(library), std::string::npos) << package.depends;
    }
  } else {
    EXPECT_EQ(package.depends.find("qt6"), std::string::npos) << package.depends;
  }
  ASSERT_NO_FATAL_FAILURE(checkUnpackedProgramRuns(package, scratch.path() / "unpacked"));
  checkLicence(scratch.path() / "unpacked");
  checkLintianIsClean(package);
}

// A server installs the build without the window; this build may have it, so
// that configuration is built here, unoptimised and only the executable.
TEST(PackageTest, HeadlessOnlyBuildPackagesWithoutQt) {
  if (!kBuildHasWindow) GTEST_SKIP() << "this build is the headless-only one, packed by the other test";
  if (!haveTool("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is missing";
  TempDir scratch;
  fs::path build = scratch.path() / "build";
  Finished configure =
      runCommand({BRANTLOW_TEST_CMAKE, "-S", std::getenv("BRANTLOW_SOURCE_DIR"), "-B", build.string(), "-G",
                  BRANTLOW_TEST_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" BRANTLOW_TEST_MAKE_PROGRAM,
                  "-DCMAKE_CXX_COMPILER=" BRANTLOW_TEST_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=", "-DBRANTLOW_WITH_GUI=OFF",
                  "-DBRANTLOW_TESTS=OFF", "-DBRANTLOW_SANITIZE="},
                 300);
  ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  Finished compile = runCommand(
      {BRANTLOW_TEST_CMAKE, "--build", build.string(), "--target", "brantlow", "-j", std::to_string(jobs)}, 700);
  ASSERT_EQ(compile.status, 0) << compile.out << compile.err;

  Package package;
  ASSERT_NO_FATAL_FAILURE(makePackage(build, scratch.path() / "package", package));
  EXPECT_EQ(package.name, "brantlow-headless");
  EXPECT_EQ(package.depends.find("qt6"), std::string::npos) << package.depends;
  for (const InstalledFile& file : kInstalledFiles) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(lists(package, file.path), file.builds != Builds::Window) << package.listing;
  }
  fs::path unpacked = scratch.path() / "unpacked";
  ASSERT_NO_FATAL_FAILURE(checkUnpackedProgramRuns(package, unpacked));
  Finished libraries = runCommand({"ldd", (unpacked / "usr/bin/brantlow").string()});
  EXPECT_EQ(libraries.out.find("libQt6"), std::string::npos) << libraries.out;
  checkLintianIsClean(package);
}

}  // namespace
}  // namespace brantlow::test
